// The start times of a day and the generator states they seed: the order in
// which the tools that search or survey runs walk them, and their text form.
#pragma once

#include <cstdint>
#include <string>

#include "numeric/numeric.h"

namespace xt {

// 00:00:00.00 to 23:59:59.99, a hundredth of a second apart.
inline constexpr std::uint32_t StartTimesPerDay = 24u * 60 * 60 * 100;

// The index-th start time of the day (0 is 00:00:00.00); index below StartTimesPerDay.
TimeOfDay StartTimeAt(std::uint32_t index);
// The inverse of StartTimeAt.
std::uint32_t StartTimeIndex(TimeOfDay time);
// The generator state right after seeding at time, as Seed sets it.
std::uint32_t SeedOfStartTime(TimeOfDay time);
// The start time whose seed is seed; false when no start time gives it.
bool StartTimeOfSeed(std::uint32_t seed, TimeOfDay& time);
// HH:MM:SS.CC, as --clock takes it.
std::string FormatStartTime(TimeOfDay time);

}  // namespace xt
