// The one uniform random generator of the program: a 32-bit linear
// congruential state, seeded once from the time of day.
#include "numeric/numeric.h"

namespace xt {

namespace {
// One state per thread: the trainer runs on one thread, and tools that run
// many trainers side by side give each run a thread of its own.
thread_local std::uint32_t state = 0;
}

void Seed(TimeOfDay time) {
  const std::uint32_t low = static_cast<std::uint32_t>(time.hours) * 256u + time.minutes;
  const std::uint32_t high = static_cast<std::uint32_t>(time.seconds) * 256u + time.hundredths;
  state = (high << 16) | (low & 0xFFFF);
}

std::uint32_t GetRandomState() { return state; }
void SetRandomState(std::uint32_t s) { state = s; }

std::uint16_t Random(std::uint16_t n) {
  state = state * 134775813u + 1u;
  return static_cast<std::uint16_t>((static_cast<std::uint64_t>(state) * n) >> 32);
}

}  // namespace xt
