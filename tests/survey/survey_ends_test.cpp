// How a survey names its runs' ends: the rule on a table of rows, the kinds
// of a range as the native build finds them (so that a cross build under
// its emulator must find the same), and files of the format before the end
// column, which --resume continues in their format and merge brings into
// the new one, with the kinds found from their numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/run_tool.h"
#include "tools/survey/survey-ends.h"

using namespace xt;

namespace {

TEST(SurveyEnds, NameTheCornersStillWrongAndHow) {
  const struct Case {
    bool learnt;
    double errors[4];
    double threshold;
    const char* code;
  } cases[] = {
      {true, {0.09, 0.09, 0.09, 0.09}, 0.1, "learnt"},
      // One corner right, the other three sharing the mean of their targets.
      {false, {0.0015, 0.3359, 0.3359, 0.6641}, 0.1, "right-00"},
      {false, {0.35, 0.02, 0.62, 0.31}, 0.1, "right-01"},
      {false, {0.40, 0.60, 0.09, 0.40}, 0.1, "right-10"},
      {false, {0.66, 0.34, 0.34, 0.001}, 0.1, "right-11"},
      // Two right, one of each target, the other two at 1/2.
      {false, {0.002, 0.003, 0.497, 0.503}, 0.1, "right-00-01"},
      {false, {0.001, 0.501, 0.001, 0.499}, 0.1, "right-00-10"},
      {false, {0.502, 0.002, 0.498, 0.002}, 0.1, "right-01-11"},
      {false, {0.500, 0.501, 0.001, 0.001}, 0.1, "right-10-11"},
      // The tolerance is the threshold: the same numbers, stricter.
      {false, {0.05, 0.37, 0.37, 0.63}, 0.1, "right-00"},
      {false, {0.05, 0.37, 0.37, 0.63}, 0.04, "other"},
      // An error equal to the threshold is not below it.
      {false, {0.1, 0.3333, 0.3333, 0.6667}, 0.1, "other"},
      // Nothing right; three right; two right of one target; wrong ones apart.
      {false, {0.5, 0.5, 0.5, 0.5}, 0.1, "other"},
      {false, {0.01, 0.01, 0.01, 0.9}, 0.1, "other"},
      {false, {0.01, 0.5, 0.5, 0.01}, 0.1, "other"},
      {false, {0.01, 0.2, 0.5, 0.8}, 0.1, "other"},
      // Outputs beyond 0..1 give errors no stuck kind has.
      {false, {0.01, 1.33, 1.33, 1.66}, 0.1, "other"},
  };
  for (const Case& c : cases) {
    const RunEnd end = EndOf(c.learnt, c.errors, c.threshold);
    EXPECT_STREQ(EndCode(end), c.code) << c.errors[0] << " " << c.errors[1] << " " << c.errors[2] << " "
                                       << c.errors[3] << " below " << c.threshold;
    RunEnd back{};
    EXPECT_TRUE(ParseEndCode(c.code, back));
    EXPECT_EQ(back, end);
  }
  RunEnd unused{};
  EXPECT_FALSE(ParseEndCode("right", unused));
  EXPECT_FALSE(ParseEndCode("", unused));
}

ToolRun Survey(const std::vector<std::string>& args) { return RunTool(XOR_SURVEY, args); }

// The CSV's rows after its header, split.
std::vector<std::vector<std::string>> Rows(const std::string& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(csv);
  bool body = false;
  for (std::string line; std::getline(in, line);) {
    if (body) rows.push_back(SplitCsvRow(line));
    body = body || line.rfind("start_time,", 0) == 0;
  }
  return rows;
}

// Twelve seeds of 20000 passes whose ends are five kinds, as the native
// build finds them; a cross build's emulated run must find the same.
TEST(SurveyEnds, OfARangeAreTheNativeOnes) {
  const std::string csv = TempPath("ends-range.csv");
  const ToolRun run = Survey({"--seeds", "662..673", "--passes", "20000", "--csv", csv});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> ends;
  for (const auto& row : Rows(ReadText(csv))) ends.push_back(row.size() == 10 ? row[9] : "(no end column)");
  std::remove(csv.c_str());
  const std::vector<std::string> native = {"right-00-01", "right-00", "learnt", "learnt", "other", "learnt",
                                           "other",       "other",    "learnt", "other",  "learnt", "right-01"};
  EXPECT_EQ(ends, native);
  for (const char* line : {"\n  (0,0) right, the other three at 2/3: 1 (8.33%)\n",
                           "\n  (0,1) right, the other three at 1/3: 1 (8.33%)\n",
                           "\n  (0,0) and (0,1) right, the other two at 1/2: 1 (8.33%)\n",
                           "\n  other: still moving, or stuck otherwise: 4 (33.33%)\n"})
    EXPECT_NE(run.out.find(line), std::string::npos) << line << "in\n" << run.out;
}

// The same survey as a file of the format before the end column: its first
// line without the format, no note on the column, no column.
std::string FormatOne(const std::string& csv) {
  std::istringstream in(csv);
  std::string out, line;
  bool body = false, note = false;
  while (std::getline(in, line)) {
    if (!body && line.rfind("# xor-survey ", 0) == 0) line = line.substr(0, line.find(", csv format 2"));
    if (!body && line.rfind("# end:", 0) == 0) note = true;
    if (note && line.rfind("start_time,", 0) == 0) note = false;
    if (note) continue;
    const bool columns = line.rfind("start_time,", 0) == 0;
    if (body || columns) line = line.substr(0, line.rfind(','));
    body = body || columns;
    out += line + "\n";
  }
  return out;
}

TEST(SurveyEnds, OldFilesAreResumedInTheirFormatAndMergedIntoTheNew) {
  const std::vector<std::string> settings = {"--seeds", "662..673", "--passes", "2000", "--threshold", "0.3"};
  auto with = [&](std::vector<std::string> more) {
    more.insert(more.begin(), settings.begin(), settings.end());
    return more;
  };
  const std::string whole = TempPath("ends-whole.csv"), one = TempPath("ends-1.csv"), two = TempPath("ends-2.csv"),
                    merged = TempPath("ends-merged.csv"), cut = TempPath("ends-cut.csv");
  const ToolRun reference = Survey(with({"--csv", whole}));
  ASSERT_EQ(reference.exitCode, 0) << reference.err;
  ASSERT_EQ(Survey(with({"--shard", "1/2", "--csv", one})).exitCode, 0);
  ASSERT_EQ(Survey(with({"--shard", "2/2", "--csv", two})).exitCode, 0);
  const std::string wholeText = ReadText(whole), oldWhole = FormatOne(wholeText);
  ASSERT_NE(oldWhole, wholeText);
  ASSERT_EQ(Rows(oldWhole).size(), 12u);
  EXPECT_EQ(Rows(oldWhole)[0].size(), 9u);

  // merge: old shards, and an old and a new one, give the new format's bytes.
  const std::string newTwo = ReadText(two);
  WriteText(one, FormatOne(ReadText(one)));
  for (const bool oldSecond : {true, false}) {
    SCOPED_TRACE(oldSecond ? "both old" : "old and new");
    WriteText(two, oldSecond ? FormatOne(newTwo) : newTwo);
    const ToolRun run = Survey({"merge", "--csv", merged, one, two});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadText(merged), wholeText);
    EXPECT_EQ(run.out, reference.out);
  }

  // --resume of an old file cut inside a row: the rest in its format, the
  // same summary.
  std::size_t keep = oldWhole.find('\n', oldWhole.find("start_time,")) + 1;
  for (int row = 0; row < 7; ++row) keep = oldWhole.find('\n', keep) + 1;
  keep += 9;
  WriteText(cut, oldWhole.substr(0, keep));
  const ToolRun resumed = Survey(with({"--resume", cut}));
  ASSERT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(ReadText(cut), oldWhole);
  EXPECT_EQ(resumed.out, reference.out);

  // A written end that its numbers do not give is no row of this survey.
  std::string forged = wholeText;
  const std::size_t last = forged.rfind(',');
  forged = forged.substr(0, last + 1) + (forged.substr(last + 1) == "other\n" ? "learnt\n" : "other\n");
  WriteText(cut, forged);
  const ToolRun refused = Survey(with({"--resume", cut}));
  EXPECT_EQ(refused.exitCode, 2);
  // The last row, counted with the header's lines as an editor counts them.
  const std::size_t lastLine = static_cast<std::size_t>(std::count(forged.begin(), forged.end(), '\n'));
  const std::string at = std::string(1, ':').append(std::to_string(lastLine)).append(": bad row: end ");
  EXPECT_NE(refused.err.find(at), std::string::npos) << refused.err;
  for (const std::string& path : {whole, one, two, merged, cut}) std::remove(path.c_str());
}

}  // namespace
