// The tools' way out on a terminating signal: their clean-up steps
// (removing temporary files, erasing the progress line), then the signal's
// own default action, so that the shell sees 128 + n as without them.
#pragma once

namespace xt {

// Adds a clean-up step run from the handler of every terminating signal
// (see TerminatingSignals), in the order added; it must be
// async-signal-safe. The first call installs the handlers; a signal ignored
// when the program started stays ignored. At most four steps.
void AtTerminatingSignal(void (*cleanup)());

}  // namespace xt
