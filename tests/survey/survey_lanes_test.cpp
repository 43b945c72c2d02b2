// xor-survey on the lanes pass: the same CSV bytes for every lane count
// (XOR_SURVEY_LANES, 1 being one run at a time), one line and exit 2 for a
// count it does not build, and a stop request seen at once however long
// the runs, one at a time or in lanes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/plot/support.h"
#include "tests/support/run_tool.h"

namespace {

ToolRun SurveyWithLanes(const char* lanes, const std::vector<std::string>& args, int deadline = 120,
                        int stopAfterMs = 0) {
  ToolSetup setup;
  setup.deadlineSeconds = deadline;
  setup.child = [lanes, stopAfterMs] {
    if (lanes) setenv("XOR_SURVEY_LANES", lanes, 1);
    if (stopAfterMs > 0) {
      // A helper asks the program, once it runs, to stop.
      const pid_t program = getpid();
      if (fork() == 0) {
        usleep(static_cast<useconds_t>(stopAfterMs) * 1000);
        kill(program, SIGTERM);
        _exit(0);
      }
    }
  };
  return RunTool(XOR_SURVEY, args, setup);
}

TEST(SurveyLanes, EveryLaneCountGivesTheSameBytes) {
  // Runs that learn at different checks, and some that never do.
  const std::vector<std::string> args = {"--seeds",     "0..37", "--passes",  "2500",
                                         "--threshold", "0.3",   "--threads", "2"};
  const std::string one = TempPath("lanes-1.csv");
  std::vector<std::string> withCsv = args;
  withCsv.insert(withCsv.end(), {"--csv", one});
  const ToolRun single = SurveyWithLanes("1", withCsv);
  ASSERT_EQ(single.exitCode, 0) << single.err;
  for (const char* lanes : {"2", "4", "8", static_cast<const char*>(nullptr)}) {
    const std::string path = TempPath("lanes-" + std::string(lanes ? lanes : "default") + ".csv");
    std::vector<std::string> a = args;
    a.insert(a.end(), {"--csv", path});
    const ToolRun run = SurveyWithLanes(lanes, a);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, single.out) << (lanes ? lanes : "default");
    EXPECT_EQ(ReadText(path), ReadText(one)) << (lanes ? lanes : "default");
    std::remove(path.c_str());
  }
  std::remove(one.c_str());
}

TEST(SurveyLanes, ACountNotBuiltIsRefused) {
  for (const char* bad : {"3", "16", "0", "four", "4 "}) {
    const ToolRun run = SurveyWithLanes(bad, {"--seeds", "0..3", "--passes", "100"});
    EXPECT_EQ(run.exitCode, 2) << bad;
    EXPECT_EQ(run.out, "") << bad;
    EXPECT_NE(run.err.find("XOR_SURVEY_LANES"), std::string::npos) << bad;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << bad;
  }
}

// Runs of 10^8 passes take minutes; the request ends the program at once
// with 128 + SIGTERM, whatever the lane count.
TEST(SurveyLanes, AStopIsSeenWithinTheRuns) {
  for (const char* lanes : {"1", static_cast<const char*>(nullptr)}) {
    const ToolRun run = SurveyWithLanes(lanes, {"--seeds", "0..3", "--passes", "100000000", "--threads", "1"}, 30, 500);
    EXPECT_FALSE(run.timedOut) << (lanes ? lanes : "default");
    EXPECT_EQ(run.exitCode, 128 + SIGTERM) << (lanes ? lanes : "default") << run.err;
  }
}

}  // namespace
