// How many of its seeded random cases a sweep runs. XOR_TEST_SCALE in the
// environment is a fraction in (0, 1]: the cross presets set it, since under
// an emulator a test runs some 20 times slower than natively. Unset, or not
// such a number, it is 1: the whole workload, so a typo never thins a sweep.
// Only random cases scale, and runs whose length only has to outlast a
// progress line's first draw: edge tables, fixtures and transcripts always
// run whole, and every test still runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>

// count times the scale, rounded, and at least 1.
inline int Scaled(int count) {
  static const double scale = [] {
    const char* text = std::getenv("XOR_TEST_SCALE");
    if (text == nullptr) return 1.0;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text && *end == '\0' && value > 0 && value <= 1 ? value : 1.0;
  }();
  return std::max(1, static_cast<int>(std::lround(count * scale)));
}
