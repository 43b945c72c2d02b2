// xor-survey: runs the trainer from many start times (or generator states)
// on every core and records for each run its four errors, whether it learnt
// and when; streams them as CSV, resumes an interrupted survey, takes one
// shard of a survey shared among machines, and merges the shards' CSVs.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tools/common/exit-signals.h"
#include "tools/common/output-file.h"
#include "tools/common/parallel-runs.h"
#include "tools/common/pass-choice.h"
#include "tools/common/progress.h"
#include "tools/common/standard-streams.h"
#include "tools/survey/survey.h"
#include "tools/survey/survey-lanes.h"
#include "version.h"

using namespace xt;

namespace {

constexpr char Program[] = "xor-survey";

struct SurveyOptions {
  SurveySettings settings;
  bool haveTimes = false, haveSeeds = false;
  const char* csvPath = nullptr;
  const char* resumePath = nullptr;
  const char* plotPath = nullptr;
  unsigned threads = 0;
  bool help = false;
  bool version = false;
};

using SurveyOption = OptionEntry<SurveyOptions>;

bool ApplyTimes(SurveyOptions& o, const char* value, std::string& error) {
  if (!ParseRange(value, false, o.settings.range)) {
    error = "invalid --times " + Quoted(value) +
            ": expected FIRST..LAST, start times HH:MM:SS.CC from 00:00:00.00 to 23:59:59.99, FIRST not after LAST";
    return false;
  }
  o.haveTimes = true;
  return true;
}
bool ApplySeeds(SurveyOptions& o, const char* value, std::string& error) {
  if (!ParseRange(value, true, o.settings.range)) {
    error = "invalid --seeds " + Quoted(value) +
            ": expected A..B, numbers from 0 to 4294967295 (decimal or 0x hex), A not above B";
    return false;
  }
  o.haveSeeds = true;
  return true;
}
bool ApplyPasses(SurveyOptions& o, const char* value, std::string& error) {
  if (!ParseUnsigned(value, SurveyMaxPasses, o.settings.passes) || o.settings.passes == 0) {
    error = "invalid --passes " + Quoted(value) + ": expected a number from 1 to 100000000";
    return false;
  }
  return true;
}
bool ApplyThreshold(SurveyOptions& o, const char* value, std::string& error) {
  char* end = nullptr;
  errno = 0;
  const double t = std::strtod(value, &end);
  if (*value == '\0' || *end != '\0' || errno != 0 || !(t >= 0 && t <= 1)) {
    error = "invalid --threshold " + Quoted(value) + ": expected a number from 0 to 1";
    return false;
  }
  o.settings.threshold = t;
  return true;
}
bool ApplyShard(SurveyOptions& o, const char* value, std::string& error) {
  const std::string_view text = value;
  const std::size_t slash = text.find('/');
  std::uint64_t k = 0, n = 0;
  if (slash == text.npos || !ParseUnsigned(text.substr(0, slash), 0xFFFFFFFF, k) ||
      !ParseUnsigned(text.substr(slash + 1), 0xFFFFFFFF, n) || k < 1 || k > n) {
    error = "invalid --shard " + Quoted(value) + ": expected K/N with 1 <= K <= N";
    return false;
  }
  o.settings.shard = k;
  o.settings.shards = n;
  return true;
}
bool ApplyThreads(SurveyOptions& o, const char* value, std::string& error) {
  std::uint64_t n = 0;
  if (!ParseUnsigned(value, 4096, n) || n == 0) {
    error = "invalid --threads " + Quoted(value) + ": expected a number from 1 to 4096";
    return false;
  }
  o.threads = static_cast<unsigned>(n);
  return true;
}

constexpr SurveyOption Options[] = {
    {"times", "FIRST..LAST", "the start times to run (default 00:00:00.00..23:59:59.99)", ApplyTimes},
    {"seeds", "A..B", "instead the generator states right after seeding, A to B", ApplySeeds},
    {"passes", "P", "passes per run (default 20000, 1 to 10^8)", ApplyPasses},
    {"threshold", "T", "an error below T counts as learnt (default 0.1, 0 to 1)", ApplyThreshold},
    FileOption<"csv", &SurveyOptions::csvPath>("FILE", "write one row per run to FILE, each flushed as it completes"),
    FileOption<"resume", &SurveyOptions::resumePath>("FILE", "continue the interrupted survey in FILE (same settings)"),
    FileOption<"plot", &SurveyOptions::plotPath>("FILE.svg", "draw the day and the passes to learn into FILE.svg"),
    {"threads", "N", "run on N threads (default every core); the output is the same", ApplyThreads},
    {"shard", "K/N", "run only the K-th of N equal slices of the range", ApplyShard},
    HelpOption<SurveyOptions>,
    VersionOption<SurveyOptions>,
};

constexpr SurveyOption MergeOptions[] = {
    FileOption<"csv", &SurveyOptions::csvPath>("FILE", "write the merged CSV to FILE (default standard output)"),
    FileOption<"plot", &SurveyOptions::plotPath>("FILE.svg", "draw the merged survey into FILE.svg"),
    HelpOption<SurveyOptions>,
    VersionOption<SurveyOptions>,
};

constexpr char Definitions[] =
    "Each run is the trainer's own: the same start-up and loop, no console. After\n"
    "the last pass, the four errors |output - target| for the inputs (0,0), (0,1),\n"
    "(1,0), (1,1) come from a forward pass on a copy of the network record, written\n"
    "with 10 decimals as a report line writes its number. A run learnt when all four\n"
    "are below the threshold after the last pass; its passes to learn are the first\n"
    "multiple of 100 passes after which all four were below it (checked on a copy\n"
    "every 100 passes; empty when never). A runtime error ends only its run; the\n"
    "row names the pass. Its end is named from its errors: learnt; right-AB, only\n"
    "(A,B) below the threshold and the other three within it of one shared output\n"
    "(1/3 or 2/3); right-AB-CD, only those two below it and the other two within\n"
    "it of 1/2; or other (mostly runs still moving).\n";

std::string Usage() {
  std::string text =
      "Usage: xor-survey [--times FIRST..LAST | --seeds A..B] [--passes P]\n"
      "                  [--threshold T] [--csv FILE | --resume FILE]\n"
      "                  [--plot FILE.svg] [--threads N] [--shard K/N]\n"
      "       xor-survey merge [--csv FILE] [--plot FILE.svg] SHARD.csv...\n"
      "Runs the trainer from every start time of a range (default the whole day,\n"
      "8640000 of them) and prints a summary: runs, learnt, not learnt by how they\n"
      "ended, and the percentiles of the passes to learn.\n"
      "\n";
  text += Definitions;
  text += "\nOptions (--name VALUE or --name=VALUE; numbers are decimal or 0x hex):\n";
  text += OptionLines(std::span<const SurveyOption>(Options));
  text +=
      "\n"
      "The CSV's rows come in the order of the range, after a header that names the\n"
      "settings; --resume continues after its last complete row. merge joins the CSVs\n"
      "of all N shards into the bytes one whole run gives, and refuses overlaps, gaps\n"
      "and mixed settings. Files of CSV format 1 (no end column) are resumed in\n"
      "their format and merged into the new one.\n"
      "\nmerge options:\n";
  text += OptionLines(std::span<const SurveyOption>(MergeOptions));
  text +=
      "\n"
      "Exit status: 0 when done; 2 for a bad argument or file; 1 if writing fails;\n"
      "128 + the signal's number after SIGINT, SIGTERM or SIGHUP (finished rows kept).\n";
  return text;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", Program, message.c_str());
  return 2;
}

// A CSV file's header: its lines up to the column names.
bool ReadHeader(std::istream& in, std::string& header, std::uint64_t& offset) {
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) return false;
    header += line + "\n";
    offset += line.size() + 1;
    if (line.rfind("start_time,", 0) == 0) return true;
    if (line.empty() || line[0] != '#') return false;
  }
  return false;
}

// Reads the rows of a survey CSV after its header, checking each as the
// next of the slice and counting it; stops at a torn last line. rows and
// offset (of the end of the last complete row) tell how far it got.
bool ReadRows(std::istream& in, const SurveySettings& s, const SurveyRange& slice, SurveyTally& tally,
              std::uint64_t& rows, std::uint64_t& offset, std::string& problem) {
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) return true;  // no line feed: a row cut off by an interruption
    if (rows >= slice.Count()) {
      problem = "has more rows than its slice";
      return false;
    }
    RowFacts facts{};
    if (!ParseSurveyRow(line, s, slice.first + rows, facts)) {
      problem = "is not a survey CSV of these settings: row " + std::to_string(rows + 1) + " is not the run expected there";
      return false;
    }
    CountRow(tally, slice, facts);
    ++rows;
    offset += line.size() + 1;
  }
  return true;
}

// Draws the picture into plot (when it is in use) and puts the files in
// place, all of them or none; false after the line that tells why.
bool FinishFiles(OutputFile& plot, std::span<OutputFile* const> files, const SurveyTally& tally,
                 const SurveySettings& s) {
  if (plot.stream) WriteSurveySvg(plot.stream, tally, s);
  std::string message;
  if (CommitOutputFiles(files, message)) return true;
  std::fprintf(stderr, "%s: %s\n", Program, message.c_str());
  return false;
}

// The runs at once on the lanes pass (XOR_SURVEY_LANES), set at start-up.
int surveyLanes = 1;

// One block of runs as the runner hands it over: its rows and their facts.
struct SurveyBlock {
  std::string text;
  std::vector<RowFacts> facts;
};

int Survey(const SurveyOptions& o) {
  SurveySettings s = o.settings;  // a resumed file keeps its format
  const SurveyRange slice = ShardSlice(s);
  SurveyTally tally;
  StartTally(tally, s);
  std::uint64_t done = 0;
  std::FILE* csv = nullptr;
  const char* csvPath = o.csvPath ? o.csvPath : o.resumePath;

  // Everything that can be refused is checked before a file is touched.
  std::uint64_t keep = 0;
  bool torn = false;
  if (o.resumePath) {
    std::ifstream in(o.resumePath, std::ios::binary);
    if (!in) return Fail("cannot read " + Quoted(o.resumePath) + ": " + std::strerror(errno));
    std::string header;
    if (!ReadHeader(in, header, keep)) return Fail(Quoted(o.resumePath) + " is not a survey CSV of xor-survey " XOR_VERSION);
    SurveySettings before = s;
    before.format = 1;
    if (header == SurveyHeader(before)) s.format = 1;
    if (header != SurveyHeader(s))
      return Fail(Quoted(o.resumePath) + " was written with other settings (range, passes, threshold or shard)");
    std::string problem;
    if (!ReadRows(in, s, slice, tally, done, keep, problem)) return Fail(Quoted(o.resumePath) + " " + problem);
    in.clear();
    in.seekg(0, std::ios::end);
    torn = static_cast<std::uint64_t>(in.tellg()) != keep;
  }
  OutputFile plot;
  std::string message;
  if (o.plotPath && !OpenOutputFile(plot, o.plotPath, message)) return Fail(message);
  // The CSV is no whole file: its rows are the survey's progress, kept
  // under its own name as each block completes (so an interruption of any
  // kind keeps them for --resume, which appends to it).
  if (o.resumePath) {
    if ((torn && truncate(o.resumePath, static_cast<off_t>(keep)) != 0) || !(csv = std::fopen(o.resumePath, "a"))) {
      const int error = errno;
      DiscardOutputFiles();
      return Fail(CannotWrite(o.resumePath, error));
    }
  } else if (o.csvPath) {
    if (!(csv = std::fopen(o.csvPath, "w"))) {
      const int error = errno;
      DiscardOutputFiles();
      return Fail(CannotWrite(o.csvPath, error));
    }
    std::fputs(SurveyHeader(s).c_str(), csv);
    std::fflush(csv);
  }

  ParallelRunsOptions runner;
  runner.threads = o.threads;
  runner.stop = &StopOnInterrupt();
  const std::uint64_t left = slice.Count() - done;
  const std::uint64_t perThread = (left + 4 * ParallelRunsThreads(runner) - 1) / (4 * ParallelRunsThreads(runner));
  runner.blockSize = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
      std::min<std::uint64_t>(1'000'000 / s.passes, perThread), 1, 1024));
  // Whole sets of lanes, so that none idles but at the slice's end.
  const auto perSet = static_cast<std::uint32_t>(surveyLanes);
  runner.blockSize = (runner.blockSize + perSet - 1) / perSet * perSet;
  Progress progress;
  StartProgress(progress, Program, "runs", left);
  std::uint64_t ran = 0;
  bool writeFailed = false;
  const bool all = RunInOrder<SurveyBlock>(
      slice.first + done, left, runner,
      [&](SurveyBlock& block, std::uint64_t first, std::uint64_t n, const StopFlag& stop) {
        block.facts.reserve(n);
        RunOutcome outcomes[MaxLanes];
        for (std::uint64_t i = first; i < first + n;) {
          const auto count =
              static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(surveyLanes), first + n - i));
          if (stop.load(std::memory_order_relaxed) || !SurveyRuns(s, i, count, surveyLanes, stop, outcomes))
            return false;
          for (int k = 0; k < count; ++k, ++i) {
            block.text += SurveyRow(s, i, outcomes[k]);
            block.facts.push_back(FactsOf(s, i, outcomes[k]));
          }
        }
        return true;
      },
      [&](SurveyBlock& block) {
        if (csv && (std::fwrite(block.text.data(), 1, block.text.size(), csv) != block.text.size() ||
                    std::fflush(csv) != 0)) {
          writeFailed = true;
          return false;
        }
        for (const RowFacts& f : block.facts) CountRow(tally, slice, f);
        ran += block.facts.size();
        UpdateProgress(progress, ran);
        return true;
      });
  EndProgress(progress);
  bool ok = true;
  if (csv && (std::fclose(csv) != 0 || writeFailed)) {
    std::fprintf(stderr, "%s: write error on '%s': %s\n", Program, csvPath, std::strerror(errno));
    ok = false;
  }
  if (!all && runner.stop->load()) {
    DiscardOutputFiles();
    if (csv)
      std::fprintf(stderr, "%s: interrupted after %llu of %llu runs; '%s' keeps them: continue with --resume %s\n",
                   Program, static_cast<unsigned long long>(done + ran),
                   static_cast<unsigned long long>(slice.Count()), csvPath, csvPath);
    else
      std::fprintf(stderr, "%s: interrupted after %llu of %llu runs\n", Program,
                   static_cast<unsigned long long>(done + ran), static_cast<unsigned long long>(slice.Count()));
    return 128 + StopSignal();
  }
  if (!ok) {
    DiscardOutputFiles();
    return 1;
  }
  OutputFile* const files[] = {&plot};
  if (!FinishFiles(plot, files, tally, s)) return 1;
  std::fputs(SurveySummary(tally, s).c_str(), stdout);
  return EndStandardOutput(Program);
}

// A row of format 1, checked when it was counted, with its end column.
void AppendEnd(std::string& row, const SurveySettings& s, std::uint64_t index) {
  RowFacts facts{};
  ParseSurveyRow(row, s, index, facts);
  row += ',';
  if (!facts.fault) row += EndCode(facts.end);
}

// merge: checks every shard, then writes their rows after one header.
int Merge(const SurveyOptions& o, const std::vector<const char*>& files) {
  if (files.empty()) return Fail("merge needs the CSV files of the shards");
  struct Shard {
    const char* path;
    SurveySettings settings;
  };
  std::map<std::uint64_t, Shard> shards;
  SurveySettings common;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::ifstream in(files[i], std::ios::binary);
    if (!in) return Fail("cannot read " + Quoted(files[i]) + ": " + std::strerror(errno));
    std::string header;
    std::uint64_t offset = 0;
    SurveySettings s;
    if (!ReadHeader(in, header, offset) || !ParseSurveyHeader(header, s))
      return Fail(Quoted(files[i]) + " is not a survey CSV of xor-survey " XOR_VERSION);
    if (i == 0) common = s;
    const SurveyRange& a = common.range;
    if (s.range.seeds != a.seeds || s.range.first != a.first || s.range.last != a.last ||
        s.passes != common.passes || s.threshold != common.threshold || s.shards != common.shards)
      return Fail("mixed settings: " + Quoted(files[0]) + " and " + Quoted(files[i]) + " are of different surveys");
    const auto [at, fresh] = shards.emplace(s.shard, Shard{files[i], s});
    if (!fresh)
      return Fail("overlap: " + Quoted(at->second.path) + " and " + Quoted(files[i]) + " are both shard " +
                  std::to_string(s.shard) + "/" + std::to_string(s.shards));
  }
  for (std::uint64_t k = 1; k <= common.shards; ++k)
    if (!shards.count(k))
      return Fail("gap: shard " + std::to_string(k) + "/" + std::to_string(common.shards) + " is missing");
  SurveySettings whole = common;
  whole.shard = whole.shards = 1;
  whole.format = SurveyFormat;  // shards of format 1 gain the end column
  SurveyTally tally;
  StartTally(tally, whole);
  for (const auto& [k, shard] : shards) {
    std::ifstream in(shard.path, std::ios::binary);
    std::string header, problem;
    std::uint64_t offset = 0, rows = 0;
    ReadHeader(in, header, offset);
    const SurveyRange slice = ShardSlice(shard.settings);
    if (!ReadRows(in, shard.settings, slice, tally, rows, offset, problem))
      return Fail(Quoted(shard.path) + " " + problem);
    if (rows != slice.Count())
      return Fail("gap: " + Quoted(shard.path) + " holds " + std::to_string(rows) + " of its " +
                  std::to_string(slice.Count()) + " runs (finish it with --resume)");
  }
  OutputFile csv, plot;
  std::string message;
  if ((o.csvPath && !OpenOutputFile(csv, o.csvPath, message)) ||
      (o.plotPath && !OpenOutputFile(plot, o.plotPath, message))) {
    DiscardOutputFiles();
    return Fail(message);
  }
  std::FILE* out = o.csvPath ? csv.stream : stdout;
  std::fputs(SurveyHeader(whole).c_str(), out);
  for (const auto& [k, shard] : shards) {
    std::ifstream in(shard.path, std::ios::binary);
    std::string header;
    std::uint64_t offset = 0;
    ReadHeader(in, header, offset);
    std::string line;
    for (std::uint64_t index = ShardSlice(shard.settings).first; std::getline(in, line) && !in.eof(); ++index) {
      if (shard.settings.format == 1) AppendEnd(line, shard.settings, index);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    }
  }
  if (!o.csvPath && EndStandardOutput(Program) != 0) {
    DiscardOutputFiles();
    return 1;
  }
  OutputFile* const outputs[] = {&csv, &plot};
  if (!FinishFiles(plot, outputs, tally, whole)) return 1;
  if (o.csvPath) std::fputs(SurveySummary(tally, whole).c_str(), stdout);
  return EndStandardOutput(Program);
}

// merge's arguments: its options (each with its value) for the table, the
// rest as the files.
void SplitMergeArguments(int argc, char** argv, std::vector<const char*>& options, std::vector<const char*>& files) {
  options.push_back(argv[0]);
  bool ended = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (ended || arg.size() < 2 || arg[0] != '-') {
      files.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      ended = true;
      continue;
    }
    options.push_back(argv[i]);
    if (arg.find('=') != arg.npos || i + 1 >= argc) continue;
    for (const SurveyOption& entry : MergeOptions)
      if (entry.valueName && arg == std::string("--") + entry.name) options.push_back(argv[++i]);
  }
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  if (!ApplyPassChoice("xor-survey") || (surveyLanes = SurveyLaneCount("xor-survey")) == 0) return 2;
  SurveyOptions options;
  std::string message;
  const bool merge = argc > 1 && std::strcmp(argv[1], "merge") == 0;
  std::vector<const char*> mergeArgs, files;
  ParseOutcome outcome;
  if (merge) {
    SplitMergeArguments(argc, argv, mergeArgs, files);
    outcome = ParseArguments(static_cast<int>(mergeArgs.size()), mergeArgs.data(),
                             std::span<const SurveyOption>(MergeOptions), options, message);
  } else {
    outcome = ParseArguments(argc, argv, std::span<const SurveyOption>(Options), options, message);
  }
  switch (outcome) {
    case ParseOutcome::Help:
      std::fputs(Usage().c_str(), stdout);
      return EndStandardOutput(Program);
    case ParseOutcome::Version:
      std::puts("xor-survey " XOR_VERSION);
      return EndStandardOutput(Program);
    case ParseOutcome::Error:
      return Fail(message);
    case ParseOutcome::Run:
      break;
  }
  if (merge) {
    if (!DistinctOutputFiles("plot", options.plotPath, "csv", options.csvPath, message)) return Fail(message);
    return Merge(options, files);
  }
  if (options.haveTimes && options.haveSeeds) return Fail("--times and --seeds exclude each other");
  if (options.csvPath && options.resumePath) return Fail("--csv and --resume exclude each other (--resume appends to its file)");
  if (!DistinctOutputFiles("plot", options.plotPath, "csv", options.csvPath, message) ||
      !DistinctOutputFiles("plot", options.plotPath, "resume", options.resumePath, message))
    return Fail(message);
  if (options.settings.shards > options.settings.range.Count())
    return Fail("--shard " + std::to_string(options.settings.shard) + "/" + std::to_string(options.settings.shards) +
                ": more shards than the range's " + std::to_string(options.settings.range.Count()) + " runs");
  return Survey(options);
}
