// xor-replay as a program: its output against the exact model, --clock and
// --seed agreeing, the line count of a run, --find-start's answers and exit
// codes, its argument handling, and how it ends when standard output fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/fast-pass.h"
#include "numeric/simd/cpu.h"
#include "tests/support/run_tool.h"
#include "tests/support/trainer_model.h"
#include "version.h"

namespace {
// Runs the built xor-replay with no terminal and stdin from /dev/null.
ToolRun Replay(const std::vector<std::string>& args) { return RunTool(XOR_REPLAY, args); }

TEST(ReplayTool, PrintsTheModelsLinesEndingInLineFeed) {
  constexpr int Lines = 40;
  std::string expected;
  for (const ModelLine& line : ModelRun(ModelSeed(10, 20, 30, 40), Lines)) expected += line.text + "\n";
  // A report falls on the first pass of each hundred, so 4000 passes give exactly the model's 40
  // lines; a 4001st pass would add a 41st and break the comparison.
  const ToolRun run = Replay({"--clock", "10:20:30.40", "--passes", std::to_string(100 * Lines)});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, expected);
}

TEST(ReplayTool, ClockAndSeedAgreeForTheSameState) {
  // 10:20:30.40 seeds the state (30*256+40) << 16 | (10*256+20) = 0x1E280A14.
  const ToolRun clock = Replay({"--clock=10:20:30.40", "--passes=2500"});
  // Stops here on failure because this output is the reference for both seeded runs: programs that
  // failed alike would print equal, empty output and seem to agree.
  ASSERT_EQ(clock.exitCode, 0);
  // Between them the two rows cover hexadecimal and decimal, the separate and the "=" spelling,
  // and both orders of the options. 505940500 is 0x1E280A14, as 0x1E28 * 65536 + 0x0A14 =
  // 505937920 + 2580.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--seed", "0x1E280A14", "--passes", "2500"},
        std::vector<std::string>{"--passes", "2500", "--seed=505940500"}}) {
    const ToolRun seed = Replay(args);
    EXPECT_EQ(seed.exitCode, 0);
    EXPECT_EQ(seed.out, clock.out) << args[0] << " " << args[1];
  }
}

TEST(ReplayTool, WritesOneLinePerHundredPassesRoundedUp) {
  // The counts sit on both sides of a report: 1, 99 and 100 passes give one line, 101 gives two
  // and 250 gives three.
  for (const int passes : {1, 99, 100, 101, 250}) {
    const ToolRun run = Replay({"--seed", "7", "--passes", std::to_string(passes)});
    ASSERT_EQ(run.exitCode, 0) << passes;
    std::size_t lines = 0;
    for (std::size_t at = 0; at < run.out.size(); ++lines) {
      const std::size_t end = run.out.find('\n', at);
      // Has to stop the test: with end at npos, end + 1 wraps to 0 and the loop would start over
      // from the first line without end.
      ASSERT_NE(end, std::string::npos) << "unterminated last line";
      const std::string line = run.out.substr(at, end - at);
      // rfind with position 0 tries a match at the very start only, so a result of 0 means that
      // the line begins with the text.
      EXPECT_EQ(line.rfind("Fehler:", 0), 0u) << line;
      EXPECT_EQ(line.find('\r'), std::string::npos) << line;
      at = end + 1;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>((passes + 99) / 100)) << passes;
  }
}

// Runs xor-replay with XOR_TRAINER_PASS set to value.
// Set in the child, so that a cross build's program still goes behind the emulator.
ToolRun ReplayWithPass(const std::string& value, const std::vector<std::string>& args) {
  // The last argument of setenv is 1, so a value inherited from the test's own environment is
  // replaced.
  return RunTool(XOR_REPLAY, args, ToolSetup{.child = [&] { setenv("XOR_TRAINER_PASS", value.c_str(), 1); }});
}

// The diagnostic switch: either pass gives the same lines, --version names
// the one taken, and a value the processor cannot honour is one line and
// status 2.
TEST(ReplayTool, TheSwitchChoosesThePassAndChangesNoLine) {
  // Run without touching the variable, this is the reference for both forced runs: when each
  // equals it they equal each other, whichever pass the tool took by itself.
  const ToolRun own = Replay({"--seed", "5", "--passes", "3000"});
  ASSERT_EQ(own.exitCode, 0);
  const ToolRun extended = ReplayWithPass("extended", {"--seed", "5", "--passes", "3000"});
  EXPECT_EQ(extended.exitCode, 0);
  EXPECT_EQ(extended.out, own.out);
  EXPECT_EQ(ReplayWithPass("extended", {"--version"}).out,
            "xor-replay " XOR_VERSION "\ntraining pass: extended (XOR_TRAINER_PASS)\n");
  const ToolRun vector = ReplayWithPass("vector", {"--seed", "5", "--passes", "3000"});
#ifdef XOR_SOFT_EXTENDED
  // In this build --version without the switch gives the same text whichever branch below is
  // taken. It is therefore compared once after the chain, and the branches leave their own check
  // of it out.
  const char* const soft = "xor-replay " XOR_VERSION "\ntraining pass: extended (software extended type)\n";
#endif
  // Status 2 is an accepted outcome here, as the pass depends on the build and the processor; only
  // the message tells the two reasons apart. The build is asked about first, because a processor's
  // features say nothing where no vector code exists.
  if (vector.exitCode == 2 && !xt::VectorCodeBuilt) {
    EXPECT_EQ(vector.err, "xor-replay: XOR_TRAINER_PASS=vector: no vector pass is built for this architecture\n");
  } else if (vector.exitCode == 2) {
    EXPECT_EQ(vector.err, "xor-replay: XOR_TRAINER_PASS=vector: this processor lacks AVX2, FMA or BMI2\n");
#ifndef XOR_SOFT_EXTENDED
    EXPECT_EQ(Replay({"--version"}).out, "xor-replay " XOR_VERSION "\ntraining pass: extended (no AVX2, FMA and BMI2)\n");
#endif
  } else {
    EXPECT_EQ(vector.exitCode, 0);
    EXPECT_EQ(vector.out, own.out);
    // The vector pass in the best form the processor has.
    const bool avx512 = xt::HasVectorForm(xt::VectorForm::Avx512);
    EXPECT_EQ(ReplayWithPass("vector", {"--version"}).out,
              std::string("xor-replay " XOR_VERSION "\ntraining pass: vector, ") + (avx512 ? "AVX-512" : "AVX2") +
                  " (XOR_TRAINER_PASS)\n");
#ifndef XOR_SOFT_EXTENDED
    // The words in parentheses give the reason for the choice: the processor's features here, the
    // variable's name when the switch forced the pass.
    EXPECT_EQ(Replay({"--version"}).out, std::string("xor-replay " XOR_VERSION "\ntraining pass: vector (") +
                                             (avx512 ? "AVX-512" : "AVX2, FMA and BMI2") + ")\n");
#endif
  }
#ifdef XOR_SOFT_EXTENDED
  EXPECT_EQ(Replay({"--version"}).out, soft);
#endif
  // Names are matched exactly: "Vector" differs only in case and "extended " only in its trailing
  // space. The run also lacks a start, which is an error by itself, so the expected message shows
  // that the variable is judged before that.
  for (const char* bad : {"fast", "Vector", "extended "}) {
    const ToolRun run = ReplayWithPass(bad, {"--passes", "1"});
    EXPECT_EQ(run.exitCode, 2) << bad;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("xor-replay: XOR_TRAINER_PASS: unknown pass '") + bad + "' (extended or vector)\n");
  }
}

TEST(ReplayTool, HelpAndVersionGoToStandardOutput) {
  const ToolRun help = Replay({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: xor-replay", 0), 0u) << help.out;
  // The last entry is a phrase, not an option. It has to stay on one line of the help, since a
  // line break inside it would defeat the search.
  for (const char* option : {"--clock", "--seed", "--passes", "--help", "--version", "--find-start", "--between",
                             "--within", "--any-seed", "--threads", "the last run is usually the one wanted"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
  EXPECT_EQ(help.err, "");

  const ToolRun version = Replay({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // Only the part before the pass is compared, because the pass named depends on the machine and
  // the build.
  EXPECT_EQ(version.out.rfind("xor-replay " XOR_VERSION "\ntraining pass: ", 0), 0u) << version.out;
  EXPECT_EQ(version.err, "");

  // --help ends the reading: what follows is not judged.
  EXPECT_EQ(Replay({"--help", "--bogus"}).exitCode, 0);

  const ToolRun shortHelp = Replay({"-h"});
  EXPECT_EQ(shortHelp.exitCode, 0);
  EXPECT_EQ(shortHelp.out, help.out);
  for (std::size_t at = 0, end; at < help.out.size(); at = end + 1) {
    end = help.out.find('\n', at);
    // The length is counted in bytes without the line feed, so a line of exactly 80 is accepted.
    EXPECT_LE(end - at, 80u) << help.out.substr(at, end - at);
  }
}

TEST(ReplayTool, BadArgumentsGiveOneLineAndExitTwo) {
  // Several rows lie just past a limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64, while
  // 24:00, 23:60 and 23:59:60 each push one field over its range. Others are near misses in form,
  // such as --see for --seed, or an hour of one digit. The empty row is a call with no arguments.
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--passes", "10"},
      {"--seed", "1", "--clock", "00:00:00.00"},
      {"--seed"},
      {"--clock"},
      {"--seed="},
      {"--seed", "4294967296"},
      {"--seed", "0x100000000"},
      {"--seed", "-1"},
      {"--seed", "+1"},
      {"--seed", "12a"},
      {"--seed", "0x"},
      {"--seed", " 1"},
      {"--seed", "1", "--seed", "2"},
      {"--seed", "1", "--passes", "0"},
      {"--seed", "1", "--passes", "18446744073709551616"},
      {"--seed", "1", "--passes", ""},
      {"--clock", "24:00:00.00"},
      {"--clock", "23:60:00.00"},
      {"--clock", "23:59:60.00"},
      {"--clock", "23:59:59.100"},
      {"--clock", "1:00:00.00"},
      {"--clock", "10:20:30"},
      {"--clock", "10-20-30.40"},
      {"--clock", "aa:bb:cc.dd"},
      {"--frobnicate"},
      {"--see", "1"},
      {"-s", "1"},
      {"--seed", "1", "extra"},
      {"--seed", "1", "--", "extra"},
      {"--help=yes"},
      {"--version=1"},
      {"--find-start"},
      {"--find-start", ""},
      {"--find-start", "/nonexistent/lines.txt"},
      {"--find-start", "-", "--clock", "10:20:30.40"},
      {"--find-start", "-", "--seed", "1"},
      {"--find-start", "-", "--passes", "100"},
      {"--find-start", "-", "--quiet"},
      {"--find-start", "-", "--any-seed", "--between", "10:00-11:00"},
      {"--find-start", "-", "--between", "10-11"},
      {"--find-start", "-", "--between", "10:00"},
      {"--find-start", "-", "--threads", "0"},
      {"--find-start", "-", "--threads", "1025"},
      {"--find-start", "-", "--within", "1000"},
      {"--find-start", "-", "--any-seed", "--within", "1000"},
      {"--find-start", "-", "--between", "10:00-10:01", "--within", "0"},
      {"--find-start", "-", "--between", "10:00-10:01", "--within", "100000001"},
      {"--seed", "1", "--within", "1000"},
      {"--any-seed"},
      {"--seed", "1", "--between", "10:00-11:00"},
      {"--seed", "1", "--threads", "2"},
      {"-h=1"},
      {"--seed", "1\n2"},
      {"--seed", std::string(100000, '7')},
      {"--clock", "\x1b[2J\xff\xc3("},
      {std::string(100000, 'x')},
  };
  for (const auto& args : cases) {
    std::string shown;
    // The brackets keep an empty argument visible in a failure message, as [].
    for (const std::string& a : args) shown += "[" + a + "]";
    const ToolRun run = Replay(args);
    EXPECT_EQ(run.exitCode, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err.rfind("xor-replay: ", 0), 0u) << shown << ": " << run.err;
    // The first line feed must also be the last byte, which makes it exactly one line. Empty text
    // would pass this check, as npos equals 0 - 1, so it relies on the prefix check above to fail
    // for that.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << shown << ": " << run.err;
    // The argument is quoted escaped and cut: one short line of printable text.
    EXPECT_LT(run.err.size(), 200u) << shown.substr(0, 200);
    // No byte beyond ASCII passes, whether char is signed or not. The table can therefore hold
    // broken UTF-8, which is escaped (0xC3 followed by "(" is no sequence), but not printable
    // UTF-8, which is tested separately below.
    for (const char c : run.err.substr(0, run.err.size() - 1))
      EXPECT_TRUE(c >= 0x20 && c < 0x7F) << shown.substr(0, 200) << ": " << run.err;
  }
  // The line feed is shown by its letter, the other two unprintable bytes as upper-case
  // hexadecimal, and the backslash and the quote each behind a backslash.
  const ToolRun escaped = Replay({"--seed", "1\n\x1b\xff\\'"});
  EXPECT_NE(escaped.err.find("'1\\n\\x1B\\xFF\\\\\\''"), std::string::npos) << escaped.err;
  const ToolRun cut = Replay({"--seed", std::string(100000, '7')});
  // The dots stand outside the closing quote, so a cut argument cannot be confused with one that
  // itself ends in dots.
  const std::string shownPart = std::string("'").append(60, '7').append("'...");
  EXPECT_NE(cut.err.find(shownPart), std::string::npos) << cut.err.substr(0, 200);
  // Printable UTF-8 stays as it is.
  EXPECT_NE(Replay({"--clock", "\u00dcbung"}).err.find("'\u00dcbung'"), std::string::npos);
}

// Standard output that fails at once: the run ends at the first failed
// hand-over with one line and exit 1, however many passes were asked for.
TEST(ReplayTool, FailingStandardOutputEndsTheRunAtOnce) {
  // This is 2^64 - 1, the largest count --passes takes: a run that ignored the write error would
  // not end within the deadline.
  const std::string all = "18446744073709551615";
  // Each child function changes descriptor 1 in the child process only, so the test program's own
  // output stays intact.
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::function<void()> child;
    const char* reason;
  } cases[] = {
      {"full disk", {"--seed", "1", "--passes", all}, [] { dup2(open("/dev/full", O_WRONLY), 1); },
       "No space left on device"},
      {"closed pipe, SIGPIPE ignored",
       {"--seed", "1", "--passes", all},
       [] {
         int p[2];
         // 125 is not the status expected below, so a setup step that fails cannot pass for the
         // tool's own exit.
         if (pipe(p) != 0) _exit(125);
         // With the only reading end closed, a write to the pipe fails with EPIPE.
         close(p[0]);
         dup2(p[1], 1);
         // An ignored signal stays ignored across exec. Under the default action SIGPIPE would
         // kill the tool at the write, before it could print its error line or exit with 1.
         signal(SIGPIPE, SIG_IGN);
       },
       "Broken pipe"},
      // A closed standard output is not taken by the picture's file.
      {"closed standard output", {"--seed", "1", "--passes", "1000", "--plot", "c.svg"}, [] { close(1); },
       "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The process number keeps test programs running side by side out of each other's directories.
    const std::string directory = testing::TempDir() + "/replay-out-" + std::to_string(getpid());
    ASSERT_EQ(system(("rm -rf " + directory + " && mkdir -p " + directory).c_str()), 0);
    const ToolRun run = RunTool(XOR_REPLAY, c.args,
                                ToolSetup{.child = [&] {
                                            // The picture's name, c.svg, is relative, so it would
                                            // be created in the directory that is inspected
                                            // afterwards.
                                            if (chdir(directory.c_str()) != 0) _exit(125);
                                            // Once descriptor 1 is closed it is the lowest free
                                            // number, the one the next open in the process would
                                            // get; this is how a picture's file could end up
                                            // receiving the report lines.
                                            c.child();
                                          },
                                          .deadlineSeconds = 300});
    // Only a guard against running on: the first hand-over comes once 64 KiB
    // of lines are waiting, some seconds into the software type's debug
    // build, and many times that on a machine loaded with other builds.
    EXPECT_FALSE(run.timedOut) << "still running after five minutes";
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.err, std::string("xor-replay: write error: ") + c.reason + "\n");
    // Nothing is left behind: no picture, no temporary file.
    EXPECT_EQ(system(("test -z \"$(ls -A " + directory + ")\"").c_str()), 0) << "files left in " << directory;
    std::system(("rm -rf " + directory).c_str());
  }
}
// The first lines of the run from 10:20:30.40 as the terminal showed them,
// between the shell's prompts.
std::string TerminalText(int lines) {
  // The command takes the first input line, so report line n is input line n + 1, a shift the
  // error messages expected below depend on.
  std::string text = "$ xor-trainer\r\n";
  for (const ModelLine& line : ModelRun(ModelSeed(10, 20, 30, 40), lines)) text += line.text + "\r\n";
  // The text ends in an unfinished prompt without a line end.
  // FindStartExitsOneWithoutAnAnswerAndTwoForBadInput finds the last digit by counting six back
  // over "\r\n$ x", so a change here must be made there too.
  return text + "$ x";
}

TEST(ReplayTool, FindStartPrintsTheStartTimeAndSeedFromAFileOrStandardInput) {
  const std::string text = TerminalText(4);
  const std::string path = testing::TempDir() + "xor-find-start-lines.txt";
  {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  const ToolRun fromFile = Replay({"--find-start", path, "--between", "10:20-10:21"});
  EXPECT_EQ(fromFile.exitCode, 0) << fromFile.err;
  EXPECT_EQ(fromFile.out, "10:20:30.40 0x1E280A14\n");
  EXPECT_EQ(fromFile.err, "");  // the summary only goes to a terminal
  std::remove(path.c_str());

  // The same search with the "=" spelling, a range given to the second and three threads must find
  // the same answer.
  const ToolRun fromInput = RunTool(XOR_REPLAY, {"--find-start=-", "--between=10:20:30-10:20:31", "--threads=3"}, &text);
  EXPECT_EQ(fromInput.exitCode, 0) << fromInput.err;
  EXPECT_EQ(fromInput.out, fromFile.out);

  // The answer replays the lines.
  const ToolRun replay = Replay({"--clock", "10:20:30.40", "--passes", "400"});
  std::string expected;
  for (const ModelLine& line : ModelRun(ModelSeed(10, 20, 30, 40), 4)) expected += line.text + "\n";
  EXPECT_EQ(replay.out, expected);
}

TEST(ReplayTool, FindStartExitsOneWithoutAnAnswerAndTwoForBadInput) {
  std::string altered = TerminalText(3);
  altered[altered.size() - 6] = altered[altered.size() - 6] == '0' ? '1' : '0';  // the last line's last digit
  // Only the third line was altered, so the search still has a candidate after two lines and can
  // name it in its message before giving up.
  const ToolRun none = RunTool(XOR_REPLAY, {"--find-start", "-", "--between", "10:20-10:21"}, &altered);
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err,
            "xor-replay: no start time gives these lines: lines 1 to 2 (input lines 2 to 3) fit 10:20:30.40 "
            "0x1E280A14, but line 3 (input line 4) fits none of them\n");

  struct BadInput {
    std::string text;
    std::string error;
  };
  const BadInput cases[]{
      {"$ xor-trainer\r\n$ ", "xor-replay: standard input: no report line (\"Fehler:\" and a number) found\n"},
      {"", "xor-replay: standard input: no report line (\"Fehler:\" and a number) found\n"},
      {"$ xor-trainer\nFehler:0.8260326926\nFehler:0.13512380\nFehler:0.5888322197\n",
       "xor-replay: standard input:3: 'Fehler:0.13512380' is not a report line: expected \"Fehler:\", digits, a point "
       "and 10 decimals\n"},
  };
  for (const BadInput& c : cases) {
    const ToolRun run = RunTool(XOR_REPLAY, {"--find-start", "-"}, &c.text);
    EXPECT_EQ(run.exitCode, 2) << c.text;
    EXPECT_EQ(run.out, "") << c.text;
    EXPECT_EQ(run.err, c.error) << c.text;
  }

  // A file past the input limit (sparse: no disk taken) is refused before it is read whole.
  const std::string huge = testing::TempDir() + "xor-find-start-huge.txt";
  // resize_file needs an existing file, so an empty one is created first.
  std::ofstream{huge}.close();
  // 64 << 20 is 67108864 bytes, and the one added makes this the smallest size over the limit.
  std::filesystem::resize_file(huge, (std::uintmax_t{64} << 20) + 1);
  const ToolRun tooLong = Replay({"--find-start", huge});
  std::filesystem::remove(huge);
  EXPECT_EQ(tooLong.exitCode, 2);
  EXPECT_EQ(tooLong.out, "");
  EXPECT_EQ(tooLong.err, "xor-replay: '" + huge + "' holds more than 64 MiB, the most --find-start reads\n");
}
}  // namespace
