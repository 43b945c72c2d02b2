// The learning curve: points collected beside real runs agree with the
// report lines, the CSV reads back as those lines, and the SVG renders in a
// real renderer to a non-blank 800 x 500 picture with every series on it.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/plot/learning_curve.h"

namespace {

// Keeps the report lines as text.
struct TextConsole {
  std::vector<std::string> lines{std::string()};
  void Write(const char* text, std::size_t length) { lines.back().append(text, length); }
  void LineEnd() { lines.emplace_back(); }
};

struct TracedRun {
  LearningCurve curve;
  std::vector<std::string> lines;  // without the label
};

TracedRun RunPasses(std::uint32_t state, std::int64_t passes, std::int32_t firstIteration = 0) {
  SetupArithmetic();
  SetRandomState(state);
  static Trainer t;
  t = Trainer{};
  StartTrainer(t);
  t.iteration = firstIteration;
  TracedRun run;
  run.curve.reserve(static_cast<std::size_t>(passes / ReportPeriod + 1));
  TextConsole text;
  CurveConsole<TextConsole> console{text, t, run.curve};
  std::int64_t done = 0;
  RunTrainer(t, console, [&] { return ++done >= passes; });
  text.lines.pop_back();
  for (const std::string& line : text.lines) {
    EXPECT_EQ(line.rfind(ReportLabel, 0), 0u) << line;
    run.lines.push_back(line.substr(sizeof ReportLabel - 1));
  }
  return run;
}

std::string TempPath(const char* name) {
  return testing::TempDir() + "/curve-" + std::to_string(getpid()) + "-" + name;
}

std::vector<std::string> Split(const std::string& row) {
  std::vector<std::string> fields;
  std::stringstream in(row);
  for (std::string field; std::getline(in, field, ',');) fields.push_back(field);
  return fields;
}

std::string Hex(long double v) {
  char s[64];
  std::snprintf(s, sizeof s, "%La", v);
  return s;
}

TEST(CurveCollection, PointsAreTheReportLines) {
  for (const std::uint32_t state : {1u, 0x12345678u}) {
    const TracedRun run = RunPasses(state, 100001);
    ASSERT_EQ(run.curve.size(), 1001u);
    ASSERT_EQ(run.lines.size(), run.curve.size());
    for (std::size_t k = 0; k < run.curve.size(); ++k) {
      const CurvePoint& p = run.curve[k];
      EXPECT_EQ(p.iteration, static_cast<std::int32_t>(100 * k));
      EXPECT_LE(p.target, 1);
      char number[ReportNumberMax];
      EXPECT_EQ(std::string(number, FormatError(p.error, number)), run.lines[k])
          << "state " << state << " line " << k << " error " << Hex(p.error);
    }
    EXPECT_EQ(run.curve.front().rate, 1.0L);
    // After 100000 decays, as the stored rate is known to be.
    EXPECT_EQ(static_cast<double>(run.curve.back().rate), 0.36787760175684525)
        << Hex(run.curve.back().rate);
  }
}

TEST(CurveCsv, ReadsBackAsTheReportLines) {
  const TracedRun run = RunPasses(1, 100001);
  const std::string path = TempPath("run.csv");
  ASSERT_TRUE(WriteLearningCurveCsv(path.c_str(), run.curve));

  std::ifstream in(path);
  std::string row;
  ASSERT_TRUE(std::getline(in, row));
  EXPECT_EQ(row, "iteration,target,error,rate");
  std::size_t k = 0;
  bool sawZero = false;
  std::string last;
  for (; std::getline(in, row); ++k) {
    last = row;
    ASSERT_LT(k, run.curve.size()) << row;
    const std::vector<std::string> f = Split(row);
    ASSERT_EQ(f.size(), 4u) << row;
    const CurvePoint& p = run.curve[k];
    EXPECT_EQ(f[0], std::to_string(100 * k));
    EXPECT_EQ(f[1], std::to_string(p.target));
    EXPECT_EQ(f[2], run.lines[k]);
    EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), static_cast<double>(p.rate))
        << row << " rate " << Hex(p.rate);
    sawZero = sawZero || p.error == 0;
  }
  EXPECT_EQ(k, run.curve.size());
  EXPECT_TRUE(last.ends_with(",0.36787760175684525")) << last;
  // This seed learns to exact zeros, which the CSV must carry like the rest.
  EXPECT_TRUE(sawZero);
  std::remove(path.c_str());
}

TEST(CurveCsv, FailsOnAnUnwritablePath) {
  EXPECT_FALSE(WriteLearningCurveCsv("/nonexistent-dir/x.csv", LearningCurve{}));
  EXPECT_FALSE(WriteLearningCurveSvg("/nonexistent-dir/x.svg", LearningCurve{}, "t"));
}

struct Picture {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgb;  // row by row
  const std::uint8_t* At(std::uint32_t x, std::uint32_t y) const {
    return &rgb[3 * (std::size_t{y} * width + x)];
  }
};

// Renders an SVG file with rsvg-convert and decodes the PNG it makes.
Picture Render(const std::string& svg) {
  Picture pic;
  const std::string renderer = RSVG_CONVERT;
  if (renderer.empty() || renderer.ends_with("NOTFOUND")) {
    ADD_FAILURE() << "rsvg-convert not found: install librsvg2-bin (packages.txt)";
    return pic;
  }
  const std::string png = svg + ".png";
  const std::string command = "'" + renderer + "' -b white -o '" + png + "' '" + svg + "'";
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "failed: " << command;
    return pic;
  }
  std::FILE* f = std::fopen(png.c_str(), "rb");
  if (!f) {
    ADD_FAILURE() << "no PNG from " << command;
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

// What shows inside the plot area, by the series' colours.
struct Content {
  std::size_t colours = 0, inked = 0, blue = 0, orange = 0, green = 0;
  std::uint32_t lowestBlue = 0, highestOrange = 0;  // image rows, 0 at the top
};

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

CurvePoint Point(std::int32_t iteration, int target, long double error, long double rate) {
  return CurvePoint{iteration, static_cast<std::uint8_t>(target), error, rate};
}

TEST(CurveSvg, RendersEveryKindOfRun) {
  LearningCurve wrap, huge, zeros, single, dense;
  for (std::int32_t k = -3; k <= 3; ++k) {
    const std::int32_t iteration = k < 0 ? 2147483600 + 100 * (k + 1) : -2147483600 + 100 * k;
    wrap.push_back(Point(iteration, k & 1, 0.25L, 0.5L));
    huge.push_back(Point(100 * (k + 3), k & 1, 1e40L * (k + 4), 0.5L));
    zeros.push_back(Point(100 * (k + 3), k & 1, 0, 0.5L));
  }
  single.push_back(Point(500, 1, 0.5L, 0.5L));
  // As many lines as ten million passes give, errors spread over decades.
  std::uint32_t lcg = 1;
  for (std::int32_t k = 0; k < 100000; ++k) {
    lcg = lcg * 1664525u + 1013904223u;
    dense.push_back(Point(100 * k, lcg >> 31, std::pow(10.0L, -12.0L * (lcg % 1000) / 1000), 0.3L));
  }
  const struct Case {
    const char* name;
    LearningCurve curve;
    bool points;
  } cases[] = {
      {"seed-0x12345678", RunPasses(0x12345678, 100000).curve, true},
      {"seed-1", RunPasses(1, 100000).curve, true},
      {"dense", dense, true},
      {"counter-wrap", wrap, true},
      {"huge-errors", huge, true},
      {"only-zeros", zeros, true},
      {"one-line", single, false},
      {"no-lines", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string svg = TempPath(c.name) + ".svg";
    ASSERT_TRUE(WriteLearningCurveSvg(svg.c_str(), c.curve, "seed 0x12345678 & <more>"));
    const Picture pic = Render(svg);
    std::remove(svg.c_str());
    ASSERT_EQ(pic.width, 800u);
    ASSERT_EQ(pic.height, 500u);
    const Content content = Inspect(pic);
    // Text, axes and series make many shades; a blank or nearly blank
    // picture has a handful.
    EXPECT_GT(content.colours, 50u);
    EXPECT_GT(content.inked, 4000u);
    EXPECT_LT(content.inked, 800u * 500u * 3 / 4);
    if (c.points) {
      EXPECT_GT(content.blue + content.orange, 0u);
      EXPECT_GT(content.green, 0u) << "rate line";
    }
  }
}

TEST(CurveSvg, ZeroErrorsLieOnTheFloorBelowTheRest) {
  LearningCurve curve;
  for (std::int32_t k = 0; k < 200; ++k)
    curve.push_back(k % 2 ? Point(100 * k, 1, 0, 0.5L) : Point(100 * k, 0, 1e-9L * (k + 1), 0.5L));
  const std::string svg = TempPath("zero-floor.svg");
  ASSERT_TRUE(WriteLearningCurveSvg(svg.c_str(), curve, "zeros"));
  const Picture pic = Render(svg);
  std::remove(svg.c_str());
  ASSERT_EQ(pic.height, 500u);
  const Content content = Inspect(pic);
  ASSERT_GT(content.orange, 0u) << "the zero errors were dropped";
  ASSERT_GT(content.blue, 0u);
  EXPECT_GT(content.highestOrange, content.lowestBlue);
}

}  // namespace
