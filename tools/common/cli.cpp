// The non-template half of the command-line reading: splitting an argument,
// the help lines and the value parsers.
#include "tools/common/cli.h"

#include <cstdio>

#include "tools/common/start-times.h"

namespace xt {

namespace {
// Letters are valued 10 to 15 whatever the base, and the last comparison then rejects those that
// do not belong: 'a' gives 10 in base 16 but -1 in base 10.
int Digit(char c, unsigned base) {
  int d = -1;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  return d < static_cast<int>(base) ? d : -1;
}

// Two decimal digits at text[at], at most max.
bool TwoDigits(std::string_view text, std::size_t at, unsigned max, std::uint8_t& value) {
  // Both characters are read without a length check, so the caller must have made sure that they
  // exist.
  const int high = Digit(text[at], 10);
  const int low = Digit(text[at + 1], 10);
  if (high < 0 || low < 0) return false;
  const unsigned v = static_cast<unsigned>(high * 10 + low);
  // Stored even when it exceeds max; ParseTimeBound therefore parses into a local time and copies
  // it out only on success.
  value = static_cast<std::uint8_t>(v);
  return v <= max;
}
}  // namespace

namespace {
// The length of the UTF-8 sequence of a printable character at text (one
// beyond ASCII), or 0 where the bytes are not one: a stray or overlong byte,
// a surrogate, a code point beyond U+10FFFF, a C1 control.
std::size_t PrintableSequence(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  // The lead byte gives the length; a continuation byte, 0x80 to 0xBF, cannot start a sequence and
  // yields 0.
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
  // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for two, three or four bytes. For
  // C3 9C, 0xC3 gives 3, and 3 << 6 | 0x1C is U+00DC.
  std::uint32_t code = lead & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    code = code << 6 | (c & 0x3Fu);
  }
  // The smallest code point that needs each length, indexed by length; anything smaller is
  // overlong, such as C0 80, which decodes to 0.
  constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code < 0xA0) return 0;
  return length;
}
}  // namespace

std::string Quoted(std::string_view text) {
  // Long enough for any option or file name people type; a longer argument
  // is cut, so that the error line stays one line.
  constexpr std::size_t Shown = 60;
  std::string out = "'";
  std::string_view rest = text;
  std::size_t shown = 0;
  // The limit counts characters of the argument, not bytes written, so neither an escape nor a
  // UTF-8 sequence is cut in the middle.
  while (!rest.empty() && shown < Shown) {
    const char c = rest[0];
    std::size_t take = 1;
    char escape[8];
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (c == '\n' || c == '\t' || c == '\r') {
      out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : "\\r";
    } else if (c >= 0x20 && c < 0x7F) {
      out += c;
    } else if ((take = PrintableSequence(rest)) > 0) {
      out.append(rest.substr(0, take));
    } else {
      // The failed test above left take at 0, and without this the same byte would be escaped
      // again instead of passed over.
      take = 1;
      // The inner cast keeps a negative char from being sign-extended, which would print 0xFF as
      // FFFFFFFF.
      std::snprintf(escape, sizeof escape, "\\x%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += escape;
    }
    rest.remove_prefix(take);
    ++shown;
  }
  out += "'";
  if (!rest.empty()) out += "...";
  return out;
}

std::string OptionLine(const char* name, const char* valueName, const char* help) {
  // Help texts wrap at word boundaries so that every line fits in 80 columns.
  constexpr std::size_t Indent = 24, Columns = 80;
  std::string text = std::string("  --") + name;
  if (valueName != nullptr) text += std::string(" ") + valueName;
  // A name part of 24 characters or more has no room for padding, so two spaces separate it from
  // the help.
  if (text.size() < Indent) text.resize(Indent, ' ');
  else text += "  ";
  std::size_t lineStart = 0;
  bool first = true;
  for (std::string_view words = help; !words.empty();) {
    const std::size_t space = words.find(' ');
    const std::string_view word = words.substr(0, space);
    words.remove_prefix(space == std::string_view::npos ? words.size() : space + 1);
    // Counts the line so far, a space and the next word. A word is never split, so one longer than
    // the room after the indent would still overrun.
    if (!first && text.size() - lineStart + 1 + word.size() > Columns) {
      text += "\n";
      lineStart = text.size();
      text.append(Indent, ' ');
    } else if (!first) {
      text += ' ';
    }
    text += word;
    first = false;
  }
  return text + "\n";
}

namespace cli_detail {
Shape SplitArgument(const char* arg, LongOption& out, std::string& message) {
  const std::string_view text = arg;
  if (text == "-h") {  // the one short option: every tool has --help
    out = LongOption{"help", false, nullptr};
    return Shape::Option;
  }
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
  // Points into arg without copying, so arg must outlive out. "--seed=7" gives the name "seed" and
  // the value "7", while "--seed=" has a value that is empty, which differs from having none.
  out.value = out.hasValue ? arg + equals + 1 : nullptr;
  return Shape::Option;
}
}  // namespace cli_detail

bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value) {
  unsigned base = 10;
  // Needs more than two characters, so a bare "0x" is read as decimal and fails at the 'x'.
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
    // Tests n * base + digit > max without overflowing; max must be no smaller than a digit, or
    // the subtraction wraps. With max 4294967295 and n at 429496729, a final 5 passes, but a 6
    // gives the bound 429496728 and is refused.
    if (n > (max - digit) / base) return false;
    n = n * base + digit;
  }
  value = n;
  return true;
}

bool ParseClock(std::string_view text, TimeOfDay& time) {
  // The length of 11 admits only the full form, so no field is ever filled in.
  return text.size() == 11 && ParseTimeBound(text, false, time);
}

bool ParseTimeBound(std::string_view text, bool last, TimeOfDay& time) {
  const std::size_t n = text.size();
  // The length is tested first, which makes the fixed positions here and in TwoDigits valid to
  // read.
  if ((n != 5 && n != 8 && n != 11) || text[2] != ':' || (n > 5 && text[5] != ':') || (n > 8 && text[8] != '.'))
    return false;
  // Fields left out take their lowest value, or their highest for the end of a range: as a last
  // bound 10:21 means 10:21:59.99, so the whole minute is included.
  TimeOfDay t{0, 0, static_cast<std::uint8_t>(last ? 59 : 0), static_cast<std::uint8_t>(last ? 99 : 0)};
  if (!TwoDigits(text, 0, 23, t.hours) || !TwoDigits(text, 3, 59, t.minutes) ||
      (n > 5 && !TwoDigits(text, 6, 59, t.seconds)) || (n > 8 && !TwoDigits(text, 9, 99, t.hundredths)))
    return false;
  time = t;
  return true;
}

bool ParseTimeRange(std::string_view text, std::uint32_t& from, std::uint32_t& to) {
  // ".." is looked for before "-", and width is the number of separator characters to skip. The
  // two ends are not compared, so from can come out greater than to.
  std::size_t split = text.find(".."), width = 2;
  if (split == std::string_view::npos) split = text.find('-'), width = 1;
  if (split == std::string_view::npos) return false;
  TimeOfDay first{}, last{};
  if (!ParseTimeBound(text.substr(0, split), false, first) || !ParseTimeBound(text.substr(split + width), true, last))
    return false;
  from = StartTimeIndex(first);
  to = StartTimeIndex(last);
  return true;
}

bool ParseFileName(const char* option, const char* value, const char*& target, std::string& error) {
  if (*value == '\0') {
    error = std::string("invalid --") + option + " '': expected a file name";
    return false;
  }
  // Keeps the caller's pointer, not a copy; on an empty name target is left as it was.
  target = value;
  return true;
}

}  // namespace xt
