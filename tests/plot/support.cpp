// Temporary files and CSV rows; rsvg-convert run, its PNG read back with
// libpng, and the pixels counted by colour.
#include "tests/plot/support.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <unistd.h>

#include "tests/support/run_tool.h"

std::string TempPath(const std::string& name) {
  return testing::TempDir() + "/curve-" + std::to_string(getpid()) + "-" + name;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> SplitCsvRow(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  if (!row.empty() && row.back() == ',') fields.emplace_back();
  return fields;
}

namespace {
struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // row by row
  const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const {
    return &rgb[3 * (std::size_t{y} * width + x)];
  }
};

// Renders the SVG file at svg to PNG, checks the PNG signature and decodes
// it; an empty picture after a test failure.
Picture Render(const std::string& svg) {
  Picture pic;
  const std::string renderer = RSVG_CONVERT;
  if (renderer.empty() || renderer.ends_with("NOTFOUND")) {
    ADD_FAILURE() << "rsvg-convert not found: install librsvg2-bin (packages.txt)";
    return pic;
  }
  const std::string png = svg + ".png";
  const ToolRun run = RunTool(renderer, {"-b", "white", "-o", png, svg});
  if (run.exitCode != 0) {
    ADD_FAILURE() << "rsvg-convert failed (" << run.exitCode << ") on " << svg << ": " << run.err;
    return pic;
  }
  std::FILE* f = std::fopen(png.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "no PNG from rsvg-convert for " << svg;
    return pic;
  }
  unsigned char header[24] = {};
  const bool complete = std::fread(header, 1, sizeof header, f) == sizeof header;
  std::fclose(f);
  EXPECT_TRUE(complete && std::memcmp(header, "\x89PNG\r\n\x1a\n", 8) == 0 &&
              std::memcmp(header + 12, "IHDR", 4) == 0)
      << "not a PNG";

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) {
    ADD_FAILURE() << "libpng: " << image.message;
    return pic;
  }
  image.format = PNG_FORMAT_RGB;
  pic.width = image.width;
  pic.height = image.height;
  pic.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pic.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
    pic = Picture{};
  }
  std::remove(png.c_str());
  return pic;
}

Content Inspect(const Picture& pic) {
  Content c;
  c.highestOrange = pic.height;
  std::vector<bool> seen(1 << 24);
  for (std::uint32_t y = 0; y < pic.height; ++y) {
    for (std::uint32_t x = 0; x < pic.width; ++x) {
      const std::uint8_t* p = pic.At(x, y);
      const int r = p[0], g = p[1], b = p[2];
      const std::size_t key = std::size_t(r) << 16 | std::size_t(g) << 8 | std::size_t(b);
      if (!seen[key]) ++c.colours;
      seen[key] = true;
      if (r < 200 || g < 200 || b < 200) ++c.inked;
      // The plot area: right of the left axis, below the legend, above the
      // bottom axis, left of the right axis.
      if (x <= 82 || x >= 718 || y <= 66 || y >= 428) continue;
      if (b > r + 60 && b > g + 20) {
        ++c.blue;
        c.lowestBlue = std::max(c.lowestBlue, y);
      }
      if (r > b + 80 && r > g + 40) {
        ++c.orange;
        c.highestOrange = std::min(c.highestOrange, y);
      }
      if (g > r + 60 && g > b + 40) ++c.green;
    }
  }
  return c;
}


}  // namespace

Rendered RenderSvg(const std::string& svg) {
  Picture pic = Render(svg);
  return Rendered{pic.width, pic.height, std::move(pic.rgb)};
}

Content RenderCurve(const std::string& svg) {
  const Picture pic = Render(svg);
  EXPECT_EQ(pic.width, 800u);
  EXPECT_EQ(pic.height, 500u);
  if (pic.width != 800 || pic.height != 500) return Content{};
  const Content content = Inspect(pic);
  // Text, axes and series make many shades and much ink; a blank or nearly
  // blank picture has a handful, a broken one ink all over.
  EXPECT_GT(content.colours, 50u);
  EXPECT_GT(content.inked, 4000u);
  EXPECT_LT(content.inked, 800u * 500u * 3 / 4);
  return content;
}
