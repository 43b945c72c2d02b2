// Placeholder console on standard output until the terminal layer lands.
#include <cstdio>
#include <ctime>
#include <sys/time.h>

#include "platform/platform.h"

// Console output goes through stdio's buffer, which each line end and the close flush; no terminal
// mode or signal is touched, and the clock is read afresh on each call.
TimeOfDay ReadClock() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  std::tm local{};
  localtime_r(&tv.tv_sec, &local);
  // Microseconds run from 0 to 999999, so the division truncates to hundredths 0 to 99: 254321
  // gives 25.
  return TimeOfDay{static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
                   static_cast<std::uint8_t>(local.tm_sec), static_cast<std::uint8_t>(tv.tv_usec / 10000)};
}
void OpenConsole() {}
void ConsoleWrite(const char* text, std::size_t length) { std::fwrite(text, 1, length, stdout); }
void ConsoleLineEnd() { std::fputs("\r\n", stdout); std::fflush(stdout); }
// A loop that waits for a key to stop it will not end through this.
bool KeyWaiting() { return false; }
void CloseConsole() { std::fflush(stdout); }
