// XOR_SURVEY_LANES: a lane count the lanes pass is built for, or the one
// that runs fastest on the processor.
#include "tools/common/lane-choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "net/lanes/lanes.h"

namespace xt {

int SurveyLaneCount(const char* tool) {
  const char* text = std::getenv(LanesVariable);
  if (text == nullptr || *text == '\0') return BestLaneCount();
  // 1: one run at a time, without the lanes pass; then the counts it is built for.
  std::vector<int> counts{1};
  counts.insert(counts.end(), std::begin(LaneCounts), std::end(LaneCounts));
  std::string expected;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (std::strcmp(text, std::to_string(counts[i]).c_str()) == 0) return counts[i];
    expected += (i == 0 ? "" : i + 1 == counts.size() ? " or " : ", ") + std::to_string(counts[i]);
  }
  std::fprintf(stderr, "%s: invalid %s '%s': expected %s\n", tool, LanesVariable, text, expected.c_str());
  return 0;
}

}  // namespace xt
