// xor-trainer: teaches the 2-3-3-1 network exclusive-or on the terminal until
// a key is pressed. Arguments are ignored.
#include "platform/platform.h"
#include "trainer/trainer.h"

using namespace xt;

namespace {
Trainer trainer;  // zero-filled static storage, as start-up requires
}

int main() {
  StartRun(trainer, FromClock{ReadClock}, OpenConsole);
  TerminalConsole console;
  RunTrainer(trainer, console, KeyWaiting);
  CloseConsole();
  return 0;
}
