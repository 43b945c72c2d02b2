// The clock: the local time of day to the hundredth, read once at start-up.
#include <ctime>
#include <sys/time.h>

#include "platform/platform.h"

namespace xt {

TimeOfDay ReadClock() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  return TimeOfDay{static_cast<std::uint8_t>(local.tm_hour), static_cast<std::uint8_t>(local.tm_min),
                   static_cast<std::uint8_t>(local.tm_sec), static_cast<std::uint8_t>(now.tv_usec / 10000)};
}

}  // namespace xt
