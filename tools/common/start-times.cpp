// Start times and their seeds; the seed's layout is the generator's own,
// taken from Seed itself so that the two cannot drift apart.
#include "tools/common/start-times.h"

#include <cstdio>

namespace xt {

// Splits the index from the smallest unit up: 6001 leaves 1 hundredth, then 60 seconds, which
// become 0 seconds and 1 minute, so 00:01:00.01.
TimeOfDay StartTimeAt(std::uint32_t index) {
  TimeOfDay t{};
  t.hundredths = static_cast<std::uint8_t>(index % 100);
  index /= 100;
  t.seconds = static_cast<std::uint8_t>(index % 60);
  index /= 60;
  t.minutes = static_cast<std::uint8_t>(index % 60);
  t.hours = static_cast<std::uint8_t>(index / 60);
  return t;
}

std::uint32_t StartTimeIndex(TimeOfDay t) {
  return ((std::uint32_t{t.hours} * 60 + t.minutes) * 60 + t.seconds) * 100 + t.hundredths;
}

std::uint32_t SeedOfStartTime(TimeOfDay time) {
  // Seed overwrites the generator's one state, so the caller's is put back afterwards.
  const std::uint32_t saved = GetRandomState();
  Seed(time);
  const std::uint32_t seed = GetRandomState();
  SetRandomState(saved);
  return seed;
}

bool StartTimeOfSeed(std::uint32_t seed, TimeOfDay& time) {
  TimeOfDay t{};
  // From the top byte down: seconds, hundredths, hours, minutes; 0x1E320C05 is 12:05:30.50.
  t.hours = static_cast<std::uint8_t>(seed >> 8 & 0xFF);
  t.minutes = static_cast<std::uint8_t>(seed & 0xFF);
  t.seconds = static_cast<std::uint8_t>(seed >> 24);
  t.hundredths = static_cast<std::uint8_t>(seed >> 16 & 0xFF);
  // A byte reaches 255, so many states match no time; time is then left unchanged.
  if (t.hours > 23 || t.minutes > 59 || t.seconds > 59 || t.hundredths > 99) return false;
  time = t;
  return true;
}

std::string FormatStartTime(TimeOfDay t) {
  // Even four fields of 255 fill just 15 characters and the terminator.
  char text[16];
  std::snprintf(text, sizeof text, "%02u:%02u:%02u.%02u", unsigned{t.hours}, unsigned{t.minutes},
                unsigned{t.seconds}, unsigned{t.hundredths});
  return text;
}

}  // namespace xt
