// The non-template half of the command-line reading: splitting an argument,
// the help lines and the value parsers.
#include "tools/common/cli.h"

namespace xt {

namespace {
int Digit(char c, unsigned base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < static_cast<int>(base) ? d : -1;
}

// Two decimal digits at text[at], at most max.
bool TwoDigits(std::string_view text, std::size_t at, unsigned max, std::uint8_t& value) {
  const int high = Digit(text[at], 10);
  const int low = Digit(text[at + 1], 10);
  if (high < 0 || low < 0) return false;
  const unsigned v = static_cast<unsigned>(high * 10 + low);
  value = static_cast<std::uint8_t>(v);
  return v <= max;
}
}  // namespace

std::string Quoted(const char* text) { return std::string("'") + text + "'"; }

std::string OptionLine(const char* name, const char* valueName, const char* help) {
  std::string left = std::string("  --") + name;
  if (valueName != nullptr) left += std::string(" ") + valueName;
  if (left.size() < 24) left.resize(24, ' ');
  else left += "  ";
  return left + help + "\n";
}

namespace cli_detail {
Shape SplitArgument(const char* arg, LongOption& out, std::string& message) {
  const std::string_view text = arg;
  if (text.size() < 2 || text[0] != '-') {
    message = "unexpected argument " + Quoted(arg);
    return Shape::Error;
  }
  if (text == "--") return Shape::EndOfOptions;
  if (text[1] != '-') {
    message = "unknown option " + Quoted(arg);
    return Shape::Error;
  }
  const std::size_t equals = text.find('=');
  out.hasValue = equals != std::string_view::npos;
  out.name = text.substr(2, out.hasValue ? equals - 2 : text.npos);
  out.value = out.hasValue ? arg + equals + 1 : nullptr;
  return Shape::Option;
}
}  // namespace cli_detail

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  std::uint64_t n = 0;
  for (const char c : text) {
    const int d = Digit(c, base);
    if (d < 0) return false;
    const auto digit = static_cast<std::uint64_t>(d);
    if (n > (max - digit) / base) return false;
    n = n * base + digit;
  }
  value = n;
  return true;
}

bool ParseClock(std::string_view text, TimeOfDay& time) {
  if (text.size() != 11 || text[2] != ':' || text[5] != ':' || text[8] != '.') return false;
  TimeOfDay t{};
  if (!TwoDigits(text, 0, 23, t.hours) || !TwoDigits(text, 3, 59, t.minutes) ||
      !TwoDigits(text, 6, 59, t.seconds) || !TwoDigits(text, 9, 99, t.hundredths))
    return false;
  time = t;
  return true;
}

bool ParseFileName(const char* option, const char* value, const char*& target, std::string& error) {
  if (*value == '\0') {
    error = std::string("invalid --") + option + " '': expected a file name";
    return false;
  }
  target = value;
  return true;
}

}  // namespace xt
