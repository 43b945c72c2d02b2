// The seeding and the state of the program's one uniform random generator,
// a 32-bit linear congruential state seeded once from the time of day (the
// draw, Random, is inline in numeric.h).
#include "numeric/numeric.h"

namespace xt {

using random_detail::state;

void Seed(TimeOfDay time) {
  const std::uint32_t low = static_cast<std::uint32_t>(time.hours) * 256u + time.minutes;
  const std::uint32_t high = static_cast<std::uint32_t>(time.seconds) * 256u + time.hundredths;
  state = (high << 16) | (low & 0xFFFF);
}

std::uint32_t GetRandomState() { return state; }
void SetRandomState(std::uint32_t s) { state = s; }

}  // namespace xt
