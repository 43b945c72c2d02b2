// The training loop: its first report lines against the exact model, where
// the reports fall around the counter's wrap, the decaying rate, the pass that
// always runs, and a runtime error's report after the pending lines.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "net/fast-pass.h"
#include "numeric/simd/arch.h"
#include "tests/support/reference.h"
#include "tests/support/trainer_model.h"
#include "tests/support/x87.h"
#include "tools/replay/replay.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {
// Collects the lines and the numbers of every report, and the pass each came in.
struct RecordingConsole {
  std::string line;
  std::vector<std::string> lines;
  std::vector<ReportRecord> records;
  std::vector<std::uint64_t> reportPasses;
  std::uint64_t passes = 0;  // passes completed, advanced by the key test

  void Write(const char* text, std::size_t length) { line.append(text, length); }
  void LineEnd() {
    lines.push_back(line);
    line.clear();
  }
  void Observe(const ReportRecord& r) {
    records.push_back(r);
    reportPasses.push_back(passes);
  }
};

// A zero-filled trainer started from a generator state, as after seeding.
std::unique_ptr<Trainer> StartedTrainer(std::uint32_t state) {
  auto t = std::make_unique<Trainer>();
  StartRun(*t, FromState{state});
  return t;
}

void RunPasses(Trainer& t, RecordingConsole& console, std::uint64_t passes) {
  RunTrainer(t, console, [&] { return ++console.passes >= passes; });
}

TEST(TrainingLoop, FirstLinesMatchTheExactModel) {
  constexpr int Lines = 40;
  for (const std::uint32_t state : {ModelSeed(10, 20, 30, 40), 0u, 0xDEADBEEFu}) {
    SCOPED_TRACE(testing::Message() << "state 0x" << std::hex << state);
    const auto model = ModelRun(state, Lines);
    auto t = StartedTrainer(state);
    RecordingConsole console;
    RunPasses(*t, console, 100 * Lines);
    ASSERT_EQ(console.lines.size(), static_cast<std::size_t>(Lines));
    for (std::size_t i = 0; i < Lines; ++i) {
      ASSERT_EQ(console.lines[i], model[i].text)
          << "line " << i << ": error " << Hex(ToX87(console.records[i].error)) << ", model " << Hex(model[i].error);
      EXPECT_EQ(ToX87(console.records[i].error), model[i].error) << "line " << i;
    }
  }
}

TEST(TrainingLoop, ReportsAroundTheCounterWrap) {
  auto t = StartedTrainer(ModelSeed(1, 2, 3, 4));
  t->iteration = 2147483500;
  RecordingConsole console;
  RunPasses(*t, console, 400);
  // Passes counted from 0: 2147483600 is 100 passes on, -2147483600 only 96 after it.
  const std::vector<std::uint64_t> passes{0, 100, 196, 296, 396};
  const std::vector<std::int32_t> iterations{2147483500, 2147483600, -2147483600, -2147483500, -2147483400};
  ASSERT_EQ(console.reportPasses, passes);
  for (std::size_t i = 0; i < iterations.size(); ++i) EXPECT_EQ(console.records[i].iteration, iterations[i]);
  EXPECT_EQ(t->iteration, -2147483396);
}

TEST(TrainingLoop, AKeyAlreadyWaitingStillRunsOnePass) {
  auto t = StartedTrainer(ModelSeed(10, 20, 30, 40));
  RecordingConsole console;
  RunTrainer(*t, console, [] { return true; });
  ASSERT_EQ(console.lines.size(), 1u);
  EXPECT_EQ(console.lines[0], ModelRun(ModelSeed(10, 20, 30, 40), 1)[0].text);
  EXPECT_EQ(t->iteration, 1);
  // The first training step got the stored real nearest to 0.99999.
  char text[32];
  std::snprintf(text, sizeof text, "%.16g", StoredDouble(t->rate));
  EXPECT_STREQ(text, "0.9999900000002526");
}

TEST(RateDecay, AfterOneHundredThousandDecays) {
  Real48 rate = IntToReal48(1);
  for (int i = 0; i < 100000; ++i) rate = DecayRate(rate);
  const long double value = ld::Widen(rate);
  EXPECT_EQ(value, ModelRate(100000)) << Hex(value) << " vs " << Hex(ModelRate(100000));
  char text[32];
  std::snprintf(text, sizeof text, "%.17Lg", value);
  EXPECT_STREQ(text, "0.36787760175684525");
}

// The factor is the extended value nearest to 0.99999, on either type.
TEST(RateDecay, IsTheExtendedValueNearestTo0_99999) {
  EXPECT_TRUE(SameBits(ToX87(RateDecay), RoundToExtended(mpq_class(99999, 100000)))) << Hex(ToX87(RateDecay));
  EXPECT_TRUE(SameBits(ToX87(RateDecay), 0.99999L));
}

TEST(RateDecay, FirstZeroAtDecay8872240) {
  SetupArithmetic();
  Real48 rate = IntToReal48(1);
  int decays = 0;
  while (StoredDouble(rate) != 0 && decays < 9000000) {
    rate = DecayRate(rate);
    ++decays;
  }
  EXPECT_EQ(decays, 8872240);
  EXPECT_EQ(StoredDouble(DecayRate(rate)), 0.0);
}

// A runtime error in a report pass's forward pass: the lines still buffered
// and the label go out first, then the trainer's report, and the exit code
// is the error number; on either pass, whose runs of steps each end the
// line their own way.
enum class Pass { Extended, Vector };
void PrintTo(Pass pass, std::ostream* os) { *os << (pass == Pass::Vector ? "the vector pass" : "the extended pass"); }
class ReplayConsoleDeathTest : public testing::TestWithParam<Pass> {};
INSTANTIATE_TEST_SUITE_P(Passes, ReplayConsoleDeathTest, testing::Values(Pass::Extended, Pass::Vector),
                         [](const testing::TestParamInfo<Pass>& p) {
                           return p.param == Pass::Vector ? "Vector" : "Extended";
                         });

TEST_P(ReplayConsoleDeathTest, RuntimeErrorReportFollowsPendingLines) {
  const bool vector = GetParam() == Pass::Vector;
  if (vector) {
    const bool was = FastPassInUse(), has = SetFastPass(true);
    SetFastPass(was);
#if XOR_TARGET(VECTOR_FORMS)
    if (!has) GTEST_SKIP() << "the processor lacks AVX2, FMA or BMI2: no vector pass to run";
#else
    if (!has) GTEST_SKIP() << "the vector pass is x86-64 code, not built here";
#endif
  }
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  std::fflush(stdout);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    dup2(pipeEnds[1], 1);
    SetFatalFlush(FlushReplayOutput);
    SetFastPass(vector);
    ReplayConsole console;
    console.Write("pending", 7);
    console.LineEnd();
    auto t = StartedTrainer(1);
    // The largest stored real as every output weight and the bias: the output
    // sum leaves the stored range.
    const Real48 largest{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}};
    for (std::uint32_t k = 1; k <= 3; ++k) t->net.outputs[1].weight[k] = largest;
    t->net.outputs[1].bias = largest;
    RunTrainer(*t, console, [] { return true; });
    _exit(0);
  }
  close(pipeEnds[1]);
  std::string output;
  char chunk[256];
  for (ssize_t n; (n = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 205);
  // "pending\nFehler:Runtime error 205 at XXXX:XXXX.\r\n", X an upper-case hex digit.
  const std::string prefix = "pending\nFehler:Runtime error 205 at ";
  ASSERT_EQ(output.size(), prefix.size() + 12) << output;
  EXPECT_EQ(output.substr(0, prefix.size()), prefix);
  const std::string location = output.substr(prefix.size(), 9);
  for (std::size_t i = 0; i < location.size(); ++i)
    EXPECT_TRUE(i == 4 ? location[i] == ':' : std::isxdigit(location[i]) && !std::islower(location[i])) << output;
  EXPECT_EQ(output.substr(prefix.size() + 9), ".\r\n");
}
}  // namespace
