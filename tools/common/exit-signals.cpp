// The handler of the tools' terminating signals.
#include "tools/common/exit-signals.h"

#include <cerrno>
#include <csignal>

#include "platform/platform.h"

namespace xt {

namespace {
constexpr int MaxSteps = 4;
void (*steps[MaxSteps])() = {};
volatile std::sig_atomic_t stepCount = 0;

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

void InstallHandlers() {
  const sigset_t set = TerminatingSignals();
  struct sigaction action{};
  action.sa_handler = OnTerminatingSignal;
  action.sa_flags = SA_RESTART;
  action.sa_mask = set;  // one clean-up at a time
  for (int signo = 1; signo < NSIG; ++signo)
    if (sigismember(&set, signo) == 1 && !IgnoredAtStart(signo)) sigaction(signo, &action, nullptr);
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

}  // namespace xt
