// What the learning-curve tests share: temporary file names, CSV rows, and
// rendering an SVG with a real renderer (rsvg-convert) to tell what the
// picture shows by the series' colours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A file name in the test's temporary directory, unique to this process.
std::string TempPath(const std::string& name);

// A file's bytes (empty when it cannot be read), and a file of text.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);

// The lines of a text file, without their line feeds.
std::vector<std::string> ReadLines(const std::string& path);

// A CSV row's fields (no quoting: the curve's CSV has none).
std::vector<std::string> SplitCsvRow(const std::string& row);

// What the picture shows: its shades, its inked pixels, and inside the plot
// area the pixels of the target-0 points (blue), target-1 points (orange)
// and rate line (green).
struct Content {
  std::size_t colours = 0, inked = 0, blue = 0, orange = 0, green = 0;
  std::uint32_t lowestBlue = 0, highestOrange = 0;  // image rows, 0 at the top
};

// A rendered picture: its size and its pixels, RGB row by row.
struct Rendered {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};
// Renders the SVG file at svg with rsvg-convert (nothing after a failure).
Rendered RenderSvg(const std::string& svg);

// Renders the SVG file at svg with rsvg-convert, expects a PNG of 800 x 500
// that is not blank, and tells what it shows (nothing after a failure; a
// missing renderer fails, it does not skip).
Content RenderCurve(const std::string& svg);
