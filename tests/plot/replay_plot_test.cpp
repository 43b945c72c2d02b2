// xor-replay's --csv, --plot and --quiet as a user runs them: the CSV holds
// the numbers of the report lines (against the exact model), --quiet only
// silences standard output, the picture renders with its title, bad names
// or values give one line and the GNU exit codes, and the files are written
// whole or not at all, whatever ends the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/reference.h"
#include "tests/support/run_tool.h"
#include "tests/support/trainer_model.h"
#include "tools/replay/replay-files.h"

namespace {

ToolRun Replay(const std::vector<std::string>& args) { return RunTool(XOR_REPLAY, args); }

// Puts a newline back after each line, so the result can be compared as one text. It does not tell
// whether the file's last line ended in a newline.
std::string ReadFile(const std::string& path) {
  std::string text;
  for (const std::string& line : ReadLines(path)) text += line + "\n";
  return text;
}

TEST(ReplayPlot, CsvHoldsTheReportLinesNumbersWithOrWithoutThem) {
  // A line is reported at iteration 0 and then every 100 passes, so 2500 passes give exactly 25
  // lines, the last at iteration 2400.
  constexpr int Lines = 25;
  const std::vector<ModelLine> model = ModelRun(ModelSeed(10, 20, 30, 40), Lines);
  const std::string passes = std::to_string(100 * Lines);
  const ToolRun plain = Replay({"--clock", "10:20:30.40", "--passes", passes});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;

  const std::string loud = TempPath("loud.csv"), quiet = TempPath("quiet.csv");
  const ToolRun withCsv = Replay({"--clock", "10:20:30.40", "--passes", passes, "--csv", loud});
  // The same run by its seed: 0x1E280A14 holds 30, 40, 10 and 20 as its bytes, the seconds,
  // hundredths, hours and minutes of 10:20:30.40. The files can therefore be compared whole, and
  // the attached form --csv=name is exercised too.
  const ToolRun quietCsv = Replay({"--quiet", "--csv=" + quiet, "--seed", "0x1E280A14", "--passes", passes});
  EXPECT_EQ(withCsv.exitCode, 0) << withCsv.err;
  EXPECT_EQ(withCsv.out, plain.out);
  EXPECT_EQ(quietCsv.exitCode, 0) << quietCsv.err;
  EXPECT_EQ(quietCsv.out, "");
  EXPECT_EQ(quietCsv.err, "");

  const std::vector<std::string> rows = ReadLines(loud);
  EXPECT_EQ(ReadFile(quiet), ReadFile(loud));
  std::remove(loud.c_str());
  std::remove(quiet.c_str());
  ASSERT_EQ(rows.size(), model.size() + 1);
  EXPECT_EQ(rows[0], "iteration,target,error,rate");
  for (std::size_t k = 0; k < model.size(); ++k) {
    const std::vector<std::string> f = SplitCsvRow(rows[k + 1]);
    ASSERT_EQ(f.size(), 4u) << rows[k + 1];
    EXPECT_EQ(f[0], std::to_string(100 * k));
    EXPECT_TRUE(f[1] == "0" || f[1] == "1") << rows[k + 1];
    // The CSV field is the report text without its label, so the comparison is of characters and
    // catches a change in digits or padding that a numeric one would miss.
    EXPECT_EQ("Fehler:" + f[2], model[k].text);
    const long double rate = ModelRate(static_cast<int>(100 * k));
    // The double read back widens to long double without loss, so this is an exact comparison with
    // no tolerance: the printed digits must lead back to the very value of the model.
    EXPECT_EQ(std::strtod(f[3].c_str(), nullptr), rate) << rows[k + 1] << " model " << Hex(rate);
  }
}

TEST(ReplayPlot, PlotRendersTheRunUnderItsTitle) {
  const std::string svg = TempPath("replay.svg");
  const ToolRun run = Replay({"--clock", "10:20:30.40", "--plot", svg, "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.out, "");
  // The angle brackets on both sides make the title the whole text of an element. No --passes was
  // given, so the title must show the default of 100000.
  EXPECT_NE(ReadFile(svg).find(">xor-replay --clock 10:20:30.40, 100000 passes<"), std::string::npos);
  const Content content = RenderCurve(svg);
  std::remove(svg.c_str());
  EXPECT_GT(content.blue, 0u);
  EXPECT_GT(content.orange, 0u);
  EXPECT_GT(content.green, 0u);

  const ToolRun seeded = Replay({"--seed", "7", "--passes", "300", "--plot", svg});
  EXPECT_EQ(seeded.exitCode, 0) << seeded.err;
  // 300 passes report at iterations 0, 100 and 200, hence three lines. The second run reuses the
  // name removed above, so the title found next can only come from it.
  EXPECT_EQ(std::count(seeded.out.begin(), seeded.out.end(), '\n'), 3);
  EXPECT_NE(ReadFile(svg).find(">xor-replay --seed 0x00000007, 300 passes<"), std::string::npos);
  std::remove(svg.c_str());
}

TEST(ReplayPlot, BadNamesAndValuesGiveOneLine) {
  const std::string svg = TempPath("never.svg");
  const struct Case {
    std::vector<std::string> args;
    int exitCode;
  } cases[] = {
      {{"--seed", "1", "--plot"}, 2},
      {{"--seed", "1", "--plot="}, 2},
      {{"--seed", "1", "--csv", ""}, 2},
      {{"--seed", "1", "--plot", svg, "--plot", svg}, 2},
      {{"--seed", "1", "--quiet", "--quiet"}, 2},
      {{"--seed", "1", "--quiet=yes"}, 2},
      // A file refused before the run exits 2, as in xor-survey.
      {{"--seed", "1", "--csv", "/nonexistent-dir/run.csv"}, 2},
      {{"--seed", "1", "--plot", "/nonexistent-dir/run.svg"}, 2},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The quotes keep an empty argument visible in a failure message, as in the case with --csv
    // and an empty name.
    for (const std::string& a : c.args) shown += " '" + a + "'";
    const ToolRun run = Replay(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << shown;
    EXPECT_EQ(run.out, "") << shown;
    // rfind with position 0 can match only at the start, so this is a test for the prefix. With
    // the count of newlines below it, the error must be a single line under the tool's name.
    EXPECT_EQ(run.err.rfind("xor-replay: ", 0), 0u) << shown << ": " << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << ": " << run.err;
  }
  // The repeated --plot case names a writable file, so this shows that the arguments are refused
  // before any picture is written.
  EXPECT_TRUE(ReadLines(svg).empty()) << "a refused run wrote its picture";
}

TEST(ReplayPlot, OnePassShowsItsPointUnderATitleInTheSingular) {
  const std::string svg = TempPath("one.svg");
  const ToolRun run = Replay({"--seed", "1", "--passes", "1", "--plot", svg, "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(ReadFile(svg).find(">xor-replay --seed 0x00000001, 1 pass<"), std::string::npos);
  const Content content = RenderCurve(svg);
  std::remove(svg.c_str());
  // A single pass gives one record, which has one target and so only one of the two colours. The
  // sum accepts either.
  EXPECT_GT(content.blue + content.orange, 0u) << "the point lies on the frame";
}

// A directory of its own per test, so that a file left behind shows.
struct Scratch {
  std::filesystem::path dir;
  // The process id keeps test processes running at once apart, and the test's name keeps tests in
  // one process apart. current_test_info() is null outside a running test, so a Scratch must be
  // made inside one. Anything left under the same name is cleared first, so each loop iteration
  // that makes a Scratch starts empty.
  Scratch() {
    dir = std::filesystem::path(testing::TempDir()) /
          ("replay-files-" + std::to_string(getpid()) + "-" +
           testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  ~Scratch() { std::filesystem::remove_all(dir); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
  void Put(const std::string& name, const std::string& text) const {
    std::FILE* f = std::fopen((*this / name).c_str(), "w");
    // A fatal assertion leaves only this function: the test is marked failed, but the caller goes
    // on.
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  // The names in the directory, sorted.
  std::vector<std::string> Names() const {
    // directory_iterator gives its entries in no specified order, so they are sorted before being
    // compared with a fixed list. Links and subdirectories are listed by name and not followed.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ReplayFiles, OneFileGivenTwiceIsRefusedBeforeAnythingIsWritten) {
  const struct Case {
    const char* name;
    const char* csv;
    const char* plot;
    bool exists;  // a file x with "precious" in it
  } cases[] = {
      {"the same new name", "x", "x", false},
      {"two spellings of a new name", "./x", "sub/../x", false},
      {"two spellings", "./x", "x", true},
      {"a hard link", "x", "hard", true},
      {"a symbolic link", "soft", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scratch scratch;
    // The path sub/../x resolves only if sub exists, even though it leads straight back out.
    std::filesystem::create_directory(scratch / "sub");
    if (c.exists) {
      scratch.Put("x", "precious\n");
      std::filesystem::create_hard_link(scratch / "x", scratch / "hard");
      // The link's text is relative to the directory the link lies in, so it leads to the x beside
      // it.
      std::filesystem::create_symlink("x", scratch / "soft");
    }
    const auto before = scratch.Names();
    const ToolRun run = RunTool(XOR_REPLAY, {"--seed", "1", "--passes", "300", "--csv", c.csv, "--plot", c.plot},
                                ToolSetup{.child = [&] {
                                  // The file names in the cases are relative, so the tool has to
                                  // start in the scratch directory. Should that fail, 125 cannot
                                  // be mistaken for the expected 2.
                                  if (chdir(scratch.dir.c_str()) != 0) _exit(125);
                                }});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("xor-replay: --plot and --csv name the same file '", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_EQ(scratch.Names(), before);
    if (c.exists) {
      EXPECT_EQ(ReadFile(scratch / "x"), "precious\n");
    }
  }
}

// However the run ends early, the files already there keep their contents
// and no temporary file is left beside them.
TEST(ReplayFiles, AnEndBeforeCompletionLeavesExistingFilesAsTheyWere) {
  // The largest 64-bit count, 2^64 - 1: no such run completes within the test, so the cases using
  // it end by the limit or the signal.
  const std::string all = "18446744073709551615";
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> child;
    int exitCode, signal;
    const char* err;  // how the error line starts; null for none
  } cases[] = {
      {"the picture's directory is missing",
       {"--seed", "1", "--passes", "100", "--csv", "keep.csv", "--plot", "/nonexistent/x.svg"},
       nullptr, 2, 0, "xor-replay: cannot write '/nonexistent/x.svg': No such file or directory"},
      {"the file size limit, SIGXFSZ ignored",
       {"--seed", "1", "--passes", all, "--csv", "keep.csv", "--plot", "keep.svg", "--quiet"},
       [] {
         // Both the soft and the hard limit are 20000 bytes. A write past it raises SIGXFSZ; with
         // that signal ignored, the write fails with EFBIG instead, and the tool lives to report
         // the error and exit 1.
         const rlimit small{20000, 20000};
         setrlimit(RLIMIT_FSIZE, &small);
         signal(SIGXFSZ, SIG_IGN);
       },
       1, 0, "xor-replay: write error on 'keep.csv': File too large"},
      {"the file size limit", {"--seed", "1", "--passes", all, "--csv", "keep.csv", "--quiet"},
       [] {
         // The same limit with the signal left at its default action, which kills the process at
         // once. The tool gets no chance to clean up or print, so nothing may depend on its doing
         // so.
         const rlimit small{20000, 20000};
         setrlimit(RLIMIT_FSIZE, &small);
       },
       -1, SIGXFSZ, nullptr},
      // Any length may be drawn; this one ends by a signal after a second.
      {"a signal", {"--seed", "1", "--passes", all, "--csv", "keep.csv", "--plot", "keep.svg"},
       [] { alarm(1); }, -1, SIGALRM, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scratch scratch;
    scratch.Put("keep.csv", "precious\n");
    scratch.Put("keep.svg", "precious\n");
    const ToolRun run = RunTool(XOR_REPLAY, c.args, ToolSetup{.child = [&] {
                                  if (chdir(scratch.dir.c_str()) != 0) _exit(125);
                                  // A case with nullptr holds an empty std::function, which tests
                                  // false here; calling it would throw.
                                  if (c.child) c.child();
                                }});
    // Separates a run that was stopped for taking too long from one that ended by the signal its
    // case expects.
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    EXPECT_EQ(run.signal, c.signal) << run.err;
    if (c.err) {
      EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    } else {
      EXPECT_EQ(run.err, "") << "no progress line where standard error is no terminal";
    }
    // The exact list matters: a leftover temporary file would add a name, and a lost original
    // would drop one.
    EXPECT_EQ(scratch.Names(), (std::vector<std::string>{"keep.csv", "keep.svg"}));
    EXPECT_EQ(ReadFile(scratch / "keep.csv"), "precious\n");
    EXPECT_EQ(ReadFile(scratch / "keep.svg"), "precious\n");
  }
}

TEST(ReplayFiles, ReplaceTheTargetOfASymbolicLinkWithItsMode) {
  const Scratch scratch;
  scratch.Put("real.csv", "precious\n");
  // 0640 differs from the 0644 that a new file gets under the common umask 022, so a replacement
  // that forgot the old mode would show there.
  std::filesystem::permissions(scratch / "real.csv", std::filesystem::perms(0640));
  std::filesystem::create_symlink("real.csv", scratch / "link.csv");
  const ToolRun run = Replay({"--seed", "1", "--passes", "200", "--csv", scratch / "link.csv", "--quiet"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Renaming a finished file onto the link's own name would turn the link into a regular file and
  // leave real.csv with its old text.
  EXPECT_TRUE(std::filesystem::is_symlink(scratch / "link.csv"));
  // The header and the lines for iterations 0 and 100.
  EXPECT_EQ(ReadLines(scratch / "real.csv").size(), 3u);
  struct stat st{};
  ASSERT_EQ(stat((scratch / "real.csv").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the setuid, setgid
  // and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(scratch.Names(), (std::vector<std::string>{"link.csv", "real.csv"}));
}

// A replay whose first training step overflows, writing the three files
// (the surface with its panel before the first pass).
[[noreturn]] void OverflowingReplay(const std::string& csv, const std::string& svg, const std::string& surface) {
  using namespace xt;
  static ReplayFiles files;
  static Trainer t;
  ReplayOptions options;
  options.csvPath = csv.c_str();
  options.plotPath = svg.c_str();
  options.surfacePath = surface.c_str();
  std::string message;
  // Codes 3 here and 4 at the end mark the two ways to miss the runtime error, failed opening and
  // a loop that returned. Neither equals the 205 the test waits for.
  if (!OpenReplayFiles(files, options, message)) std::exit(3);
  // Has to come before the loop, since the error ends the process from inside RunTrainer and no
  // later statement here is reached. The text given becomes the title the test looks for in both
  // pictures.
  FinishReplayFilesOnRuntimeError(files, "stopped by a runtime error");
  SetupArithmetic();
  SetRandomState(1);
  StartTrainer(t);
  // Taken before the bias is changed, so the panel shows the net as StartTrainer left it.
  AddSurface(files, t.net, 0);
  t.net.outputs[1].bias = ToReal48(12000);
  QuietConsole quiet;
  // No curve is kept in memory: the null pointer stands where the other tests pass a
  // LearningCurve, and the records go to the CSV stream and the plot's sketch as they come.
  CurveConsole<QuietConsole> console{quiet, nullptr, CsvStream(files), PlotSketch(files)};
  // The stop condition is never true, so only the runtime error can end the loop.
  RunTrainer(t, console, [] { return false; });
  std::exit(4);
}

// A runtime error ends the run with its report; the lines before it are
// real data, so the files are written with them.
TEST(ReplayFilesDeathTest, ARuntimeErrorWritesTheLinesBeforeIt) {
  const Scratch scratch;
  const std::string csv = scratch / "run.csv", svg = scratch / "run.svg", surface = scratch / "surface.svg";
  // The replay runs in a child process and leaves through an exit, which does not destroy local
  // objects such as scratch. The directory therefore survives for the checks below. The empty
  // pattern accepts whatever is printed to standard error.
  EXPECT_EXIT(OverflowingReplay(csv, svg, surface), testing::ExitedWithCode(205), "");
  const std::vector<std::string> rows = ReadLines(csv);
  // The header and the line for iteration 0, which is reported before the first training step
  // overflows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].rfind("0,", 0), 0u) << rows[1];
  EXPECT_NE(ReadFile(svg).find(">stopped by a runtime error<"), std::string::npos);
  const std::string drawn = ReadFile(surface);
  EXPECT_NE(drawn.find(">stopped by a runtime error<"), std::string::npos);
  EXPECT_NE(drawn.find(">before the first pass<"), std::string::npos);
  // The run ended early, so no panel for a later state of the net may appear beside the one added
  // before the loop.
  EXPECT_EQ(drawn.find(">after "), std::string::npos);
  EXPECT_EQ(scratch.Names(), (std::vector<std::string>{"run.csv", "run.svg", "surface.svg"}));
}

}  // namespace
