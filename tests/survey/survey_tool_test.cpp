// xor-survey as a program: the same bytes whatever the threads, the shards
// (also through GNU parallel), a merge or a resume after an interruption;
// the summary agreeing with the rows; one line and exit 2 for bad input with
// nothing overwritten; the picture rendered; the help naming the definitions.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/run_tool.h"

// Runs the built xor-survey as a child process and judges it from outside, by exit code or wait
// status, standard output and error, and the bytes of the files it leaves. Most tests go through
// Survey, which waits for the program to end; the signal and terminal tests use Start, which
// returns the process id so that a signal can be sent while the runs are under way. SmallReference
// holds one single-threaded result for Small, which the thread, shard, merge and resume tests
// compare with byte for byte, while Long serves the tests that interrupt. The tests put their
// files at TempPath names and remove them at the end.
extern char** environ;

namespace {

ToolRun Survey(const std::vector<std::string>& args) { return RunTool(XOR_SURVEY, args); }

std::string ReadFile(const std::string& path) { return ReadText(path); }
void WriteFile(const std::string& path, const std::string& text) { WriteText(path, text); }

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Mostly given '\n', to count lines: a complete file of 500 runs has HeaderLines + 500 of them.
std::size_t Count(const std::string& text, char c) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), c)); }

// The lines of a whole run's CSV header.
constexpr std::size_t HeaderLines = 16;

// 100 start times of 2000 passes: a few of them learn that quickly.
const std::vector<std::string> Small = {"--times", "10:00:00.00..10:00:00.99", "--passes", "2000", "--threshold", "0.3"};

// args is taken by value, so the shared constants Small and Long stay as they are while a test
// appends its own options.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Starts xor-survey in the background with standard output on /dev/null
// and standard error on errorPath (unless empty), closing closeFd in the
// child (unless -1); the process id, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& errorPath, int closeFd) {
  Command command(XOR_SURVEY, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The file actions run in the child in the order they were added, before the program starts, so
  // the test's own descriptors are untouched.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Opened without O_CREAT, so errorPath must exist already, as a terminal device does. With an
  // empty path the child keeps the test's standard error.
  if (!errorPath.empty()) posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_RDWR, 0);
  if (closeFd >= 0) posix_spawn_file_actions_addclose(&actions, closeFd);
  pid_t pid = 0;
  // posix_spawnp returns an error number instead of setting errno; any value but 0 means that pid
  // names no child, hence the -1 below.
  const int failed = posix_spawnp(&pid, command.path(), &actions, nullptr, command.argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

// The one survey of Small on one thread, the bytes the others must give.
struct Reference {
  std::string csv, summary;
};
// The survey runs on the first call in a process and later calls return the same object. The check
// inside is an EXPECT because gtest's ASSERT macros return without a value, which a lambda
// returning a Reference cannot do.
const Reference& SmallReference() {
  static const Reference reference = [] {
    const std::string path = TempPath("reference.csv");
    const ToolRun run = Survey(With(Small, {"--threads", "1", "--csv", path}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    Reference r{ReadFile(path), run.out};
    std::remove(path.c_str());
    return r;
  }();
  return reference;
}

// Recounts the CSV independently and looks for the same numbers in the printed summary. Of the ten
// columns, 6 is the learnt flag at the end of the run, 7 the pass at which all four errors were
// first found below the threshold (empty if none), and 9 the kind of end.
TEST(SurveyTool, SummaryCountsTheRows) {
  const Reference& r = SmallReference();
  std::size_t rows = 0, learnt = 0, reached = 0;
  std::map<std::string, std::size_t> ends;
  std::istringstream in(r.csv);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.rfind("start_time", 0) == 0) continue;
    ++rows;
    const std::vector<std::string> f = SplitCsvRow(line);
    ASSERT_EQ(f.size(), 10u) << line;
    learnt += f[6] == "1";
    reached += !f[7].empty();
    ++ends[f[9]];
  }
  // Each kind of end that occurs, by its name, as often as the column says.
  const std::pair<const char*, const char*> names[] = {
      {"right-00", "(0,0) right, the other three at 2/3"}, {"right-01", "(0,1) right, the other three at 1/3"},
      {"right-10", "(1,0) right, the other three at 1/3"}, {"other", "other: still moving, or stuck otherwise"}};
  // The flag and the end column are separate fields and must agree on how many runs learnt.
  EXPECT_EQ(ends["learnt"], learnt);
  for (const auto& [code, name] : names) {
    // The kinds listed must really occur, or a summary that dropped one would go unnoticed; a
    // change to Small may therefore need a change to this list.
    EXPECT_GT(ends[code], 0u) << code;
    // The line break before and the " (" after pin the whole entry: a count of 5 is looked for as
    // ": 5 (", which ": 50 (" does not match.
    EXPECT_NE(r.summary.find(std::string("\n  ") + name + ": " + std::to_string(ends[code]) + " ("), std::string::npos)
        << r.summary;
  }
  EXPECT_EQ(rows, 100u);
  EXPECT_GT(learnt, 0u);
  // With the check above, this demands runs of both outcomes, so neither count in the summary is
  // compared at a trivial 0.
  EXPECT_LT(learnt, rows);
  EXPECT_NE(r.summary.find("runs: 100 (start times 10:00:00.00..10:00:00.99), 2000 passes each, threshold 0.3\n"),
            std::string::npos)
      << r.summary;
  EXPECT_NE(r.summary.find("\nlearnt: " + std::to_string(learnt) + " ("), std::string::npos) << r.summary;
  EXPECT_NE(r.summary.find("\nnot learnt: " + std::to_string(rows - learnt) + " ("), std::string::npos) << r.summary;
  // This may differ from the learnt count: a run can be below the threshold at one check and above
  // it again after its last pass.
  EXPECT_NE(r.summary.find("reached all four below the threshold: " + std::to_string(reached) + " ("), std::string::npos)
      << r.summary;
  EXPECT_NE(r.summary.find("passes to learn: min "), std::string::npos) << r.summary;
}

TEST(SurveyTool, ThreadsShardsAndMergeGiveTheSameBytes) {
  const Reference& r = SmallReference();
  const std::string many = TempPath("threads.csv");
  // Seven threads do not divide the 100 runs evenly, and the rows must still come out in the order
  // of the range.
  const ToolRun threaded = Survey(With(Small, {"--threads", "7", "--csv", many}));
  EXPECT_EQ(threaded.exitCode, 0) << threaded.err;
  EXPECT_EQ(ReadFile(many), r.csv);
  EXPECT_EQ(threaded.out, r.summary);
  std::remove(many.c_str());

  std::vector<std::string> shards;
  // 100 runs in three shards cannot be equal, so one has 34 runs and two have 33.
  for (int k = 1; k <= 3; ++k) {
    shards.push_back(TempPath("shard" + std::to_string(k) + ".csv"));
    const ToolRun run = Survey(With(Small, {"--shard", std::to_string(k) + "/3", "--csv", shards.back()}));
    ASSERT_EQ(run.exitCode, 0) << run.err;
  }
  const std::string merged = TempPath("merged.csv");
  // The shards are given out of order, with the option between them: merge must order them by
  // their ranges, not by the command line.
  const ToolRun merge = Survey({"merge", shards[2], "--csv", merged, shards[0], shards[1]});
  EXPECT_EQ(merge.exitCode, 0) << merge.err;
  EXPECT_EQ(ReadFile(merged), r.csv);
  EXPECT_EQ(merge.out, r.summary);
  // Without --csv the merged CSV itself goes to standard output, in place of the summary.
  const ToolRun toStdout = Survey({"merge", shards[0], shards[1], shards[2]});
  EXPECT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.out, r.csv);
  for (const std::string& s : shards) std::remove(s.c_str());
  std::remove(merged.c_str());
}

TEST(SurveyTool, FourShardsThroughGnuParallelMergeToTheWholeRun) {
  const std::string parallel = GNU_PARALLEL;
  // CMake's find_program leaves a value ending in NOTFOUND when it finds nothing.
  if (parallel.empty() || parallel.ends_with("NOTFOUND")) GTEST_SKIP() << "GNU parallel not installed (packages.txt)";
  const Reference& r = SmallReference();
  // GNU parallel replaces each {} by its argument, here in both the shard number and the file
  // name: for 3 it runs --shard 3/4 into gnu-shard-3.csv. Without it in the name, four processes
  // would write one file.
  const std::string pattern = TempPath("gnu-shard-{}.csv");
  // GNU parallel starts the program itself: behind the emulator, if any.
  const Command shard(XOR_SURVEY, With(Small, {"--shard", "{}/4", "--csv", pattern}));
  std::vector<std::string> args = With({"--will-cite", "-j", "4"}, shard.words());
  // What follows ::: are the arguments, one job for each; -j 4 lets all four run at the same time.
  args = With(args, {":::", "1", "2", "3", "4"});
  const ToolRun run = RunTool(parallel, args);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> merge = {"merge"};
  for (const char* k : {"1", "2", "3", "4"}) merge.push_back(TempPath(std::string("gnu-shard-") + k + ".csv"));
  const ToolRun merged = Survey(merge);
  EXPECT_EQ(merged.exitCode, 0) << merged.err;
  EXPECT_EQ(merged.out, r.csv);
  // Starts at 1 because the first word is the subcommand, not a file.
  for (std::size_t i = 1; i < merge.size(); ++i) std::remove(merge[i].c_str());
}

TEST(SurveyTool, ResumeAfterACutGivesTheSameBytes) {
  const Reference& r = SmallReference();
  const std::string path = TempPath("resume.csv");
  // Cut inside a row, as a lost machine leaves it, and after a whole row.
  const std::size_t header = r.csv.find("\n10:00:00.00") + 1;
  const std::size_t middle = r.csv.find('\n', r.csv.size() / 2) + 1;
  // The four cuts leave a torn row (its first seven characters, "10:00:0"), whole rows only, the
  // header with no row, and the complete file, where nothing is left to run but the summary must
  // still be printed.
  for (const std::size_t cut : {middle + 7, middle, header, r.csv.size()}) {
    WriteFile(path, r.csv.substr(0, cut));
    const ToolRun run = Survey(With(Small, {"--resume", path}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(ReadFile(path), r.csv) << "cut at " << cut;
    EXPECT_EQ(run.out, r.summary) << "cut at " << cut;
  }
  std::remove(path.c_str());
}

// 500 runs, long enough to be under way when a signal comes.
const std::vector<std::string> Long = {"--times", "11:00:00.00..11:00:04.99", "--passes", "1500", "--threads", "2"};

// Starts a survey of Long and more, whose CSV is csv; sends signo once its
// first rows are there (the header alone has 12 lines). The wait status,
// or -1.
int Interrupted(const std::vector<std::string>& more, const std::string& csv, int signo) {
  const pid_t pid = Start(With(Long, more), "", -1);
  // A process id of 0 or -1 must not reach kill, which would signal the test's own process group
  // or every process it may signal.
  if (pid <= 0) return -1;
  // Waits at most 600 times 50 ms, about 30 seconds, and then sends the signal anyway, so a
  // program that writes nothing cannot hang the test here.
  for (int i = 0; i < 600 && Count(ReadFile(csv), '\n') < 14; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The child has not been waited for yet, so pid still belongs to it even if it has finished; the
  // signal then has no effect and the status below tells of a normal end.
  kill(pid, signo);
  int status = 0;
  return waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST(SurveyTool, SigtermKeepsTheFinishedRowsForResume) {
  const std::vector<std::string>& args = Long;
  const std::string path = TempPath("interrupted.csv"), whole = TempPath("uninterrupted.csv");
  const int status = Interrupted({"--csv", path}, path, SIGTERM);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string kept = ReadFile(path);
  // 143 is 128 + 15, SIGTERM's number: the program catches the signal, finishes its file and exits
  // by itself, which is why WIFEXITED holds above. A fast machine may complete all the runs first,
  // and that is accepted too.
  if (WEXITSTATUS(status) == 143) {
    // After SIGTERM the file must end with a whole row, unlike after a signal that kills the
    // program.
    EXPECT_EQ(kept.back(), '\n');
    EXPECT_LT(Count(kept, '\n'), HeaderLines + 500u);
  } else {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "finished before the signal";
  }
  const ToolRun resumed = Survey(With(args, {"--resume", path}));
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  const ToolRun uninterrupted = Survey(With(args, {"--csv", whole}));
  EXPECT_EQ(uninterrupted.exitCode, 0) << uninterrupted.err;
  EXPECT_EQ(ReadFile(path), ReadFile(whole));
  // 11:00:00.00 to 11:00:04.99 is five seconds of 100 start times each, 500 rows.
  EXPECT_EQ(Count(ReadFile(whole), '\n'), HeaderLines + 500u);
  std::remove(path.c_str());
  std::remove(whole.c_str());
}

// The names in directory, but for . and ..
std::vector<std::string> Names(const std::string& directory) {
  std::vector<std::string> names;
  if (DIR* d = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(d))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..") names.push_back(entry->d_name);
    closedir(d);
  }
  // readdir gives names in no defined order; sorting lets the tests compare with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SurveyTool, OtherTerminatingSignalsKeepTheRowsAndRemoveTemporaries) {
  std::string directory = TempPath("signal-XXXXXX");
  // mkdtemp replaces the XXXXXX in place, so directory holds the real name from here on. A
  // directory of its own lets the test see any file left behind, whatever its name.
  ASSERT_NE(mkdtemp(directory.data()), nullptr);
  const std::string csv = directory + "/day.csv", svg = directory + "/day.svg";
  const int status = Interrupted({"--csv", csv, "--plot", svg}, csv, SIGUSR1);
  ASSERT_NE(status, -1);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 0) << "finished before the signal";
    EXPECT_EQ(Names(directory), (std::vector<std::string>{"day.csv", "day.svg"}));
  } else {
    // SIGUSR1 must still be the cause of death as the parent sees it, not turned into an exit
    // code, although the temporaries are removed first.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGUSR1);
    // Neither the picture nor a temporary file may remain, since the picture belongs to a finished
    // survey.
    EXPECT_EQ(Names(directory), std::vector<std::string>{"day.csv"});
  }
  // The rows written so far carry on, a torn last one among them.
  const ToolRun resumed = Survey(With(Long, {"--resume", csv}));
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(Count(ReadFile(csv), '\n'), HeaderLines + 500u);
  std::remove(csv.c_str());
  std::remove(svg.c_str());
  rmdir(directory.c_str());
}

TEST(SurveyTool, AStopSignalIgnoredAtStartStaysIgnored) {
  // As a job started in the background by a shell without job control.
  const std::string csv = TempPath("ignored.csv");
  // An ignored signal stays ignored across the start of a new program, so the child inherits this
  // from the test process.
  void (*const before)(int) = signal(SIGINT, SIG_IGN);
  const int status = Interrupted({"--csv", csv}, csv, SIGINT);
  // Restored before the assertions, because a failed ASSERT leaves the test at once and later
  // tests would run with SIGINT ignored.
  signal(SIGINT, before);
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFEXITED(status));
  // A normal end with all 500 rows shows that the signal changed nothing.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Count(ReadFile(csv), '\n'), HeaderLines + 500u);
  std::remove(csv.c_str());
}

TEST(SurveyTool, DevicesAreWrittenDirectly) {
  // Naming one path for both outputs is refused even where it is a device.
  EXPECT_EQ(Survey({"--times", "10:00:00.00..10:00:00.03", "--passes", "200", "--csv", "/dev/null", "--plot",
                    "/dev/null"})
                .exitCode,
            2) << "one file named twice";
  const ToolRun run = Survey({"--times", "10:00:00.00..10:00:00.03", "--passes", "200", "--plot", "/dev/null"});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  const std::string shard = TempPath("device-shard.csv");
  ASSERT_EQ(Survey({"--times", "10:00:00.00..10:00:00.03", "--passes", "200", "--csv", shard}).exitCode, 0);
  // One file covering its whole range is a complete set for merge. With --csv given, standard
  // output carries the summary, here of the four runs .00 to .03.
  const ToolRun merged = Survey({"merge", "--csv", "/dev/null", shard});
  EXPECT_EQ(merged.exitCode, 0) << merged.err;
  EXPECT_NE(merged.out.find("runs: 4 "), std::string::npos) << merged.out;
  std::remove(shard.c_str());
}

TEST(SurveyTool, BadInputGivesOneLineAndOverwritesNothing) {
  const std::string keep = TempPath("keep.csv"), other = TempPath("other.csv");
  // The known content shows whether an output file was opened for writing before the options had
  // been checked.
  WriteFile(keep, "precious\n");
  ASSERT_EQ(Survey({"--times", "10:00:00.00..10:00:00.09", "--passes", "200", "--csv", other}).exitCode, 0);
  const std::string otherText = ReadFile(other);
  // Each case is run with --csv keep appended, which is what makes --plot keep a clash of two
  // outputs. Some lie just past a limit: 4294967296 is 2^32, one more than the highest seed, and
  // the range .00..02 has three runs for four shards.
  const std::vector<std::vector<std::string>> cases = {
      {"--times", "10:00:00.00..09:60:00.00"},
      {"--times", "10:00:00.00"},
      {"--times", "10:00:00.0..10:00:00.05"},
      {"--times", "10:00:00.00..24:00:00.00"},
      {"--seeds", "5..4"},
      {"--seeds", "0..4294967296"},
      {"--shard", "5/4"},
      {"--shard", "0/4"},
      {"--shard", "1/4", "--times", "10:00:00.00..10:00:00.02"},
      {"--threshold", "1.5"},
      {"--threshold", "-0.1"},
      {"--threshold", "nan"},
      {"--passes", "0"},
      {"--passes", "100000001"},
      {"--threads", "0"},
      {"--times", "10:00:00.00..10:00:00.09", "--seeds", "0..9"},
      {"--plot", "/nonexistent-dir/day.svg"},
      {"--plot", keep},
      {"--bogus"},
  };
  for (const std::vector<std::string>& c : cases) {
    const ToolRun run = Survey(With(c, {"--csv", keep}));
    EXPECT_EQ(run.exitCode, 2) << c[0] << " " << (c.size() > 1 ? c[1] : "");
    EXPECT_EQ(run.out, "");
    // rfind from position 0 finds a match only at the very start, so this checks that the line
    // begins with the program's name.
    EXPECT_EQ(run.err.rfind("xor-survey: ", 0), 0u) << run.err;
    EXPECT_EQ(Count(run.err, '\n'), 1u) << run.err;
    EXPECT_EQ(ReadFile(keep), "precious\n") << c[0];
  }
  // These name their own files, so nothing is appended to them. other was written with 200 passes,
  // so resuming it with 300 is a conflict of settings, and keep holds no survey at all.
  const std::vector<std::vector<std::string>> files = {
      {"--csv", "/nonexistent-dir/day.csv"},
      {"--csv", keep, "--resume", other},
      {"--resume", other, "--passes", "300", "--times", "10:00:00.00..10:00:00.09"},
      {"--resume", keep},
      {"--resume", other, "--plot", other},
      {"--resume", TempPath("missing.csv")},
  };
  for (const std::vector<std::string>& c : files) {
    const ToolRun run = Survey(c);
    EXPECT_EQ(run.exitCode, 2) << c[0] << " " << c[1] << ": " << run.err;
    EXPECT_EQ(Count(run.err, '\n'), 1u) << run.err;
  }
  EXPECT_EQ(ReadFile(keep), "precious\n");
  EXPECT_EQ(ReadFile(other), otherText);
  std::remove(keep.c_str());
  std::remove(other.c_str());
}

TEST(SurveyTool, MergeRefusesOverlapsGapsAndMixedSettings) {
  std::vector<std::string> shards;
  // Twelve runs in three shards make four each: .00 to .03, .04 to .07 and .08 to .11.
  const std::vector<std::string> args = {"--times", "10:00:00.00..10:00:00.11", "--passes", "200"};
  for (int k = 1; k <= 3; ++k) {
    shards.push_back(TempPath(std::string("m").append(std::to_string(k)).append(".csv")));
    ASSERT_EQ(Survey(With(args, {"--shard", std::to_string(k) + "/3", "--csv", shards.back()})).exitCode, 0);
  }
  const std::string other = TempPath("m-other.csv"), cut = TempPath("m-cut.csv"), out = TempPath("m-out.csv");
  // The same slice as the second shard but with 300 passes, so it fits the range and differs only
  // in its settings.
  ASSERT_EQ(Survey({"--times", "10:00:00.00..10:00:00.11", "--passes", "300", "--shard", "2/3", "--csv", other}).exitCode, 0);
  const std::string second = ReadFile(shards[1]);
  // A row's start time and seed alone take more than 20 characters, so this tears the last row
  // only: the run at .07 is missing and merge must report a gap.
  WriteFile(cut, second.substr(0, second.size() - 20));
  const struct {
    std::vector<std::string> files;
    const char* says;
  } cases[] = {
      {{shards[0], shards[1], shards[1], shards[2]}, "overlap"},
      {{shards[0], shards[2]}, "gap"},
      {{shards[0], cut, shards[2]}, "gap"},
      {{shards[0], other, shards[2]}, "mixed settings"},
      {{shards[0], "/nonexistent-dir/x.csv"}, "cannot read"},
      {{}, "merge needs"},
  };
  for (const auto& c : cases) {
    const ToolRun run = Survey(With({"merge", "--csv", out}, c.files));
    EXPECT_EQ(run.exitCode, 2) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(Count(run.err, '\n'), 1u) << run.err;
    // A refused merge must not leave even an empty output file. No case creates it, so each starts
    // with the file absent.
    EXPECT_FALSE(Exists(out)) << c.says;
  }
  for (const std::string& s : shards) std::remove(s.c_str());
  for (const std::string& s : {other, cut, out}) std::remove(s.c_str());
}

TEST(SurveyTool, PictureRendersTheGridScaleEndsAndHistogram) {
  const std::string svg = TempPath("day.svg");
  // 200 start times on both sides of a minute's end, 100 in 23:58 and 100 in 23:59, so two cells
  // of the grid have runs.
  const ToolRun run = Survey({"--times", "23:58:59.00..23:59:00.99", "--passes", "2000", "--threshold", "0.3", "--plot", svg});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string text = ReadFile(svg);
  for (const char* label : {">xor-survey: start times 23:58:59.00..23:59:00.99, 2000 passes each, threshold 0.3<",
                            ">hour of the start time<", ">minute of the start time<", ">23<", ">55<", ">no runs<",
                            "share of the minute's start times that learnt", ">passes<"})
    EXPECT_NE(text.find(label), std::string::npos) << label;
  const Rendered pic = RenderSvg(svg);
  std::remove(svg.c_str());
  // The size is asserted first because the pixel checks below use a fixed row and fixed areas.
  ASSERT_EQ(pic.width, 900u);
  ASSERT_EQ(pic.height, 890u);
  // The bar of the ends: the learnt runs' green along its middle row spans
  // their share of its 720 pixels.
  const std::size_t learntAt = run.out.find("\nlearnt: ") + 9;
  const double learnt = std::stod(run.out.substr(learntAt)), runs = std::stod(run.out.substr(6));
  std::size_t green = 0;
  for (std::size_t x = 0; x < pic.width; ++x) {
    const std::uint8_t* p = &pic.rgb[3 * (546 * pic.width + x)];
    green += p[0] == 0x2a && p[1] == 0x9d && p[2] == 0x3a;
  }
  // If 50 of the 200 runs learnt, the bar would have 720 * 50 / 200 = 180 green pixels; two either
  // way are allowed for rounding and blended edges.
  EXPECT_NEAR(static_cast<double>(green), 720 * learnt / runs, 2) << run.out;
  EXPECT_NE(text.find(">how the runs ended<"), std::string::npos);
  EXPECT_NE(text.find(">learnt: " + run.out.substr(learntAt, run.out.find(' ', learntAt) - learntAt) + " ("),
            std::string::npos);
  // Two minutes have runs, the rest of the grid is grey; the scale and the
  // bars add their colours.
  std::size_t grey = 0, bar = 0, vivid = 0;
  for (std::size_t i = 0; i + 2 < pic.rgb.size(); i += 3) {
    const int r = pic.rgb[i], g = pic.rgb[i + 1], b = pic.rgb[i + 2];
    grey += r == 0xd8 && g == 0xd8 && b == 0xd8;
    bar += r == 0x3b && g == 0x6f && b == 0xb0;
    // The spread between the strongest and weakest channel is 0 for any grey and above 100 for
    // strong colours: the bar's blue gives 0xb0 - 0x3b = 117. The channels are held as int so that
    // the differences are plain signed numbers.
    vivid += std::max({r, g, b}) - std::min({r, g, b}) > 100;
  }
  // A day has 1440 minutes and two of them have runs. The bound is half the area of 1400 cells of
  // 12 by 16 pixels, 134400 pixels.
  EXPECT_GT(grey, 1400u * 12 * 16 / 2);
  EXPECT_GT(bar, 20u);
  // More strongly coloured pixels than the two cells with runs could hold, 384, so other parts of
  // the picture must have colour as well.
  EXPECT_GT(vivid, 2u * 12 * 16);
}

TEST(SurveyTool, ProgressLineShowsOnATerminalAndIsErasedAtTheEnd) {
  // The test plays the terminal: it reads from this master side what the program writes to the
  // other side. O_NOCTTY keeps it from becoming the test's own controlling terminal.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  // The other side cannot be opened until grantpt and unlockpt have succeeded.
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  const std::string terminal = ptsname(master);
  // Far longer than any build takes to draw its first line, and stopped by
  // SIGTERM once the line is there (SIGINT may be ignored, as CI's
  // background jobs have it); standard error on the terminal only.
  const pid_t pid = Start({"--times", "12:00:00.00..12:59:59.99", "--passes", "1000", "--threads", "1"}, terminal, master);
  ASSERT_GT(pid, 0);
  std::string shown;
  char chunk[4096];
  int status = 0;
  bool signalled = false, ended = false;
  // Bounded by the clock, not by a count of polls: once the program has
  // closed the terminal a poll returns at once, and the program may take a
  // while yet to become reapable on a loaded machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(BehindEmulator() ? 8 : 2);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    // Asked before the terminal is read, so that when the program has ended the loop below still
    // collects its last words, which the final checks need. WNOHANG makes waitpid return 0 while
    // the program runs.
    ended = waitpid(pid, &status, WNOHANG) == pid;
    pollfd p{master, POLLIN, 0};
    while (poll(&p, 1, 20) > 0) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      // Once the program has closed its side, poll keeps reporting the descriptor as ready while
      // read gives an error or nothing; without this break the inner loop would not end.
      if (n <= 0) break;
      shown.append(chunk, static_cast<std::size_t>(n));
    }
    // Searches all the text so far, not the last chunk, because a read may split the line
    // anywhere. The flag keeps the signal to a single one.
    if (!ended && !signalled && shown.find(" left") != std::string::npos) {
      kill(pid, SIGTERM);
      signalled = true;
    }
  }
  if (!ended) {
    // SIGKILL cannot be caught or ignored, so the wait after it ends and no child outlives the
    // test.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  ASSERT_TRUE(signalled) << shown;
  ASSERT_TRUE(ended) << "still running at the deadline; so far: " << shown;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 143);
  EXPECT_NE(shown.find("xor-survey: "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" of 360k runs ("), std::string::npos) << shown;
  EXPECT_NE(shown.find("/s, "), std::string::npos) << shown;
  // Erased before the line that says where the survey stopped.
  const std::size_t last = shown.rfind("\r\033[K");
  // The erase sequence is four bytes, carriage return, ESC, [ and K, so the closing message must
  // start at last + 4 with nothing between; a progress line drawn after it would move last and
  // fail the check.
  ASSERT_NE(last, std::string::npos) << shown;
  EXPECT_EQ(shown.find("xor-survey: interrupted after ", last), last + 4) << shown;
}

TEST(SurveyTool, HelpStatesTheDefinitions) {
  const ToolRun help = Survey({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.out.rfind("Usage: xor-survey", 0), 0u);
  for (const char* text : {"forward pass on a copy", "multiple of 100 passes", "--threshold", "--shard K/N",
                           "--resume FILE", "xor-survey merge"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  // Walks the help line by line; end - at is a line's length without its line break, at most 80 so
  // that it fits a terminal of that width.
  for (std::size_t at = 0, end; at < help.out.size(); at = end + 1) {
    end = help.out.find('\n', at);
    EXPECT_LE(end - at, 80u) << help.out.substr(at, end - at);
  }
  EXPECT_EQ(Survey({"-h"}).out, help.out);
  const ToolRun version = Survey({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("xor-survey ", 0), 0u);
}

}  // namespace
