// console-probe: drives the terminal console through one case the trainer
// cannot be made to reach on demand, for the end-to-end tests.
//   console-probe fatal   "Fehler:" pending, then runtime error 205
//   console-probe fill    200 characters with no line end, then only key tests
#include <cstring>
#include <string_view>

#include "platform/platform.h"

using namespace xt;

int main(int argc, char** argv) {
  SetupArithmetic();
  OpenConsole();
  const std::string_view which = argc > 1 ? argv[1] : "";
  if (which == "fatal") {
    ConsoleWrite("Fehler:", 7);
    RunError(ErrorOverflow);
  }
  if (which == "fill") {
    char text[200];
    std::memset(text, 'a', sizeof text);
    ConsoleWrite(text, sizeof text);
    // Spins as the training loop does, which acts on signals at its key test.
    for (;;) KeyWaiting();
  }
  CloseConsole();
  return 2;
}
