// A short fixed run of the network unit whose printed results show whether
// two builds of the unit compute alike.
#pragma once

#include <cstdio>

void WriteProbe(std::FILE* out);
