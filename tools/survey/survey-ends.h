// How a survey's run ended, named from its row alone: learnt, or which
// corners are still wrong and how. The runs that do not learn settle into
// a few kinds: one corner right and the other three sharing one output
// (the mean of their targets, 1/3 or 2/3), or two corners right and the
// other two, one of each target, at 1/2. Since the kind is a function of
// the row's numbers, merge and --resume find it for files written before
// the CSV had its column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace xt {

enum class RunEnd : std::uint8_t {
  Learnt,
  Right00,  // (0,0) right, the other three at 2/3
  Right01,  // (0,1) right, the other three at 1/3
  Right10,
  Right11,
  Right00And01,  // these two right, the other two at 1/2
  Right00And10,
  Right01And11,
  Right10And11,
  Other,  // none of these: still moving, or stuck otherwise
};
inline constexpr std::size_t RunEndCount = 10;

// The kind of a row: learnt as its column says, else from its four errors
// (as the row writes them, for the inputs (0,0) (0,1) (1,0) (1,1)) against
// the threshold: a corner is right below it, and a wrong one is at an
// output when its error is within the threshold of that output's error.
RunEnd EndOf(bool learnt, const double errors[4], double threshold);

// Its CSV text ("learnt", "right-00", "right-00-01", "other"), and back.
const char* EndCode(RunEnd end);
bool ParseEndCode(std::string_view text, RunEnd& end);
// Its name in the summary and the picture: "(0,0) right, the other three at 2/3".
const char* EndName(RunEnd end);

}  // namespace xt
