// The tools' files under the slips people make: standard output named as a
// file, an output that is one of the inputs, links, a second writer, a full
// disk, a resume without its options, a row edited by hand; and the trainer
// writing to a standard output that fails. Each case runs the real programs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/run_tool.h"

// Runs the survey, replay and trainer programs as child processes and checks their exit codes,
// standard error and the bytes of the files they leave. Most cases go through RunTool, whose setup
// can carry a hook that rearranges descriptors, limits or the session in the child; Start instead
// leaves a survey running in the background, so that a test can act while it writes. One
// uninterrupted small survey is computed on first use and shared, and sharded, merged and resumed
// results are compared with it. Across the cases exit code 2 stands for a refused request and 1
// for a write that failed or a search without a result.
extern char** environ;

namespace {

// A fresh directory per test, removed with what it holds.
struct Scratch {
  std::string dir;
  Scratch() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp overwrites the six X's in
    // place, so the pattern has to be a writable string.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/files-test-XXXXXX";
    dir = mkdtemp(pattern.data()) ? pattern : "";
  }
  // rm removes a symbolic link itself and not what it points to, so links made by a test cannot
  // lead the removal out of the directory. The result is ignored, so a failed removal does not
  // fail a test.
  ~Scratch() { RunTool("rm", {"-rf", dir}); }
  std::string operator/(const std::string& name) const { return dir + "/" + name; }
};

// A file that does not exist reads as an empty string, the same as an empty one. The loops that
// wait for a survey's first rows rely on this before the CSV has been created.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the whole content. The temporary stream is closed at the end of the statement, so the
// text is in the file before the next tool starts.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// lstat looks at the link itself, so a dangling link still counts as one, and a link that was
// replaced by a regular file does not.
bool IsLink(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Counts newline characters, so an unfinished last line is left out: "a\nb" gives 1. While a
// survey is writing, only its completed lines count.
std::size_t Lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// args is taken by value, so shared lists such as Small stay as they are; the additions go at the
// end.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Runs program with standard output on the file out (appended to when it
// exists, as ">>" does) instead of the capture; more, if given, runs in the
// child after that.
ToolRun RunToFile(const char* program, const std::vector<std::string>& args, const std::string& out,
                  const std::function<void()>& more = nullptr, const std::string* input = nullptr) {
  ToolSetup setup;
  setup.input = input;
  // The hook refers to out and more by reference, which holds because RunTool is called before
  // this function returns.
  setup.child = [&] {
    // There is no O_TRUNC, so existing content stays and new output lands behind it. The merge
    // test needs this to put standard output on a shard without emptying it first.
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // 125 is none of the exit codes the tests expect, so a failed redirection shows up as a wrong
    // code. _exit leaves the child without running the exit handlers of the test program.
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(125);
    close(fd);
    if (more) more();
  };
  return RunTool(program, args, setup);
}

// One error line, starting with the program's name.
void ExpectOneLine(const ToolRun& run, const char* program, const std::string& context) {
  // rfind with start position 0 can match only at the very beginning, so it returns 0 for the
  // right prefix and npos otherwise.
  EXPECT_EQ(run.err.rfind(std::string(program) + ": ", 0), 0u) << context << ": " << run.err;
  EXPECT_EQ(Lines(run.err), 1u) << context << ": " << run.err;
}

// 100 start times of 2000 passes with the threshold 0.3: some learn, most do not.
const std::vector<std::string> Small = {"--times", "10:00:00.00..10:00:00.99", "--passes", "2000", "--threshold", "0.3"};

// The CSV's bytes and the standard output of the same run, so that a resumed survey can be
// compared with both.
struct Reference {
  std::string csv, summary;
};
const Reference& SmallReference() {
  // The static is initialised by the first call in the process and later calls reuse it, so the
  // survey is computed once. Both texts are in strings before scratch removes the directory. The
  // lambda returns a value, which rules out ASSERT here, as that macro returns void.
  static const Reference r = [] {
    const Scratch scratch;
    const ToolRun run = RunTool(XOR_SURVEY, With(Small, {"--csv", scratch / "r.csv"}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return Reference{Read(scratch / "r.csv"), run.out};
  }();
  return r;
}

// The Small survey as n shards in scratch, shard-K.csv.
std::vector<std::string> SmallShards(const Scratch& scratch, int n) {
  std::vector<std::string> shards;
  // Shards are numbered from 1, as the option expects them: for n = 3 the options are 1/3, 2/3 and
  // 3/3, and shard k ends up at index k - 1.
  for (int k = 1; k <= n; ++k) {
    shards.push_back(scratch / ("shard-" + std::to_string(k) + ".csv"));
    const ToolRun run =
        RunTool(XOR_SURVEY, With(Small, {"--shard", std::to_string(k) + "/" + std::to_string(n), "--csv", shards.back()}));
    EXPECT_EQ(run.exitCode, 0) << run.err;
  }
  return shards;
}

std::size_t HeaderLines(const std::string& csv) { return Lines(csv.substr(0, csv.find("\nstart_time,") + 1)) + 1; }

TEST(Files, DashIsStandardOutputAndStandardOutputsOwnFileIsRefused) {
  const Scratch scratch;
  const std::string out = scratch / "so.txt", file = scratch / "file.csv", link = scratch / "so-link";
  ASSERT_EQ(symlink(out.c_str(), link.c_str()), 0);
  // What /dev/stdout is, made here: a tool that wrongly renamed onto the
  // name itself would replace this link, not the machine's /dev/stdout (the
  // tests may run as root).
  const std::string devStdout = scratch / "stdout";
  // /proc/self is resolved by the process that opens it, so inside the tool this link means the
  // tool's own standard output, whichever file that is.
  ASSERT_EQ(symlink("/proc/self/fd/1", devStdout.c_str()), 0);
  const std::vector<std::string> survey = {"--seeds", "0..2", "--passes", "100"};
  const std::vector<std::string> replay = {"--seed", "1", "--passes", "300"};
  // What each tool writes to an ordinary file is the measure for "-", which must give the same
  // bytes. Both tools write to the same path, so the survey's text has to be read before the
  // replay replaces it.
  ASSERT_EQ(RunTool(XOR_SURVEY, With(survey, {"--csv", file})).exitCode, 0);
  const std::string surveyCsv = Read(file);
  ASSERT_EQ(RunTool(XOR_REPLAY, With(replay, {"--quiet", "--csv", file})).exitCode, 0);
  const std::string replayCsv = Read(file);
  // A refused case must leave standard output's file empty, so the refusal has to come before any
  // output. In the plot and surface cases the file must begin with the XML declaration and hold
  // none of the usual text output, which would spoil the image.
  const struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    std::function<bool(const std::string&)> output;  // what standard output's file holds
  } cases[] = {
      {XOR_SURVEY, With(survey, {"--csv", devStdout}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_SURVEY, With(survey, {"--csv", link}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_REPLAY, With(replay, {"--csv", devStdout}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_REPLAY, With(replay, {"--plot", devStdout}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_SURVEY, With(survey, {"--csv", "-"}), 0, [&](const std::string& o) { return o == surveyCsv; }},
      {XOR_REPLAY, With(replay, {"--csv", "-"}), 0, [&](const std::string& o) { return o == replayCsv; }},
      {XOR_SURVEY, With(survey, {"--plot", "-"}), 0,
       [](const std::string& o) { return o.rfind("<?xml", 0) == 0 && o.find("runs: ") == std::string::npos; }},
      {XOR_REPLAY, With(replay, {"--plot", "-"}), 0,
       [](const std::string& o) { return o.rfind("<?xml", 0) == 0 && o.find("Fehler:") == std::string::npos; }},
      {XOR_REPLAY, With(replay, {"--surface", "-"}), 0,
       [](const std::string& o) { return o.rfind("<?xml", 0) == 0 && o.find("Fehler:") == std::string::npos; }},
      {XOR_REPLAY, With(replay, {"--surface", devStdout}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_SURVEY, With(survey, {"--csv", "-", "--plot", "-"}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_REPLAY, With(replay, {"--csv", "-", "--plot", "-"}), 2, [](const std::string& o) { return o.empty(); }},
      {XOR_SURVEY, {"--resume", "-"}, 2, [](const std::string& o) { return o.empty(); }},
  };
  for (const Case& c : cases) {
    std::string shown = c.program;
    for (const std::string& a : c.args) shown += " " + a;
    // RunToFile appends, so the output of the case before has to go. The link to this file dangles
    // only until RunToFile creates the file anew, which happens before the tool runs.
    unlink(out.c_str());
    const ToolRun run = RunToFile(c.program, c.args, out);
    EXPECT_EQ(run.exitCode, c.exitCode) << shown << ": " << run.err;
    EXPECT_TRUE(c.output(Read(out))) << shown << ": " << Read(out).substr(0, 300);
    // Comparing with a std::string compares the text and not the two pointers. The error line
    // begins with the bare program name, while c.program is what was used to start it.
    if (c.exitCode != 0) ExpectOneLine(run, c.program == std::string(XOR_SURVEY) ? "xor-survey" : "xor-replay", shown);
  }
}

TEST(Files, MergeReadsStandardInputAndNeverWritesOntoAnInput) {
  const Reference& r = SmallReference();
  const Scratch scratch;
  const std::vector<std::string> shards = SmallShards(scratch, 3);
  const std::string first = Read(shards[0]);
  // The shards are given as 3, 1, 2, with the first coming through standard input. The merged text
  // must still equal the unsharded survey, so the order of the arguments must not show in the
  // result.
  const ToolRun fromStdin = RunTool(XOR_SURVEY, {"merge", shards[2], "-", shards[1]}, &first);
  EXPECT_EQ(fromStdin.exitCode, 0) << fromStdin.err;
  EXPECT_EQ(fromStdin.out, r.csv);

  const std::string link = scratch / "link.csv";
  ASSERT_EQ(symlink(shards[0].c_str(), link.c_str()), 0);
  const std::vector<std::string> all = {shards[0], shards[0], shards[1], shards[2]};
  const std::vector<std::vector<std::string>> refused = {
      With({"merge", "--plot", shards[0]}, all),
      With({"merge", "--csv", shards[0]}, all),
      With({"merge", "--csv", link}, {shards[0], shards[1], shards[2]}),
      With({"merge", "--plot", link}, {shards[0], shards[1], shards[2]}),
      {"merge", "-", "-", shards[1]},
  };
  // Each refusal must leave the shard's bytes alone and the link a link, because an output opened
  // or renamed too early would destroy an input. Standard input is supplied throughout, so the
  // case naming "-" twice does not fail for want of it.
  for (const std::vector<std::string>& args : refused) {
    const ToolRun run = RunTool(XOR_SURVEY, args, &first);
    EXPECT_EQ(run.exitCode, 2) << args[1] << " " << args[2];
    ExpectOneLine(run, "xor-survey", args[1] + " " + args[2]);
    EXPECT_EQ(Read(shards[0]), first);
    EXPECT_TRUE(IsLink(link));
  }
  // merge shard-1 shard-2 shard-3 >> shard-1
  const ToolRun appended = RunToFile(XOR_SURVEY, {"merge", shards[0], shards[1], shards[2]}, shards[0]);
  EXPECT_EQ(appended.exitCode, 2) << appended.err;
  ExpectOneLine(appended, "xor-survey", "standard output onto an input");
  // Standard output was opened for appending, so anything merge had written would show here as
  // extra text behind the shard's own rows.
  EXPECT_EQ(Read(shards[0]), first);
}

TEST(Files, LinksAreFollowedDanglingOnesToo) {
  const Scratch scratch;
  const std::string target = scratch / "target.csv", link = scratch / "link.csv";
  ASSERT_EQ(symlink("target.csv", link.c_str()), 0);  // relative, and dangling
  // The link's relative target is resolved from the directory that holds the link and not from the
  // working directory, so the output has to appear as target.csv in scratch.
  const ToolRun replay = RunTool(XOR_REPLAY, {"--seed", "1", "--passes", "300", "--quiet", "--csv", link});
  EXPECT_EQ(replay.exitCode, 0) << replay.err;
  EXPECT_TRUE(IsLink(link)) << "the link was replaced";
  EXPECT_EQ(Read(target).rfind("iteration,target,error,rate\n", 0), 0u);

  // With the target gone the link dangles again, so there is no existing file whose identity the
  // tool could compare. It has to notice from the resolved names that both options mean one file.
  unlink(target.c_str());
  const ToolRun both = RunTool(XOR_SURVEY, {"--seeds", "0..2", "--passes", "100", "--csv", link, "--plot", target});
  EXPECT_EQ(both.exitCode, 2) << "one file named through its dangling link and by its name";
  ExpectOneLine(both, "xor-survey", "--csv link --plot target");
  // The refusal must come before either output is created, so the target is still absent.
  EXPECT_EQ(access(target.c_str(), F_OK), -1);

  const std::string shard = scratch / "shard.csv";
  ASSERT_EQ(RunTool(XOR_SURVEY, {"--seeds", "0..2", "--passes", "100", "--csv", shard}).exitCode, 0);
  // The target does not exist at this point either, so merge has to create it through the link,
  // just as the replay did above.
  const ToolRun merge = RunTool(XOR_SURVEY, {"merge", "--csv", link, shard});
  EXPECT_EQ(merge.exitCode, 0) << merge.err;
  EXPECT_TRUE(IsLink(link)) << "merge replaced the link";
  EXPECT_EQ(Read(target), Read(shard));
}

TEST(Files, WriteErrorsNameTheirCause) {
  const Scratch scratch;
  // Caps the files the child writes at 4096 bytes. By default crossing the cap raises SIGXFSZ,
  // which kills the process; with the signal ignored, the write fails with an error that the tool
  // can report. Both the limit and the ignored signal carry over into the program that is then
  // executed.
  const auto limited = [] {
    const rlimit small{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &small);
    signal(SIGXFSZ, SIG_IGN);
  };
  const struct Case {
    const char* program;
    std::vector<std::string> args;
    std::function<void()> child;
    const char* reason;
  } cases[] = {
      {XOR_SURVEY, {"--seeds", "0..2", "--passes", "100", "--csv", "/dev/full"}, nullptr, "No space left on device"},
      {XOR_REPLAY, {"--seed", "1", "--passes", "300", "--csv", "/dev/full"}, nullptr, "No space left on device"},
      // The header fits; a later block, written on whichever thread is
      // free, does not: the reason must be that write's, whatever the
      // thread, so the case is tried a few times.
      {XOR_SURVEY, {"--seeds", "0..2000", "--passes", "100", "--csv", scratch / "big.csv"}, limited,
       "File too large"},
  };
  // The four extra copies of the third case make seven runs in all, five of them against the size
  // limit.
  std::vector<Case> tries(std::begin(cases), std::end(cases));
  for (int i = 0; i < 4; ++i) tries.push_back(cases[2]);
  for (const Case& c : tries) {
    ToolSetup setup;
    setup.child = c.child;
    const ToolRun run = RunTool(c.program, c.args, setup);
    EXPECT_EQ(run.exitCode, 1) << c.args.back() << ": " << run.err;
    // The newline is part of the text searched for, so the system's reason has to end the line. An
    // error line without the reason, or with the reason of another failure, does not match.
    EXPECT_NE(run.err.find(std::string(": ") + c.reason + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1u) << run.err;
  }
}

TEST(Files, TrainerWithoutATerminalEndsAtTheFirstFailedWrite) {
  const struct Case {
    const char* name;
    std::function<void()> output;
    const char* reason;
  } cases[] = {
      {"a full disk", [] { dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO); }, "No space left on device"},
      {"standard output closed", [] { close(STDOUT_FILENO); }, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    // The deadline turns a trainer that ignores the failed write and keeps training into a
    // reported failure, where it would otherwise hold up the test run.
    ToolSetup setup;
    setup.deadlineSeconds = 30;
    setup.child = [&] {
      setsid();  // no controlling terminal: the console is standard output
      c.output();
    };
    const ToolRun run = RunTool(XOR_TRAINER, {}, setup);
    EXPECT_FALSE(run.timedOut) << c.name << ": still running";
    EXPECT_EQ(run.exitCode, 1) << c.name;
    // The whole of standard error is compared, so a second message or a repeated one fails as
    // well.
    EXPECT_EQ(run.err, std::string("xor-trainer: write error: ") + c.reason + "\n") << c.name;
  }
}

// Declared ahead of its definition because the next test already uses it.
pid_t Start(const std::vector<std::string>& args, const std::string& errorPath);

TEST(Files, ASecondWriterOfTheCsvIsRefusedAtOnce) {
  const Reference& r = SmallReference();
  const Scratch scratch;
  const std::string csv = scratch / "busy.csv";
  // Half of the finished text stands for an interrupted survey. The cut is made by size, so it may
  // fall in the middle of a row.
  Write(csv, r.csv.substr(0, r.csv.size() / 2));
  const std::string before = Read(csv);
  // The lock a running survey holds on its CSV.
  const int holder = open(csv.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // flock locks belong to the open file and not to the process, so the tool's own open of the CSV
  // conflicts with this one. Close-on-exec keeps the tool from inheriting the descriptor, because
  // a lock lasts until the last copy of its descriptor is closed.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  for (const std::vector<std::string>& args : {With(Small, {"--csv", csv}), std::vector<std::string>{"--resume", csv}}) {
    const ToolRun run = RunTool(XOR_SURVEY, args);
    // The last argument is the path and the one before it the option, so the message shows --csv
    // or --resume.
    EXPECT_EQ(run.exitCode, 2) << args[args.size() - 2];
    ExpectOneLine(run, "xor-survey", args[args.size() - 2]);
    EXPECT_NE(run.err.find("'" + csv + "' is locked"), std::string::npos) << run.err;
    // A fresh survey on this path would replace its content, so the lock has to be tested before
    // the file is cut or written.
    EXPECT_EQ(Read(csv), before);
  }
  // Closing the only descriptor releases the lock. The resume that follows then completes the half
  // file to the exact bytes of an uninterrupted survey.
  close(holder);
  const ToolRun resumed = RunTool(XOR_SURVEY, {"--resume", csv});
  EXPECT_EQ(resumed.exitCode, 0) << resumed.err;
  EXPECT_EQ(Read(csv), r.csv);

  // A real survey under way, and a second one started on its CSV.
  const std::string running = scratch / "running.csv";
  // Ten seconds in steps of a hundredth are 1000 start times. With 5000 passes each on two
  // threads, this is meant to be still running when the second survey starts.
  const pid_t first = Start({"--times", "11:00:00.00..11:00:09.99", "--passes", "5000", "--threads", "2", "--csv",
                             running},
                            scratch / "first.err");
  ASSERT_GT(first, 0);
  // Waits until the CSV has at least 14 complete lines, for at most 1200 times 25 ms, which is
  // about 30 seconds plus the reading.
  for (int i = 0; i < 1200 && Lines(Read(running)) < 14; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs. If it returns the process id, the survey
  // is over and already reaped, so there is no second writer to test and the remaining steps,
  // which signal and wait for it, must not run.
  if (waitpid(first, &status, WNOHANG) == first) GTEST_SKIP() << "the first survey ended before the second began";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--resume", running},
        std::vector<std::string>{"--times", "11:00:00.00..11:00:09.99", "--passes", "5000", "--csv", running}}) {
    const ToolRun second = RunTool(XOR_SURVEY, args);
    EXPECT_EQ(second.exitCode, 2) << second.err;
    EXPECT_NE(second.err.find("'" + running + "' is locked"), std::string::npos) << second.err;
  }
  EXPECT_GE(Lines(Read(running)), 14u) << "the second survey cut the first one's rows";
  kill(first, SIGTERM);
  ASSERT_EQ(waitpid(first, &status, 0), first);
  // 143 is 128 plus 15, the number of SIGTERM. WIFEXITED asks that the survey ended by its own
  // exit and was not killed outright; 0 is accepted because it may have finished just before the
  // signal.
  EXPECT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 143 || WEXITSTATUS(status) == 0));
}

TEST(Files, MergeRefusesAShardStillBeingWritten) {
  const Reference& r = SmallReference();
  const Scratch scratch;
  const std::vector<std::string> shards = SmallShards(scratch, 2);
  const std::string merged = scratch / "day.csv";
  const std::vector<std::string> args = {"merge", "--csv", merged, shards[0], shards[1]};
  // The lock its survey holds while it writes shard 2 (complete or not).
  const int holder = open(shards[1].c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // The shard itself is complete, so the lock is the one thing that can make merge refuse it. The
  // same arguments must succeed once the lock is gone.
  ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
  const ToolRun refused = RunTool(XOR_SURVEY, args);
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  ExpectOneLine(refused, "xor-survey", "a locked shard");
  EXPECT_NE(refused.err.find("'" + shards[1] + "' is locked"), std::string::npos) << refused.err;
  // The check for locks has to come before the output is created, or a refused merge would leave a
  // file that looks like a result.
  EXPECT_EQ(access(merged.c_str(), F_OK), -1) << "the refused merge wrote its output";
  close(holder);
  const ToolRun done = RunTool(XOR_SURVEY, args);
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(Read(merged), r.csv);
}

TEST(Files, ResumeTakesItsSettingsFromTheFile) {
  const Reference& r = SmallReference();
  const Scratch scratch;
  const std::string csv = scratch / "cut.csv";
  // Finds the first newline at or after the middle and keeps it with the seven characters behind
  // it, so the file ends in a broken row such as "10:00:0". Resume has to drop that piece and
  // compute the row again.
  const std::string cut = r.csv.substr(0, r.csv.find('\n', r.csv.size() / 2) + 8);
  Write(csv, cut);
  const ToolRun bare = RunTool(XOR_SURVEY, {"--resume", csv});
  EXPECT_EQ(bare.exitCode, 0) << bare.err;
  EXPECT_EQ(Read(csv), r.csv);
  // The summary must cover the whole survey, with the rows that were read back from the file as
  // well as those computed now.
  EXPECT_EQ(bare.out, r.summary);
  // The resume has completed the file, so it is cut again before the next attempt.
  Write(csv, cut);
  // Options that agree with the file are accepted beside --resume. 1/1 is the same as no sharding,
  // which is how the file was written.
  const ToolRun agreeing = RunTool(XOR_SURVEY, With(Small, {"--shard", "1/1", "--resume", csv}));
  EXPECT_EQ(agreeing.exitCode, 0) << agreeing.err;
  EXPECT_EQ(Read(csv), r.csv);
  // The second text is what the message must say, with both values in the tool's normal form and
  // not as typed. An end given as 10:01 covers its whole minute, up to 10:01:59.99, and the seed
  // 99 appears as 0x00000063.
  const struct {
    std::vector<std::string> given;
    const char* file;
  } mismatches[] = {
      {{"--passes", "300"}, "--passes 2000, not --passes 300"},
      {{"--threshold", "0.2"}, "--threshold 0.3, not --threshold 0.2"},
      {{"--times", "10:00-10:01"}, "--times 10:00:00.00..10:00:00.99, not --times 10:00:00.00..10:01:59.99"},
      {{"--seeds", "0..99"}, "--times 10:00:00.00..10:00:00.99, not --seeds 0x00000000..0x00000063"},
      {{"--shard", "1/2"}, "--shard 1/1, not --shard 1/2"},
  };
  for (const auto& m : mismatches) {
    Write(csv, cut);
    const ToolRun run = RunTool(XOR_SURVEY, With(m.given, {"--resume", csv}));
    EXPECT_EQ(run.exitCode, 2) << m.given[0];
    ExpectOneLine(run, "xor-survey", m.given[0]);
    EXPECT_NE(run.err.find("'" + csv + "' was written with " + m.file + " as given"), std::string::npos) << run.err;
    // The broken last row must still be there: settings are compared before the file is trimmed
    // for resuming.
    EXPECT_EQ(Read(csv), cut);
  }
}

// Starts xor-survey with standard output on /dev/null and standard error
// on errorPath; the process id, or -1.
pid_t Start(const std::vector<std::string>& args, const std::string& errorPath) {
  // The path and the argument array are taken from this object, so it has to stay alive until
  // posix_spawnp has returned.
  Command command(XOR_SURVEY, args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error goes to a file and not to a pipe, so the survey cannot block on a full pipe
  // while the test is busy elsewhere.
  posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, with 0 for success. After success the caller has
  // to collect the process with waitpid.
  const int failed = posix_spawnp(&pid, command.path(), &actions, nullptr, command.argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return failed ? -1 : pid;
}

TEST(Files, TheInterruptionHintWorksAsPrinted) {
  if (BehindEmulator()) GTEST_SKIP() << "the printed command runs the program by name, not behind the emulator";
  const Scratch scratch;
  // A name the shell must be given in quotes.
  const std::string csv = scratch / "an interrupted survey.csv", whole = scratch / "whole.csv",
                    errors = scratch / "err.txt";
  const std::vector<std::string> args = {"--times", "11:00:00.00..11:00:03.99", "--passes", "2500", "--threads", "2"};
  // An uninterrupted survey with the same settings gives the bytes that the interrupted and
  // resumed one must match in the end.
  ASSERT_EQ(RunTool(XOR_SURVEY, With(args, {"--csv", whole})).exitCode, 0);
  const pid_t pid = Start(With(args, {"--csv", csv}), errors);
  ASSERT_GT(pid, 0);
  // The signal should come after some rows are written but before the end. 400 start times leave
  // room for that, and the wait is bounded as in the test with the second writer.
  for (int i = 0; i < 1200 && Lines(Read(csv)) < 14; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 0) GTEST_SKIP() << "the survey ended before the signal came";
  ASSERT_EQ(WEXITSTATUS(status), 143);
  const std::string err = Read(errors);
  const std::size_t at = err.find("continue with ");
  ASSERT_NE(at, std::string::npos) << err;
  // "continue with " has 14 characters, so the command starts at at + 14 and runs to the end of
  // the line. With the phrase at 50 and the newline at 100, that is 36 characters from position
  // 64.
  const std::string command = err.substr(at + 14, err.find('\n', at) - at - 14);
  EXPECT_EQ(command.rfind("xor-survey --resume '", 0), 0u) << command;
  const std::string bin = std::string(XOR_SURVEY).substr(0, std::string(XOR_SURVEY).rfind('/'));
  // The hint names the program without a directory, so the directory of the tested program is put
  // first in PATH and found before an installed one. The shell then parses the printed quotes,
  // which is what keeps the spaces in the file name together.
  const ToolRun resumed = RunTool("sh", {"-c", "PATH='" + bin + "':\"$PATH\"; export PATH; " + command});
  EXPECT_EQ(resumed.exitCode, 0) << command << ": " << resumed.err;
  EXPECT_EQ(Read(csv), Read(whole));
}

TEST(Files, EveryRowIsCheckedAgainstItself) {
  const Reference& r = SmallReference();
  const std::size_t header = HeaderLines(r.csv);
  std::vector<std::string> rows;
  // The data starts behind the newline that precedes the first start time, so rows[0] is the first
  // line after the header.
  std::istringstream in(r.csv.substr(r.csv.find("\n10:00:00.00") + 1));
  for (std::string line; std::getline(in, line);) rows.push_back(line);
  ASSERT_EQ(rows.size(), 100u);
  const auto fields = [](const std::string& row) {
    std::vector<std::string> f;
    std::stringstream s(row);
    for (std::string field; std::getline(s, field, ',');) f.push_back(field);
    // getline gives no field for what follows a final comma: "a,b," would yield two fields. The
    // empty third one is added here, so that joining the fields restores the row exactly.
    if (!row.empty() && row.back() == ',') f.emplace_back();
    return f;
  };
  const auto join = [](const std::vector<std::string>& f) {
    std::string row;
    for (std::size_t i = 0; i < f.size(); ++i) row += (i ? "," : "") + f[i];
    return row;
  };
  // The number of rows serves as "not found yet". The loop keeps the first learnt row and the
  // first row that did not learn, and the assertions below make sure both exist before they are
  // used as indexes.
  std::size_t learnt = rows.size(), notLearnt = rows.size();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string l = fields(rows[i])[6];
    if (l == "1" && learnt == rows.size()) learnt = i;
    if (l == "0" && notLearnt == rows.size()) notLearnt = i;
  }
  ASSERT_LT(learnt, rows.size());
  ASSERT_LT(notLearnt, rows.size());
  // Each case replaces one field of one row.
  using Edit = std::string (*)(std::string);
  // The fields count from 0. As the cases use them, 2 and 3 are errors, 6 is the learnt flag, 7
  // the passes to learn and 8 the runtime error. The flag, the errors and the passes depend on
  // each other, so changing one alone makes the row contradict itself.
  const struct Case {
    const char* name;
    std::size_t row, field;
    Edit edit;
  } cases[] = {
      {"learnt with an error above the threshold and no passes", notLearnt, 6, [](std::string) { return std::string("1"); }},
      {"one digit of a learnt run's error", learnt, 3, [](std::string e) {
         // Index 2 is the first digit after "0.", so 0.1234 would become 0.9234. That is above the
         // threshold of 0.3, while the row still claims to have learnt.
         e[2] = '9';
         return e;
       }},
      {"not learnt with all four below", learnt, 6, [](std::string) { return std::string("0"); }},
      {"learnt without passes to learn", learnt, 7, [](std::string) { return std::string(); }},
      {"passes to learn not a multiple of 100", learnt, 7, [](std::string) { return std::string("150"); }},
      {"passes to learn beyond the passes", learnt, 7, [](std::string) { return std::string("2100"); }},
      {"an error of 9 decimals", notLearnt, 2, [](std::string e) { return e.substr(0, e.size() - 1); }},
      {"an error with a leading zero", notLearnt, 2, [](std::string e) { return std::string(1, '0').append(e); }},
      {"errors beside a runtime error", notLearnt, 8, [](std::string) { return std::string("5"); }},
  };
  const Scratch scratch;
  const std::string csv = scratch / "edited.csv";
  for (const Case& c : cases) {
    std::vector<std::string> f = fields(rows[c.row]);
    f[c.field] = c.edit(f[c.field]);
    std::string text = r.csv.substr(0, r.csv.find("\n10:00:00.00") + 1);
    for (std::size_t i = 0; i < rows.size(); ++i) text += (i == c.row ? join(f) : rows[i]) + "\n";
    const std::string at = std::string(1, ':').append(std::to_string(header + c.row + 1)).append(": bad row: ");
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--resume", csv},
                                                 std::vector<std::string>{"merge", csv}}) {
      // Written afresh for both commands, so that neither starts from what the other may have
      // left.
      Write(csv, text);
      const ToolRun run = RunTool(XOR_SURVEY, args);
      EXPECT_EQ(run.exitCode, 2) << c.name << " (" << args[0] << ")";
      EXPECT_NE(run.err.find("'" + csv + "'" + at), std::string::npos) << c.name << ": " << run.err;
      ExpectOneLine(run, "xor-survey", c.name);
      EXPECT_EQ(Read(csv), text) << c.name;
    }
  }
}

TEST(Files, ThreadsBeyondTheCoresRunAsAskedWithoutTheLibrarysWarning) {
  const Reference& r = SmallReference();
  const Scratch scratch;
  // Four times the cores, so more threads than the machine has. hardware_concurrency may return 0
  // when the number is unknown, hence the lower bound of 1, and 1024 is the most the option
  // accepts. Eight cores give 32 threads.
  const unsigned many = std::min(1024u, 4 * std::max(1u, std::thread::hardware_concurrency()));
  const ToolRun survey = RunTool(XOR_SURVEY, With(Small, {"--threads", std::to_string(many), "--csv", scratch / "t.csv"}));
  EXPECT_EQ(survey.exitCode, 0);
  // Standard error must be completely empty, so a warning from the threading library fails the
  // test, and so does one from the tool.
  EXPECT_EQ(survey.err, "");
  EXPECT_EQ(Read(scratch / "t.csv"), r.csv);
  const std::string line = "Fehler:0.5000000000\n";
  const ToolRun find =
      RunTool(XOR_REPLAY, {"--find-start", "-", "--between", "10:00-10:00:10", "--within", "100", "--threads", std::to_string(many)}, &line);
  // The search's exit code is not the point here, so only the library's name is looked for in what
  // it printed.
  EXPECT_EQ(find.err.find("TBB"), std::string::npos) << find.err;
  for (const char* program : {XOR_SURVEY, XOR_REPLAY}) {
    // 1025 is the first number beyond the range. The replay is given --find-start as well, so that
    // --threads belongs to a search.
    const std::vector<std::string> args = program == std::string(XOR_SURVEY)
                                              ? std::vector<std::string>{"--threads", "1025"}
                                              : std::vector<std::string>{"--find-start", "-", "--threads", "1025"};
    const ToolRun run = RunTool(program, args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find(": invalid --threads '1025': expected a number from 1 to 1024\n"), std::string::npos)
        << run.err;
  }
}

TEST(Files, TheDayMapSaysWhatItPlacesAndDefinesItsWords) {
  const Scratch scratch;
  const std::string svg = scratch / "seeds.svg";
  // The range includes both ends, so this is 5000 runs. 1200 of them have a place on the grid,
  // which leaves the 3800 that the text must mention.
  const ToolRun run = RunTool(XOR_SURVEY, {"--seeds", "0..4999", "--passes", "100", "--plot", svg});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const std::string text = Read(svg);
  // Seeds 0 to 4999 hold 1200 states that start times give (hours 0 to 19,
  // minutes 0 to 59, at 0.00 seconds).
  for (const char* words : {"the grid places 1200 of the 5000 runs; the other 3800 start from generator states",
                            "learnt (0.00%): all four errors below 0.1 after the last pass",
                            "runs that reached it: all four errors below 0.1 at a check", ">0%<", ">100%<"})
    EXPECT_NE(text.find(words), std::string::npos) << words;
}

TEST(Files, ALongSurveyWithoutCsvOnATerminalSaysNothingIsKept) {
  // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test program.
  // The other side can be opened only after grantpt and unlockpt.
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  // ptsname returns a buffer that a later call may overwrite, so the name is copied.
  const std::string terminal = ptsname(master);
  const Scratch scratch;
  for (const bool csv : {false, true}) {
    ToolSetup setup;
    setup.child = [&] {
      // Standard error becomes the terminal side of the pair, so the tool sees a real terminal
      // there. What it prints then arrives at master and not in run.err.
      const int fd = open(terminal.c_str(), O_RDWR | O_NOCTTY);
      if (fd < 0 || dup2(fd, STDERR_FILENO) < 0) _exit(125);
    };
    std::vector<std::string> args = {"--seeds", "0..5999", "--passes", "1"};
    if (csv) args = With(args, {"--csv", scratch / "kept.csv"});
    const ToolRun run = RunTool(XOR_SURVEY, args, setup);
    EXPECT_EQ(run.exitCode, 0);
    std::string shown;
    char chunk[4096];
    // The terminal holds the output until it is read, so it can be collected after the tool has
    // ended. The loop stops when nothing arrives for 100 ms, or when read reports an end or an
    // error, as it may once the other side is closed.
    for (pollfd p{master, POLLIN, 0}; poll(&p, 1, 100) > 0;) {
      const ssize_t n = read(master, chunk, sizeof chunk);
      if (n <= 0) break;
      shown.append(chunk, static_cast<std::size_t>(n));
    }
    // Both directions are checked: without --csv the notice must appear, and with --csv it must
    // not.
    EXPECT_EQ(shown.find("xor-survey: 6000 runs and no --csv: nothing is kept if this survey is interrupted") !=
                  std::string::npos,
              !csv)
        << shown;
    // A single pass must be written in the singular.
    EXPECT_NE(run.out.find(", 1 pass each, "), std::string::npos) << run.out;
  }
  close(master);
}

TEST(Files, OneGrammarForStartTimesInBothTools) {
  const Scratch scratch;
  const std::string a = scratch / "a.csv", b = scratch / "b.csv";
  ASSERT_EQ(RunTool(XOR_SURVEY, {"--times", "10:00:00.00..10:00:00.05", "--passes", "200", "--csv", a}).exitCode, 0);
  const ToolRun dash = RunTool(XOR_SURVEY, {"--times", "10:00-10:00:00.05", "--passes", "200", "--csv", b});
  EXPECT_EQ(dash.exitCode, 0) << dash.err;
  // The whole files are compared, header included, so both spellings of the range must be recorded
  // in the same form.
  EXPECT_EQ(Read(b), Read(a));
  // Past midnight: the runs in the order of the clock, and a header that resumes.
  const ToolRun wrap = RunTool(XOR_SURVEY, {"--times", "23:59:59.98-00:00:00.01", "--passes", "200", "--csv", a});
  EXPECT_EQ(wrap.exitCode, 0) << wrap.err;
  const std::string whole = Read(a);
  std::string starts;
  // Starts behind the newline before the first row, the one beginning with 23, and moves from line
  // to line. When no newline is left, find returns npos, and adding 1 wraps it to 0, which ends
  // the loop. A start time such as 23:59:59.98 has 11 characters.
  for (std::size_t at = whole.find("\n2") + 1; at != 0; at = whole.find('\n', at) + 1)
    if (at < whole.size()) starts += whole.substr(at, 11) + " ";
  EXPECT_EQ(starts, "23:59:59.98 23:59:59.99 00:00:00.00 00:00:00.01 ");
  // Keeps the two rows before midnight, so the resume has to carry on across it.
  Write(a, whole.substr(0, whole.find("\n00:00:00.00") + 1));
  EXPECT_EQ(RunTool(XOR_SURVEY, {"--resume", a}).exitCode, 0);
  EXPECT_EQ(Read(a), whole);
  const std::string line = "Fehler:0.5000000000\n";
  // Both separators and a window across midnight must be understood. Exit code 1 shows that the
  // search ran, where a window that cannot be parsed would be refused.
  for (const char* window : {"10:00..10:00:10", "10:00-10:00:10", "23:59:59-00:00:05"}) {
    const ToolRun find = RunTool(XOR_REPLAY, {"--find-start", "-", "--between", window, "--within", "100"}, &line);
    EXPECT_EQ(find.exitCode, 1) << window << ": " << find.err;  // searched, and nothing gives the line
  }
}

TEST(Files, TheSameFailureGivesTheSameExitCodeInBothTools) {
  // An output that cannot be opened and an invalid option are refused with 2. /dev/full opens
  // without trouble and fails only when written to, which is an error during the work and gives 1.
  const struct Case {
    std::vector<std::string> survey, replay;
    int exitCode;
  } cases[] = {
      {{"--csv", "/nonexistent-dir/x.csv"}, {"--seed", "1", "--csv", "/nonexistent-dir/x.csv"}, 2},
      {{"--plot", "/nonexistent-dir/x.svg"}, {"--seed", "1", "--plot", "/nonexistent-dir/x.svg"}, 2},
      {{"--seeds", "0..2", "--passes", "100", "--csv", "/dev/full"}, {"--seed", "1", "--csv", "/dev/full"}, 1},
      {{"--threads", "0"}, {"--find-start", "-", "--threads", "0"}, 2},
  };
  for (const Case& c : cases) {
    const ToolRun survey = RunTool(XOR_SURVEY, c.survey), replay = RunTool(XOR_REPLAY, c.replay);
    EXPECT_EQ(survey.exitCode, c.exitCode) << c.survey.back() << ": " << survey.err;
    EXPECT_EQ(replay.exitCode, c.exitCode) << c.replay.back() << ": " << replay.err;
  }
}

}  // namespace
