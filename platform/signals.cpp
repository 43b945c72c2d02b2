// The signals that end a process by default and that a program can catch:
// the ones after which the trainer and the tools put things back (the
// terminal, temporary files) before ending as the signal would have.
#include <csignal>
#include <initializer_list>

#include "platform/platform.h"

namespace xt {

sigset_t TerminatingSignals() {
  sigset_t set;
  sigemptyset(&set);
  // SIGSEGV, SIGBUS, SIGFPE and SIGILL are left out on purpose: they report
  // a fault at the faulting instruction, to a core dump or a sanitizer.
  for (const int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTRAP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM,
                          SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS})
    sigaddset(&set, signo);
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) sigaddset(&set, signo);
  return set;
}

bool IgnoredAtStart(int signo) {
  struct sigaction current{};
  return sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace xt
