// XOR_SURVEY_LANES: a lane count the lanes pass is built for, or the one
// that runs fastest on the processor.
#include "tools/common/lane-choice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "net/lanes/lanes.h"

namespace xt {

int SurveyLaneCount(const char* tool) {
  const char* text = std::getenv(LanesVariable);
  if (text == nullptr || *text == '\0') return BestLaneCount();
  for (const int n : {1, 2, 4, 8})
    if (std::strcmp(text, std::to_string(n).c_str()) == 0) return n;
  std::fprintf(stderr, "%s: invalid %s '%s': expected 1, 2, 4 or 8\n", tool, LanesVariable, text);
  return 0;
}

}  // namespace xt
