// The kinds of a run's end: the rule over the four errors, and their names.
#include "tools/survey/survey-ends.h"

#include <cmath>

namespace xt {

namespace {

constexpr std::uint8_t Targets[4] = {0, 1, 1, 0};

struct EndText {
  const char* code;
  const char* name;
};
constexpr EndText Texts[RunEndCount] = {
    {"learnt", "learnt"},
    {"right-00", "(0,0) right, the other three at 2/3"},
    {"right-01", "(0,1) right, the other three at 1/3"},
    {"right-10", "(1,0) right, the other three at 1/3"},
    {"right-11", "(1,1) right, the other three at 2/3"},
    {"right-00-01", "(0,0) and (0,1) right, the other two at 1/2"},
    {"right-00-10", "(0,0) and (1,0) right, the other two at 1/2"},
    {"right-01-11", "(0,1) and (1,1) right, the other two at 1/2"},
    {"right-10-11", "(1,0) and (1,1) right, the other two at 1/2"},
    {"other", "other: still moving, or stuck otherwise"},
};

// The two-right kinds by their right corners: one of each target.
RunEnd PairEnd(int a, int b) {
  if (a == 0) return b == 1 ? RunEnd::Right00And01 : RunEnd::Right00And10;
  return a == 1 ? RunEnd::Right01And11 : RunEnd::Right10And11;
}

}  // namespace

RunEnd EndOf(bool learnt, const double errors[4], double threshold) {
  if (learnt) return RunEnd::Learnt;
  int right[4], rights = 0, wrongTargets = 0;
  for (int k = 0; k < 4; ++k) {
    if (errors[k] < threshold) right[rights++] = k;
    else wrongTargets += Targets[k];
  }
  // The wrong corners share one output, the mean of their targets, so each
  // one's error is its distance from that mean.
  auto atMean = [&](double mean) {
    for (int k = 0; k < 4; ++k)
      if (!(errors[k] < threshold) && !(std::fabs(errors[k] - std::fabs(mean - Targets[k])) < threshold)) return false;
    return true;
  };
  if (rights == 1 && atMean(wrongTargets / 3.0)) return static_cast<RunEnd>(static_cast<int>(RunEnd::Right00) + right[0]);
  if (rights == 2 && Targets[right[0]] != Targets[right[1]] && atMean(0.5)) return PairEnd(right[0], right[1]);
  return RunEnd::Other;
}

const char* EndCode(RunEnd end) { return Texts[static_cast<std::size_t>(end)].code; }
const char* EndName(RunEnd end) { return Texts[static_cast<std::size_t>(end)].name; }

bool ParseEndCode(std::string_view text, RunEnd& end) {
  for (std::size_t k = 0; k < RunEndCount; ++k)
    if (text == Texts[k].code) {
      end = static_cast<RunEnd>(k);
      return true;
    }
  return false;
}

}  // namespace xt
