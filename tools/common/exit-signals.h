// The tools' way out on a terminating signal: their clean-up steps
// (removing temporary files, erasing the progress line), then the signal's
// own default action, so that the shell sees 128 + n as without them; and,
// for a tool that ends its work in order instead, the signals that only ask
// it to stop.
#pragma once

#include <atomic>

namespace xt {

// A stop request, set from a signal handler and read by worker threads: a
// word, since not every target's atomic bool is always lock-free (riscv64
// with GCC 12 makes it a library call).
using StopFlag = std::atomic<int>;
static_assert(StopFlag::is_always_lock_free, "set from a signal handler");

// Adds a clean-up step run from the handler of every terminating signal
// (see TerminatingSignals), in the order added; it must be
// async-signal-safe. The first call installs the handlers; a signal ignored
// when the program started stays ignored. At most four steps.
void AtTerminatingSignal(void (*cleanup)());

// From the call on, SIGINT, SIGTERM and SIGHUP only note themselves: the
// flag returned turns true and StopSignal() names the signal, so that the
// tool finishes what it has under way, keeps what is done and exits with
// 128 + n itself. A signal ignored when the program started stays ignored;
// the other terminating signals keep their clean-up and default action.
const StopFlag& StopOnInterrupt();

// The signal that asked to stop; 0 while none has.
int StopSignal();

}  // namespace xt
