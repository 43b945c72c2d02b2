// Entry of the network unit's tests: the arithmetic is set up as the
// program sets it before anything runs.
#include <gtest/gtest.h>

#include "numeric/numeric.h"

using namespace xt;

int main(int argc, char** argv) {
  SetupArithmetic();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
