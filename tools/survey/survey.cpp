// A survey's runs and its CSV: the run loop around the trainer's own pass,
// the runtime error caught per run, the header and rows in both directions,
// and the tally with its summary.
#include "tools/survey/survey.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "net/task.h"
#include "version.h"

namespace xt {

namespace {

// The trainer's pass writes its report line; a survey shows none.
struct SilentConsole {
  // Both calls are empty, but TrainingPass is handed a console and calls it for its report, so the
  // type has to offer them.
  void Write(const char*, std::size_t) {}
  void LineEnd() {}
};

// Carries no data: SurveyRun already knows the pass from its own counter, so the type alone tells
// GuardRuntimeErrors what happened.
struct RunFault {};
// Set only while GuardRuntimeErrors runs work on this thread. Being thread_local, it keeps an
// error on another thread from throwing where nothing would catch it.
thread_local bool guarded = false;
void ThrowRunFault() {
  if (guarded) throw RunFault{};
}

// Always "0x" and eight upper-case digits, 10 characters and the closing zero in a buffer of 16.
// Headers and rows are compared as exact text when read back, so width and case are part of the
// CSV format.
std::string Seed8(std::uint32_t seed) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", seed);
  return text;
}

// The header's notes on the columns, after its first two lines; then, in
// format 2, the end column's note; last, the columns' names.
constexpr char ColumnNotes[] =
    "# start_time: the run's start time (empty for a generator state no start time gives); seed: the generator\n"
    "#   state right after seeding\n"
    "# error_00,error_01,error_10,error_11: |output - target| after the last pass for the inputs (0,0) (0,1)\n"
    "#   (1,0) (1,1), each from a forward pass on a copy of the record, with 10 decimals as a report line\n"
    "# learnt: 1 when all four errors are below the threshold after the last pass, else 0\n"
    "# passes_to_learn: the first multiple of 100 passes after which all four were below the threshold\n"
    "#   (checked on a copy every 100 passes); empty when never\n"
    "# runtime_error: the pass in which a runtime error ended the run (replay it with xor-replay); empty\n"
    "#   when none, and then the errors are empty\n";
// The nine columns of format 1; SurveyHeader appends ",end" for format 2. SurveyRow writes its
// fields in this order and ParseSurveyRow reads them by position, so the three must change
// together.
constexpr char Columns[] = "start_time,seed,error_00,error_01,error_10,error_11,learnt,passes_to_learn,runtime_error";
constexpr char EndNote[] =
    "# end: how the run ended, from the four errors as written and the threshold: learnt; right-AB: only\n"
    "#   (A,B) below the threshold and the other three each within it of one shared output (1/3 or 2/3);\n"
    "#   right-AB-CD: only (A,B) and (C,D) below it and the other two within it of 1/2; other: none of these;\n"
    "#   empty after a runtime error\n";

// The row's kind from its errors as it writes them.
RunEnd EndOfRun(const RunOutcome& o, double threshold) {
  double errors[4];
  char number[ReportNumberMax + 1];
  for (int k = 0; k < 4; ++k) {
    // FormatError gives the length it wrote and no closing zero is relied on; strtod needs one,
    // hence the extra character in the buffer.
    number[FormatError(o.errors[k], number)] = '\0';
    errors[k] = std::strtod(number, nullptr);
  }
  return EndOf(o.learnt, errors, threshold);
}

// Empty fields are kept, since their position carries the meaning: "a,,b" gives three fields, a
// trailing comma gives a last empty one, and an empty row gives one empty field.
std::vector<std::string> Fields(const std::string& row) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    const std::size_t comma = row.find(',', at);
    fields.push_back(row.substr(at, comma == row.npos ? row.npos : comma - at));
    if (comma == row.npos) return fields;
    at = comma + 1;
  }
}

// Plain digits only, so signs, blanks and a "0x" prefix are refused before ParseUnsigned sees
// them. Nineteen digits are at most 10^19 - 1, which is below 2^64, so the value cannot overflow.
bool ParseDecimal(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 19) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return ParseUnsigned(text, ~std::uint64_t{0}, value);
}

// An empty text is no number: it returns false, though the loop finds nothing wrong with it.
bool AllDigits(std::string_view text) {
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return !text.empty();
}

// A report number: below 10^36 digits (no leading zero), a point and ten
// decimals; from 10^36 on a blank, a digit, a point, 17 digits, E+ and four.
bool IsErrorText(const std::string& text) {
  // The long form has a fixed length: blank, digit, point, 17 digits, "E+" and 4 digits make 1 + 1
  // + 1 + 17 + 2 + 4 = 26 characters.
  if (text.size() == 26 && text[0] == ' ')
    return AllDigits(text.substr(1, 1)) && text[2] == '.' && AllDigits(text.substr(3, 17)) &&
           text.compare(20, 2, "E+") == 0 && AllDigits(text.substr(22));
  const std::size_t point = text.find('.');
  // The point and ten decimals make the 11 characters from point to the end. A leading zero is
  // allowed only as the sole digit before the point: "0.0123456789" passes, "00.0123456789" does
  // not.
  if (point == 0 || point == text.npos || text.size() - point != 11 || (point > 1 && text[0] == '0')) return false;
  return AllDigits(text.substr(0, point)) && AllDigits(text.substr(point + 1));
}

// How far a report number may lie from the error it shows: half a unit of
// its tenth decimal, and a margin for the 18 digits it was rounded from.
constexpr long double ErrorTextSlack = 1e-10L;

}  // namespace

std::string ThresholdText(double t) {
  char text[32];
  // Without a format or precision, to_chars writes the shortest text that from_chars turns back
  // into the same double; ParseSurveyHeader depends on this when it rebuilds the header to compare
  // it.
  const auto end = std::to_chars(text, text + sizeof text, t).ptr;
  return std::string(text, end);
}

// The flush is installed before the flag is set, so an error inside work finds both in place. The
// flush stays installed afterwards, where the cleared flag makes it do nothing on this thread.
bool GuardRuntimeErrors(void (*work)(void*), void* context) {
  SetFatalFlush(ThrowRunFault);
  guarded = true;
  bool finished = true;
  try {
    work(context);
  } catch (const RunFault&) {
    finished = false;
  }
  guarded = false;
  return finished;
}

// Neighbouring slices share the same rounded boundary, so together they cover the range without
// gap or overlap. Ten runs in 3 shards have boundaries 0, 3, 6 and 10, which gives slices of 3, 3
// and 4 runs. With shards no larger than the run count, no slice is empty.
SurveyRange ShardSlice(const SurveySettings& s) {
  // runs * k fits 128 bits; runs < 2^33 and shards <= runs, so 64 bits need care.
  const unsigned __int128 runs = s.range.Count();
  SurveyRange slice = s.range;
  slice.first = s.range.first + static_cast<std::uint64_t>(runs * (s.shard - 1) / s.shards);
  slice.last = s.range.first + static_cast<std::uint64_t>(runs * s.shard / s.shards) - 1;
  return slice;
}

// A range of start times past midnight goes on into the next day's indices.
std::uint32_t DayIndex(std::uint64_t index) { return static_cast<std::uint32_t>(index % StartTimesPerDay); }

std::uint32_t SeedAt(const SurveyRange& r, std::uint64_t index) {
  // In seeds mode the index is the state itself; otherwise the state is the one that seeding at
  // that time of day gives.
  return r.seeds ? static_cast<std::uint32_t>(index) : SeedOfStartTime(StartTimeAt(DayIndex(index)));
}

bool StartTimeAtIndex(const SurveyRange& r, std::uint64_t index, TimeOfDay& time) {
  if (r.seeds) return StartTimeOfSeed(static_cast<std::uint32_t>(index), time);
  time = StartTimeAt(DayIndex(index));
  return true;
}

// The passes run on a copy, so checking in the middle of a run leaves the training's record as it
// was. The comparison is strict: an error equal to the threshold does not count as below.
bool AllBelow(const Net& net, Extended threshold, Extended* errors) {
  Net copy = net;
  bool below = true;
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t a = PairBits[k][0], b = PairBits[k][1];
    SetInput(copy, 1, BitToReal48(a));
    SetInput(copy, 2, BitToReal48(b));
    // The target is a != b, the exclusive or of the two inputs: 0, 1, 1, 0 in the order of
    // PairBits.
    const Extended error = PairError(Widen(GetOutput(copy, 1)), BitToReal48(a != b));
    if (errors) errors[k] = error;
    below = below && error < threshold;
    // The early exit is taken only when no errors are wanted; a caller that passes errors gets all
    // four filled, even after one has failed.
    if (!below && !errors) return false;
  }
  return below;
}

// The outcome and the pass counter live outside the guarded work, so what was noted before a
// runtime error survives the throw. A caller that gives stop must give stopped too, as it is
// written without a test.
RunOutcome SurveyRun(Trainer& t, const SurveySettings& settings, std::uint64_t index, const StopFlag* stop,
                     bool* stopped) {
  RunOutcome o{};
  t = Trainer{};
  // The start-up of xor-replay: the clock seeds, or the state is set after.
  TimeOfDay time{};
  const bool isTime = !settings.range.seeds && StartTimeAtIndex(settings.range, index, time);
  std::uint64_t done = 0;
  const bool finished = GuardRuntimeErrors([&] {
    StartNetUnit(time);
    // StartNetUnit has run with a zero time in this case; the wanted state replaces whatever that
    // left, and has to be in place before StartTrainer.
    if (!isTime) SetRandomState(static_cast<std::uint32_t>(index));
    StartTrainer(t);
    SilentConsole console;
    const Extended threshold = ToExtended(settings.threshold);
    while (done < settings.passes) {
      if (stop && stop->load(std::memory_order_relaxed)) {
        *stopped = true;
        return;
      }
      // The last stretch may be shorter than a period: 250 passes run as 100, 100 and 50.
      const std::uint64_t n = std::min(CheckPeriod, settings.passes - done);
      for (std::uint64_t i = 0; i < n; ++i) {
        // Counted before the pass runs, so that an error thrown from the pass leaves its own
        // number, from 1, in done.
        ++done;
        TrainingPass(t, console);
      }
      // A short last stretch is not a check, which keeps passesToLearn a multiple of CheckPeriod.
      // Only the first success is kept; a run may rise above the threshold again later and end
      // with learnt false and passesToLearn set.
      if (n == CheckPeriod && o.passesToLearn == 0 && AllBelow(t.net, threshold, nullptr)) o.passesToLearn = done;
    }
    o.learnt = AllBelow(t.net, threshold, o.errors);
  });
  if (!finished) {
    // done is at least 1 whenever a pass has started, so 0 stays free to mean no fault.
    // passesToLearn is kept, since it was reached before the error.
    o.faultPass = done;
    o.learnt = false;
  }
  return o;
}

// A range past midnight prints its end as a time of day, earlier than its start; ParseRange
// recognises that and restores the larger index, so the text reads back as the same range.
std::string RangeText(const SurveyRange& r) {
  if (r.seeds) return Seed8(static_cast<std::uint32_t>(r.first)) + ".." + Seed8(static_cast<std::uint32_t>(r.last));
  return FormatStartTime(StartTimeAt(DayIndex(r.first))) + ".." + FormatStartTime(StartTimeAt(DayIndex(r.last)));
}

bool ParseRange(std::string_view text, bool seeds, SurveyRange& r) {
  SurveyRange out;
  out.seeds = seeds;
  if (seeds) {
    // ".." is looked for first and is two characters wide; "-" is the fallback, one wide. The
    // width is what the second number's start skips.
    std::size_t split = text.find(".."), width = 2;
    if (split == text.npos) split = text.find('-'), width = 1;
    // A first above the last is refused because Count subtracts unsigned numbers and would wrap.
    if (split == text.npos || !ParseUnsigned(text.substr(0, split), 0xFFFFFFFF, out.first) ||
        !ParseUnsigned(text.substr(split + width), 0xFFFFFFFF, out.last) || out.first > out.last)
      return false;
  } else {
    std::uint32_t from = 0, to = 0;
    if (!ParseTimeRange(text, from, to)) return false;
    out.first = from;
    // An end earlier than the start lies on the next day, so a day's worth of indices is added:
    // 23:00 to 01:00 becomes one rising range across midnight. DayIndex takes the day off again
    // when a time is needed.
    out.last = to >= from ? to : std::uint64_t{to} + StartTimesPerDay;
  }
  // r is written only once everything has parsed, so a failed call leaves the caller's range as it
  // was.
  r = out;
  return true;
}

// The exact text matters beyond display: ParseSurveyHeader rebuilds it from the settings it read
// and accepts only an identical header. A change of wording here makes files with the old wording
// unreadable.
std::string SurveyHeader(const SurveySettings& s) {
  std::string h = s.format == 1 ? "# xor-survey " XOR_VERSION "\n" : "# xor-survey " XOR_VERSION ", csv format 2\n";
  h += std::string("# runs: ") + (s.range.seeds ? "seeds " : "start times ") + RangeText(s.range) + " (" +
       std::to_string(s.range.Count()) + "), " + std::to_string(s.passes) + " passes each, threshold " +
       ThresholdText(s.threshold) + "\n";
  // An unsharded survey has no shard line, and the reader then keeps its default of 1/1.
  if (s.shards > 1) {
    const SurveyRange slice = ShardSlice(s);
    h += "# shard " + std::to_string(s.shard) + "/" + std::to_string(s.shards) + ": " + RangeText(slice) + " (" +
         std::to_string(slice.Count()) + ")\n";
  }
  h += ColumnNotes;
  if (s.format == 1) return h + Columns + "\n";
  return h + EndNote + Columns + ",end\n";
}

// Reads just the settings out of the first lines, then lets SurveyHeader judge the rest, so the
// run counts, slice and column notes need no parsing of their own. s is set only on success.
bool ParseSurveyHeader(const std::string& header, SurveySettings& s) {
  std::istringstream in(header);
  std::string line;
  std::getline(in, line);
  SurveySettings out;
  if (line == "# xor-survey " XOR_VERSION) out.format = 1;
  else if (line != "# xor-survey " XOR_VERSION ", csv format 2") return false;
  std::getline(in, line);
  const std::string times = "# runs: start times ", seeds = "# runs: seeds ";
  std::string rest;
  if (line.rfind(times, 0) == 0) rest = line.substr(times.size());
  else if (line.rfind(seeds, 0) == 0) {
    rest = line.substr(seeds.size());
    out.range.seeds = true;
  } else
    return false;
  const std::size_t space = rest.find(' ');
  if (space == rest.npos || !ParseRange(rest.substr(0, space), out.range.seeds, out.range)) return false;
  const std::size_t passesAt = rest.find("), ");
  const std::size_t passesEnd = rest.find(" passes each, threshold ");
  if (passesAt == rest.npos || passesEnd == rest.npos || passesEnd < passesAt) return false;
  if (!ParseDecimal(rest.substr(passesAt + 3, passesEnd - passesAt - 3), out.passes)) return false;
  const std::string threshold = rest.substr(passesEnd + std::strlen(" passes each, threshold "));
  const auto [end, ec] = std::from_chars(threshold.data(), threshold.data() + threshold.size(), out.threshold);
  // The number must use up the whole line; trailing text after a valid threshold is refused.
  if (ec != std::errc{} || end != threshold.data() + threshold.size()) return false;
  std::getline(in, line);
  if (line.rfind("# shard ", 0) == 0) {
    const std::size_t slash = line.find('/'), colon = line.find(':');
    if (slash == line.npos || colon == line.npos || colon < slash) return false;
    // The index starts at 8, the length of "# shard "; in "# shard 2/3: ..." the slash and the
    // colon bound the two numbers.
    if (!ParseDecimal(line.substr(8, slash - 8), out.shard) ||
        !ParseDecimal(line.substr(slash + 1, colon - slash - 1), out.shards))
      return false;
  }
  // These limits come before the rebuild because SurveyHeader calls ShardSlice, which divides by
  // shards and needs a slice with at least one run. The threshold test is written as a negation so
  // that a NaN fails it as well.
  if (out.passes < 1 || out.passes > SurveyMaxPasses || out.shard < 1 || out.shard > out.shards ||
      out.shards > out.range.Count() || !(out.threshold >= 0 && out.threshold <= 1))
    return false;
  // What is not read back must still be what this program writes.
  if (SurveyHeader(out) != header) return false;
  s = out;
  return true;
}

std::string SurveyRow(const SurveySettings& s, std::uint64_t index, const RunOutcome& o) {
  const SurveyRange& r = s.range;
  std::string row;
  row.reserve(128);
  TimeOfDay time{};
  // The start time is left empty when the state belongs to none; the comma follows in either case.
  if (StartTimeAtIndex(r, index, time)) row += FormatStartTime(time);
  row += ',';
  row += Seed8(SeedAt(r, index));
  char number[ReportNumberMax];
  for (const Extended& e : o.errors) {
    row += ',';
    // After a fault the commas are still written and the numbers left out, so the number of fields
    // stays the same.
    if (o.faultPass == 0) row.append(number, FormatError(e, number));
  }
  row += o.learnt ? ",1," : ",0,";
  if (o.passesToLearn) row += std::to_string(o.passesToLearn);
  row += ',';
  if (o.faultPass) row += std::to_string(o.faultPass);
  if (s.format != 1) {
    row += ',';
    if (o.faultPass == 0) row += EndCode(EndOfRun(o, s.threshold));
  }
  row += '\n';
  return row;
}

// Gives a fresh run the same facts that ParseSurveyRow reads from its row, including the end kind,
// which EndOfRun takes from the printed errors.
RowFacts FactsOf(const SurveySettings& s, std::uint64_t index, const RunOutcome& o) {
  return RowFacts{index, o.learnt, o.passesToLearn, o.faultPass != 0,
                  o.faultPass ? RunEnd::Other : EndOfRun(o, s.threshold)};
}

bool ParseSurveyRow(const std::string& row, const SurveySettings& s, std::uint64_t index, RowFacts& facts,
                    std::string* problem) {
  const auto refuse = [&](const std::string& why) {
    if (problem) *problem = why;
    return false;
  };
  const auto shown = [](const std::string& field) { return Quoted(field.c_str()); };
  const std::vector<std::string> f = Fields(row);
  const std::size_t columns = s.format == 1 ? 9 : 10;
  // The count is settled first, as every later test indexes the fields directly; f[9] exists only
  // in format 2.
  if (f.size() != columns)
    return refuse("it has " + std::to_string(f.size()) + " fields, not " + std::to_string(columns));
  TimeOfDay time{};
  const std::string start = StartTimeAtIndex(s.range, index, time) ? FormatStartTime(time) : "";
  const std::string seed = Seed8(SeedAt(s.range, index));
  // Start time and seed are worked out from the index and compared as text, so a missing, repeated
  // or misplaced row is noticed at its position.
  if (f[0] != start || f[1] != seed)
    return refuse("it is not the run expected there, " + (start.empty() ? "" : start + " ") + seed);
  if (f[6] != "0" && f[6] != "1") return refuse("learnt " + shown(f[6]) + " is neither 0 nor 1");
  RowFacts out{index, f[6] == "1", 0, !f[8].empty(), RunEnd::Other};
  const std::string passes = std::to_string(s.passes);
  std::uint64_t faultPass = 0;
  if (out.fault && (!ParseDecimal(f[8], faultPass) || faultPass == 0 || faultPass > s.passes))
    return refuse("runtime_error " + shown(f[8]) + " is not a pass from 1 to " + passes);
  if (out.fault && out.learnt) return refuse("learnt is 1 in a run that a runtime error ended");
  static constexpr const char* Names[4] = {"error_00", "error_01", "error_10", "error_11"};
  long double highest = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const std::string& e = f[k + 2];
    if (out.fault && !e.empty()) return refuse(std::string(Names[k]) + " is not empty in a run that a runtime error ended");
    if (out.fault) continue;
    if (!IsErrorText(e))
      return refuse(std::string(Names[k]) + " " + shown(e) + " is not a report number (digits, a point, 10 decimals)");
    const long double value = std::strtold(e.c_str(), nullptr);
    // Rounding can lift an error onto the threshold: with 0.1, an error of 0.09999999997 is below
    // it but prints as 0.1000000000. The slack lets such a row keep learnt 1.
    if (out.learnt && !(value <= static_cast<long double>(s.threshold) + ErrorTextSlack))
      return refuse("learnt is 1 but " + std::string(Names[k]) + " " + e + " is not below the threshold " +
                    ThresholdText(s.threshold));
    highest = std::max(highest, value);
  }
  // The opposite case: learnt 0 is refused only when even the largest error is below the threshold
  // by more than rounding explains.
  if (!out.fault && !out.learnt && highest < static_cast<long double>(s.threshold) - ErrorTextSlack)
    return refuse("learnt is 0 but all four errors are below the threshold " + ThresholdText(s.threshold));
  // With a fault the value must lie before the fault's pass, because a check follows its pass: an
  // error in pass 200 leaves 100 as the only possible value.
  if (!f[7].empty() && (!ParseDecimal(f[7], out.passesToLearn) || out.passesToLearn == 0 ||
                        out.passesToLearn % CheckPeriod != 0 || out.passesToLearn > s.passes ||
                        (out.fault && out.passesToLearn >= faultPass)))
    return refuse("passes_to_learn " + shown(f[7]) + " is not a multiple of 100 from 100 to " +
                  (out.fault ? "before the runtime error" : passes));
  // The last pass is a check when passes is a multiple of it: a run that
  // learnt was then seen below the threshold at that check at the latest.
  if (out.learnt && f[7].empty() && s.passes % CheckPeriod == 0)
    return refuse("learnt is 1 but passes_to_learn is empty, though the last pass was a check");
  if (!out.fault) {
    double errors[4];
    // strtod on the same text as in EndOfRun, so writer and reader classify identical doubles.
    for (std::size_t k = 0; k < 4; ++k) errors[k] = std::strtod(f[k + 2].c_str(), nullptr);
    out.end = EndOf(out.learnt, errors, s.threshold);
  }
  // A written kind is the one its numbers give.
  RunEnd written{};
  if (s.format != 1 && (out.fault ? !f[9].empty() : !ParseEndCode(f[9], written) || written != out.end))
    return refuse("end " + shown(f[9]) + " is not the kind its errors give");
  facts = out;
  return true;
}

void StartTally(SurveyTally& t, const SurveySettings& s) {
  t = SurveyTally{};
  // One slot per check and an unused slot 0: 20000 passes give 201 slots, the last for pass 20000.
  t.byCheck.assign(s.passes / CheckPeriod + 1, 0);
}

// The tally must have been started with the settings the row belongs to, since byCheck is indexed
// without a test. Runs with a fault stay out of ends but still count in runs.
void CountRow(SurveyTally& t, const SurveyRange& r, const RowFacts& f) {
  ++t.runs;
  t.learnt += f.learnt;
  t.faults += f.fault;
  if (!f.fault) ++t.ends[static_cast<std::size_t>(f.end)];
  if (f.passesToLearn) {
    ++t.reached;
    ++t.byCheck[f.passesToLearn / CheckPeriod];
  }
  TimeOfDay time{};
  if (StartTimeAtIndex(r, f.index, time)) {
    // Minutes since midnight: 13:05 is cell 785 of 1440. A state without a start time has no cell,
    // so in seeds mode the cells can sum to less than runs.
    const std::size_t cell = std::size_t{time.hours} * 60 + time.minutes;
    ++t.cellRuns[cell];
    t.cellLearnt[cell] += f.learnt;
  }
}

std::uint64_t PassesPercentile(const SurveyTally& t, double p) {
  if (t.reached == 0) return 0;
  // Nearest rank: the smallest value with at least p% of the runs at or below it.
  auto rank = static_cast<std::uint64_t>(p / 100.0 * static_cast<double>(t.reached) + 0.9999999);
  if (rank < 1) rank = 1;
  std::uint64_t seen = 0;
  for (std::size_t k = 0; k < t.byCheck.size(); ++k) {
    seen += t.byCheck[k];
    if (seen >= rank) return k * CheckPeriod;
  }
  return (t.byCheck.size() - 1) * CheckPeriod;
}

std::string SurveySummary(const SurveyTally& t, const SurveySettings& s) {
  auto share = [&](std::uint64_t n) {
    char text[32];
    // A tally without runs shows 0.00% instead of dividing by zero. For 3 of 8 runs the text is "3
    // (37.50%)".
    std::snprintf(text, sizeof text, " (%.2f%%)", t.runs ? 100.0 * static_cast<double>(n) / static_cast<double>(t.runs) : 0.0);
    return std::to_string(n) + text;
  };
  const SurveyRange slice = ShardSlice(s);
  std::string text = "runs: " + std::to_string(t.runs) + " (" + (s.range.seeds ? "seeds " : "start times ") +
                     RangeText(slice) + "), " + std::to_string(s.passes) + (s.passes == 1 ? " pass" : " passes") + " each, threshold " +
                     ThresholdText(s.threshold) + "\n";
  text += "learnt: " + share(t.learnt) + "\n";
  text += "not learnt: " + share(t.runs - t.learnt) + "\n";
  // Kind 0 gets no line here, and kinds that did not occur are left out.
  for (std::size_t k = 1; k < RunEndCount; ++k)
    if (t.ends[k]) text += std::string("  ") + EndName(static_cast<RunEnd>(k)) + ": " + share(t.ends[k]) + "\n";
  if (t.faults) text += "ended by a runtime error: " + share(t.faults) + "\n";
  // This can exceed the learnt count, as a run may reach the threshold at a check and lose it by
  // the last pass.
  text += "reached all four below the threshold: " + share(t.reached) + "\n";
  // Without such runs there are no percentiles, and PassesPercentile's 0 would read like a result.
  if (t.reached) {
    text += "passes to learn:";
    const std::pair<const char*, double> points[] = {{"min", 0},  {"10%", 10}, {"25%", 25}, {"median", 50},
                                                     {"75%", 75}, {"90%", 90}, {"99%", 99}, {"max", 100}};
    for (const auto& [name, p] : points) text += std::string(" ") + name + " " + std::to_string(PassesPercentile(t, p));
    text += "\n";
  }
  return text;
}

}  // namespace xt
