// The consumer's entry: the probe on standard output.
#include "probe.h"

int main() {
  WriteProbe(stdout);
  return 0;
}
