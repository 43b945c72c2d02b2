// The handlers of the tools' terminating signals and of the signals that
// ask a tool to stop.
#include "tools/common/exit-signals.h"

#include <cerrno>
#include <csignal>

#include "platform/platform.h"

namespace xt {

namespace {
constexpr int MaxSteps = 4;
void (*steps[MaxSteps])() = {};
volatile std::sig_atomic_t stepCount = 0;

constexpr int StopSignals[] = {SIGINT, SIGTERM, SIGHUP};
volatile std::sig_atomic_t stopsCaught = 0;  // StopOnInterrupt has been called
volatile std::sig_atomic_t stopSignal = 0;
StopFlag stopRequested{0};

bool IsStopSignal(int signo) {
  for (const int s : StopSignals)
    if (s == signo) return true;
  return false;
}

void OnTerminatingSignal(int signo) {
  const int savedErrno = errno;
  for (int i = 0; i < stepCount; ++i) steps[i]();
  // The default action, taken at once: unblocked, it is delivered before raise returns.
  signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  raise(signo);
  errno = savedErrno;
}

void OnStopSignal(int signo) {
  stopSignal = signo;
  stopRequested.store(1);
}

void InstallHandlers() {
  const sigset_t set = TerminatingSignals();
  struct sigaction action{};
  action.sa_handler = OnTerminatingSignal;
  action.sa_flags = SA_RESTART;
  action.sa_mask = set;  // one clean-up at a time
  for (int signo = 1; signo < NSIG; ++signo)
    if (sigismember(&set, signo) == 1 && !IgnoredAtStart(signo) && !(stopsCaught && IsStopSignal(signo)))
      sigaction(signo, &action, nullptr);
}
}  // namespace

void AtTerminatingSignal(void (*cleanup)()) {
  if (stepCount == MaxSteps) return;
  // Held off while the list grows, so a handler never sees a half-added step.
  const sigset_t set = TerminatingSignals();
  sigset_t old;
  sigprocmask(SIG_BLOCK, &set, &old);
  if (stepCount == 0) InstallHandlers();
  steps[stepCount] = cleanup;
  stepCount = stepCount + 1;
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

const StopFlag& StopOnInterrupt() {
  if (!stopsCaught) {
    stopsCaught = 1;
    struct sigaction action{};
    action.sa_handler = OnStopSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    // Ignored at start is still ignored now, whether or not the terminating
    // handlers came first: they leave such a signal alone.
    for (const int signo : StopSignals)
      if (!IgnoredAtStart(signo)) sigaction(signo, &action, nullptr);
  }
  return stopRequested;
}

int StopSignal() { return static_cast<int>(stopSignal); }

}  // namespace xt
