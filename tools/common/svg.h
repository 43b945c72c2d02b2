// The few SVG elements the tools' pictures share: escaped text, a line, a
// label in the picture's font.
#pragma once

#include <cstdio>

namespace xt::svg {

void WriteEscaped(std::FILE* out, const char* text);
void Line(std::FILE* out, double x1, double y1, double x2, double y2, const char* color, double width);
// A label in the axis font; anchor is start, middle or end.
void Label(std::FILE* out, double x, double y, const char* anchor, const char* text);

}  // namespace xt::svg
