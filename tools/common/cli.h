// The tools' command lines: a table of long options per tool (so a further
// option is one entry), the reading of "--name value" and "--name=value" in
// GNU style, the --help text built from the table, and the value parsers the
// tools share.
#pragma once

#include <bitset>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "numeric/numeric.h"

namespace xt {

// One long option of a tool whose settings are an Options record. apply
// stores the value (null for an option without one) or returns false with a
// message that names the option and the value.
template <class Options>
struct OptionEntry {
  const char* name;       // without the leading "--"
  const char* valueName;  // shown in --help; null when the option takes no value
  const char* help;
  bool (*apply)(Options& options, const char* value, std::string& error);
};

namespace cli_detail {
template <class Options>
bool ApplyHelp(Options& options, const char*, std::string&) {
  return options.help = true;
}
template <class Options>
bool ApplyVersion(Options& options, const char*, std::string&) {
  return options.version = true;
}
}  // namespace cli_detail

// The two entries every tool's table has, for an Options record with bool
// help and version.
template <class Options>
constexpr OptionEntry<Options> HelpOption{"help", nullptr, "show this help (also -h) and exit",
                                          cli_detail::ApplyHelp<Options>};
template <class Options>
constexpr OptionEntry<Options> VersionOption{"version", nullptr, "show the version and exit",
                                             cli_detail::ApplyVersion<Options>};

// An option's name as a template argument: "csv".
template <std::size_t N>
struct OptionName {
  char text[N];
  constexpr OptionName(const char (&name)[N]) {  // implicit: a literal is the argument
    for (std::size_t i = 0; i < N; ++i) text[i] = name[i];
  }
};

// A help text put together at compile time from literals and the constants
// it quotes, so the text cannot drift from them: HelpText<"at most ",
// DecimalText<Max>, ")">.text.
template <std::size_t N>
struct TextPiece {
  char text[N]{};
  constexpr TextPiece() = default;
  constexpr TextPiece(const char (&piece)[N]) {  // implicit: a literal is the argument
    for (std::size_t i = 0; i < N; ++i) text[i] = piece[i];
  }
};
namespace cli_detail {
constexpr std::size_t DecimalDigits(std::uint64_t n) { return n < 10 ? 1 : 1 + DecimalDigits(n / 10); }
template <std::uint64_t N>
constexpr TextPiece<DecimalDigits(N) + 1> Decimal() {
  TextPiece<DecimalDigits(N) + 1> out;
  std::uint64_t n = N;
  for (std::size_t i = DecimalDigits(N); i-- > 0; n /= 10) out.text[i] = static_cast<char>('0' + n % 10);
  return out;
}
template <TextPiece... Pieces>
constexpr auto Join() {
  TextPiece<(sizeof(Pieces.text) + ... + 0) - sizeof...(Pieces) + 1> out;
  std::size_t at = 0;
  auto append = [&](const auto& piece) {
    for (std::size_t i = 0; i + 1 < sizeof(piece.text); ++i) out.text[at++] = piece.text[i];
  };
  (append(Pieces), ...);
  return out;
}
}  // namespace cli_detail
template <std::uint64_t N>
inline constexpr auto DecimalText = cli_detail::Decimal<N>();
template <TextPiece... Pieces>
inline constexpr auto HelpText = cli_detail::Join<Pieces...>();

// The value of a file-name option (named without "--"): any but empty;
// stored in target, or false with the message.
bool ParseFileName(const char* option, const char* value, const char*& target, std::string& error);

namespace cli_detail {
template <class Member>
struct MemberOf;
template <class Record, class Field>
struct MemberOf<Field Record::*> {
  using type = Record;
};
template <OptionName Name, auto Path>
bool ApplyFileName(typename MemberOf<decltype(Path)>::type& options, const char* value, std::string& error) {
  return ParseFileName(Name.text, value, options.*Path, error);
}
}  // namespace cli_detail

// The entry of a file-name option whose value is stored in the member Path
// of the Options record: FileOption<"csv", &Options::csvPath>("FILE", "...").
template <OptionName Name, auto Path>
constexpr OptionEntry<typename cli_detail::MemberOf<decltype(Path)>::type> FileOption(const char* valueName,
                                                                                      const char* help) {
  return {Name.text, valueName, help, cli_detail::ApplyFileName<Name, Path>};
}

enum class ParseOutcome { Run, Help, Version, Error };

// A command-line argument as an error line shows it: in single quotes, with
// backslash, quote, control characters and bytes that are not printable
// UTF-8 escaped (\\, \', \n, \t, \r, \xHH), cut after 60 characters
// with "..." after the closing quote. A NUL inside text is shown as \x00.
std::string Quoted(std::string_view text);

// One entry of a --help text's option list: the option, its value, its
// help, wrapped to continuation lines so that each fits in 80 columns.
std::string OptionLine(const char* name, const char* valueName, const char* help);

namespace cli_detail {
// Splits "--name=value"; false with a message for what is not a long option.
struct LongOption {
  std::string_view name;
  bool hasValue;  // "=value" given
  const char* value;
};
enum class Shape { Option, EndOfOptions, Error };
Shape SplitArgument(const char* arg, LongOption& out, std::string& message);
}  // namespace cli_detail

// Reads argv[1..argc-1] into options; Options has bool help and version, set
// by their entries, and "-h" stands for "--help". On Error, message holds the one line to print after
// "program: ". --help and --version end the reading where they stand.
template <class Options>
ParseOutcome ParseArguments(int argc, const char* const* argv, std::span<const OptionEntry<Options>> table,
                            Options& options, std::string& message) {
  std::bitset<64> seen;
  assert(table.size() <= seen.size());
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    cli_detail::LongOption arg{};
    const auto shape = optionsEnded ? cli_detail::Shape::Error : cli_detail::SplitArgument(argv[i], arg, message);
    if (optionsEnded) message = "unexpected argument " + Quoted(argv[i]);
    if (shape == cli_detail::Shape::Error) return ParseOutcome::Error;
    if (shape == cli_detail::Shape::EndOfOptions) {
      optionsEnded = true;
      continue;
    }
    std::size_t index = 0;
    while (index < table.size() && arg.name != table[index].name) ++index;
    if (index == table.size()) {
      message = "unknown option " + Quoted(("--" + std::string(arg.name)).c_str());
      return ParseOutcome::Error;
    }
    const OptionEntry<Options>& option = table[index];
    const std::string display = std::string("'--") + option.name + "'";
    if (seen[index]) {
      message = "option " + display + " given more than once";
      return ParseOutcome::Error;
    }
    seen[index] = true;
    const char* value = nullptr;
    if (option.valueName == nullptr) {
      if (arg.hasValue) {
        message = "option " + display + " takes no value";
        return ParseOutcome::Error;
      }
    } else if (arg.hasValue) {
      value = arg.value;
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      message = "option " + display + " needs a value";
      return ParseOutcome::Error;
    }
    if (!option.apply(options, value, message)) return ParseOutcome::Error;
    if (options.help) return ParseOutcome::Help;
    if (options.version) return ParseOutcome::Version;
  }
  return ParseOutcome::Run;
}

// The option lines of a tool's --help, from its table.
template <class Options>
std::string OptionLines(std::span<const OptionEntry<Options>> table) {
  std::string text;
  for (const auto& entry : table) text += OptionLine(entry.name, entry.valueName, entry.help);
  return text;
}

// Value parsers.
// An unsigned number up to max, decimal or 0x hexadecimal.
bool ParseUnsigned(std::string_view text, std::uint64_t max, std::uint64_t& value);
// HH:MM:SS.CC, two digits each, within 23:59:59.99.
bool ParseClock(std::string_view text, TimeOfDay& time);
// HH:MM, HH:MM:SS or HH:MM:SS.CC as one end of a span of start times: the
// fields left out are the first of their range, or the last when last is set
// (10:30 ends at 10:30:59.99).
bool ParseTimeBound(std::string_view text, bool last, TimeOfDay& time);
// A span of start times, the one form of every tool: FIRST..LAST or
// FIRST-LAST, each end as ParseTimeBound takes it (FIRST from the first of
// the fields left out, LAST to the last); from and to are start-time
// indices, both included, and to below from runs past midnight.
bool ParseTimeRange(std::string_view text, std::uint32_t& from, std::uint32_t& to);
// The text that names that form in an error line.
inline constexpr char TimeRangeForm[] =
    "FIRST..LAST or FIRST-LAST, each HH:MM, HH:MM:SS or HH:MM:SS.CC (past midnight when LAST is earlier)";

}  // namespace xt
