// xor-survey: runs the trainer from many start times (or generator states)
// on every core and records for each run its four errors, whether it learnt
// and when; streams them as CSV, resumes an interrupted survey, takes one
// shard of a survey shared among machines, and merges the shards' CSVs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <map>
#include <string>
#include <vector>

#include "tools/common/exit-signals.h"
#include "tools/common/file-lock.h"
#include "tools/common/file-names.h"
#include "tools/common/output-file.h"
#include "tools/common/parallel-runs.h"
#include "tools/common/pass-choice.h"
#include "tools/common/progress.h"
#include "tools/common/standard-streams.h"
#include "tools/survey/survey-settings.h"
#include "tools/survey/survey.h"
#include "tools/survey/survey-lanes.h"
#include "version.h"

using namespace xt;

namespace {

// Two jobs share these option parsers and CSV readers: running the trainer over a range of starts,
// and joining the CSVs of a survey split into shards. main reads the arguments through one of two
// option tables, checks what depends on several options together, then calls Survey or Merge.
// Survey rebuilds its tally from a resumed file's rows, lets worker threads make blocks of rows,
// and writes and counts those blocks in range order. Merge reads every shard and refuses a bad set
// before it opens an output. In both, ReadRows holds each row to the run its position demands, and
// FinishFiles draws the plot from the tally.
constexpr char Program[] = "xor-survey";

struct SurveyOptions {
  SurveySettings settings;
  bool haveTimes = false, haveSeeds = false;
  GivenSettings given;  // which settings the command line names
  const char* csvPath = nullptr;
  const char* resumePath = nullptr;
  const char* plotPath = nullptr;
  // 0 stands for not given; ApplyThreads refuses a typed 0, so the two cannot be confused.
  unsigned threads = 0;
  bool help = false;
  bool version = false;
};

using SurveyOption = OptionEntry<SurveyOptions>;

bool ApplyTimes(SurveyOptions& o, const char* value, std::string& error) {
  if (!ParseRange(value, false, o.settings.range)) {
    error = "invalid --times " + Quoted(value) + ": expected " + TimeRangeForm;
    return false;
  }
  o.haveTimes = o.given.range = true;
  return true;
}
bool ApplySeeds(SurveyOptions& o, const char* value, std::string& error) {
  if (!ParseRange(value, true, o.settings.range)) {
    error = "invalid --seeds " + Quoted(value) +
            ": expected A..B or A-B, numbers from 0 to 4294967295 (decimal or 0x hex), A not above B";
    return false;
  }
  o.haveSeeds = o.given.range = true;
  return true;
}
bool ApplyPasses(SurveyOptions& o, const char* value, std::string& error) {
  if (!ParseUnsigned(value, SurveyMaxPasses, o.settings.passes) || o.settings.passes == 0) {
    error = "invalid --passes " + Quoted(value) + ": expected a number from 1 to 100000000";
    return false;
  }
  return o.given.passes = true;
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
  return o.given.threshold = true;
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
  return o.given.shard = true;
}
bool ApplyThreads(SurveyOptions& o, const char* value, std::string& error) {
  return ParseThreadCount(value, o.threads, error);
}

constexpr SurveyOption Options[] = {
    {"times", "FIRST..LAST", "the start times to run, FIRST..LAST or FIRST-LAST, each HH:MM[:SS[.CC]] (default the whole day)", ApplyTimes},
    {"seeds", "A..B", "instead the generator states right after seeding, A to B", ApplySeeds},
    {"passes", "P", "passes per run (default 20000, 1 to 10^8)", ApplyPasses},
    {"threshold", "T", "an error below T counts as learnt (default 0.1, 0 to 1)", ApplyThreshold},
    FileOption<"csv", &SurveyOptions::csvPath>("FILE", "write one row per run to FILE (-: standard output), each flushed as it completes"),
    FileOption<"resume", &SurveyOptions::resumePath>("FILE", "continue the interrupted survey in FILE, with the settings of its header"),
    FileOption<"plot", &SurveyOptions::plotPath>("FILE.svg", "draw the day and the passes to learn into FILE.svg (-: standard output)"),
    {"threads", "N",
     HelpText<"run on N threads, 1 to ", DecimalText<MaxRunThreads>, " (default every core); the output is the same">.text,
     ApplyThreads},
    {"shard", "K/N", "run only the K-th of N equal slices of the range", ApplyShard},
    HelpOption<SurveyOptions>,
    VersionOption<SurveyOptions>,
};

constexpr SurveyOption MergeOptions[] = {
    FileOption<"csv", &SurveyOptions::csvPath>("FILE", "write the merged CSV to FILE (default and -: standard output)"),
    FileOption<"plot", &SurveyOptions::plotPath>("FILE.svg", "draw the merged survey into FILE.svg (-: standard output)"),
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
      "settings; --resume continues after its last complete row, with the settings\n"
      "the header names. While a survey writes its CSV the file is locked: a second\n"
      "survey on it is refused. merge joins the CSVs of all N shards (-: standard\n"
      "input) into the bytes one whole run gives, and refuses overlaps, gaps, mixed\n"
      "settings, a shard still locked by its survey and an output that is one of its\n"
      "inputs. With the CSV or the picture on standard output (-) the summary is not\n"
      "printed. Files of CSV format 1 (no end column) are resumed in their format and\n"
      "merged into the new one.\n"
      "\nmerge options:\n";
  text += OptionLines(std::span<const SurveyOption>(MergeOptions));
  text +=
      "\n"
      "Exit status: 0 when done; 2 for a bad argument or a file refused before the\n"
      "runs (unreadable, unwritable, locked, of other settings, a bad row); 1 if\n"
      "writing fails later; 128 + the signal's number after SIGINT, SIGTERM or SIGHUP\n"
      "(finished rows kept).\n";
  return text;
}

// Returns the exit status for a bad argument or file, so that callers can write return Fail(...).
// Failures while writing results return 1 instead and do not pass through here.
int Fail(const std::string& message) {
  std::fprintf(stderr, "%s: %s\n", Program, message.c_str());
  return 2;
}

// A CSV file's header: its lines up to the column names.
bool ReadHeader(std::istream& in, std::string& header, std::uint64_t& offset) {
  // header collects the exact bytes read, because Survey compares them whole with SurveyHeader.
  // offset grows by the same number, the line feed included, and so ends at the first row's
  // position; that holds only for a stream opened in binary mode.
  std::string line;
  while (std::getline(in, line)) {
    // Reaching the end within a line means that its line feed is missing, so the header was cut
    // short, even if this is the line of column names.
    if (in.eof()) return false;
    header += line + "\n";
    offset += line.size() + 1;
    if (line.rfind("start_time,", 0) == 0) return true;
    // Ahead of the column names only lines starting with # may stand; the first other line ends
    // the search, so a large foreign file is not read through.
    if (line.empty() || line[0] != '#') return false;
  }
  return false;
}

// Reads the rows of a survey CSV after its header, checking each as the
// next of the slice and counting it; stops at a torn last line. rows and
// offset (of the end of the last complete row) tell how far it got.
// problem starts with the line's number in the file, header lines counted
// (headerLines of them), as an editor shows it: ":17: ...".
bool ReadRows(std::istream& in, const SurveySettings& s, const SurveyRange& slice, SurveyTally& tally,
              std::uint64_t headerLines, std::uint64_t& rows, std::uint64_t& offset, std::string& problem) {
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) return true;  // no line feed: a row cut off by an interruption
    std::string at = ":";
    at += std::to_string(headerLines + rows + 1);
    at += ": ";
    if (rows >= slice.Count()) {
      problem = at + "a row beyond the " + std::to_string(slice.Count()) + " runs of its slice";
      return false;
    }
    RowFacts facts{};
    std::string why;
    if (!ParseSurveyRow(line, s, slice.first + rows, facts, &why)) {
      problem = at + "bad row: " + why;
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
  // The stream is null when no plot was asked for. The drawing has to be complete before the
  // commit puts the file under its final name.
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
  // The rows of the block, joined in run order with their line feeds, so that one write puts the
  // whole block out.
  std::string text;
  // The same runs in the same order as text, kept so that the tally need not parse the rows again.
  std::vector<RowFacts> facts;
};

// Survey sizes from which a survey without --csv warns on a terminal that
// an interruption keeps nothing: a few seconds of work on every core.
constexpr std::uint64_t UnkeptWarningRuns = 5000;

std::string Runs(std::uint64_t n) { return std::to_string(n) + (n == 1 ? " run" : " runs"); }

// The settings of the CSV that --resume names, read from its header; the
// options given as well must agree.
bool ResumeSettings(const SurveyOptions& o, std::istream& in, SurveySettings& s, std::string& header,
                    std::uint64_t& offset, std::string& message) {
  if (!ReadHeader(in, header, offset) || !ParseSurveyHeader(header, s)) {
    message = Quoted(o.resumePath) + " is not a survey CSV of xor-survey " XOR_VERSION;
    return false;
  }
  return AgreeWithFile(s, o.settings, o.given, o.resumePath, message);
}

int Survey(const SurveyOptions& o) {
  SurveySettings s = o.settings;  // a resumed file's header gives them, its format too
  SurveyTally tally;
  std::uint64_t done = 0;
  std::FILE* csv = nullptr;
  const char* csvPath = o.csvPath ? o.csvPath : o.resumePath;
  const bool csvOnStdout = IsStandardStream(o.csvPath);
  std::string message;

  // Everything that can be refused is checked before a file is touched.
  std::uint64_t keep = 0;
  int csvFd = -1;
  if (o.resumePath) {
    // Locked before it is read, so that no other survey appends meanwhile.
    if ((csvFd = OpenLockedForWriting(o.resumePath, false, message)) < 0) return Fail(message);
    std::ifstream in(o.resumePath, std::ios::binary);
    if (!in) return Fail(CannotRead(o.resumePath, errno));
    std::string header, problem;
    if (!ResumeSettings(o, in, s, header, keep, message)) return Fail(message);
    if (s.shards > s.range.Count()) return Fail(Quoted(o.resumePath) + " is not a survey CSV of xor-survey " XOR_VERSION);
    StartTally(tally, s);
    const auto headerLines = static_cast<std::uint64_t>(std::count(header.begin(), header.end(), '\n'));
    if (!ReadRows(in, s, ShardSlice(s), tally, headerLines, done, keep, problem))
      return Fail(Quoted(o.resumePath) + problem);
  } else {
    StartTally(tally, s);
  }
  const SurveyRange slice = ShardSlice(s);
  OutputFile plot;
  if (o.plotPath && !OpenOutputFile(plot, o.plotPath, message)) return Fail(message);
  // The CSV is no whole file: its rows are the survey's progress, kept
  // under its own name as each block completes (so an interruption of any
  // kind keeps them for --resume, which appends to it). It stays locked
  // while this survey writes it.
  if (o.resumePath) {
    if (ftruncate(csvFd, static_cast<off_t>(keep)) != 0 || lseek(csvFd, 0, SEEK_END) < 0 ||
        !(csv = fdopen(csvFd, "a"))) {
      const int error = errno;
      DiscardOutputFiles();
      return Fail(CannotWrite(o.resumePath, error));
    }
  } else if (csvOnStdout) {
    csv = stdout;
  } else if (o.csvPath) {
    if ((csvFd = OpenLockedForWriting(o.csvPath, true, message)) < 0) {
      DiscardOutputFiles();
      return Fail(message);
    }
    struct stat st{};
    if ((fstat(csvFd, &st) == 0 && S_ISREG(st.st_mode) && ftruncate(csvFd, 0) != 0) || !(csv = fdopen(csvFd, "w"))) {
      const int error = errno;
      DiscardOutputFiles();
      return Fail(CannotWrite(o.csvPath, error));
    }
  }
  int csvError = 0;  // the reason of the CSV's first failed write
  const auto writeCsv = [&](const std::string& text) {
    if (std::fwrite(text.data(), 1, text.size(), csv) == text.size() && std::fflush(csv) == 0) return true;
    csvError = errno != 0 ? errno : EIO;
    return false;
  };
  if (o.csvPath && !writeCsv(SurveyHeader(s))) {
    std::fprintf(stderr, "%s: write error on %s: %s\n", Program, FileDisplayName(csvPath, true).c_str(),
                 std::strerror(csvError));
    DiscardOutputFiles();
    return 1;
  }

  ParallelRunsOptions runner;
  runner.threads = o.threads;
  runner.stop = &StopOnInterrupt();
  const std::uint64_t left = slice.Count() - done;
  if (!csv && left > UnkeptWarningRuns && isatty(STDERR_FILENO) == 1)
    std::fprintf(stderr, "%s: %s and no --csv: nothing is kept if this survey is interrupted\n", Program,
                 Runs(left).c_str());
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
        if (csv && !writeCsv(block.text)) {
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
  if (csv && csv != stdout && std::fclose(csv) != 0 && !writeFailed) {
    writeFailed = true;
    csvError = errno;
  }
  if (writeFailed) {
    std::fprintf(stderr, "%s: write error on %s: %s\n", Program, FileDisplayName(csvPath, true).c_str(),
                 std::strerror(csvError));
    ok = false;
  }
  if (!all && runner.stop->load()) {
    DiscardOutputFiles();
    const std::string runs = std::to_string(done + ran) + " of " + Runs(slice.Count());
    if (csv && !csvOnStdout)
      std::fprintf(stderr, "%s: interrupted after %s; %s keeps them: continue with %s\n", Program, runs.c_str(),
                   Quoted(csvPath).c_str(), ResumeCommand(csvPath).c_str());
    else
      std::fprintf(stderr, "%s: interrupted after %s\n", Program, runs.c_str());
    return 128 + StopSignal();
  }
  if (!ok) {
    DiscardOutputFiles();
    return 1;
  }
  OutputFile* const files[] = {&plot};
  if (!FinishFiles(plot, files, tally, s)) return 1;
  // Standard output holding the CSV or the picture takes no summary.
  if (!csvOnStdout && !IsStandardStream(o.plotPath)) std::fputs(SurveySummary(tally, s).c_str(), stdout);
  return EndStandardOutput(Program);
}

// merge's inputs as streams, any number of times over: a file by its name,
// standard input ("-", once) read whole on first use.
class MergeInputs {
 public:
  std::unique_ptr<std::istream> Open(const char* path, std::string& message) {
    if (!IsStandardStream(path)) {
      auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
      if (!*in) message = CannotRead(path, errno);
      return *in ? std::move(in) : nullptr;
    }
    if (!read_) {
      std::ostringstream text;
      text << std::cin.rdbuf();
      if (std::cin.bad()) {
        message = std::string("cannot read standard input: ") + std::strerror(errno);
        return nullptr;
      }
      stdin_ = text.str();
      read_ = true;
    }
    return std::make_unique<std::istringstream>(stdin_);
  }

 private:
  bool read_ = false;
  std::string stdin_;
};

// An output of merge that is one of its inputs would be replaced (or, as
// standard output, appended to) while it is read: refused.
bool OutputsApartFromInputs(const SurveyOptions& o, const std::vector<const char*>& files, std::string& message) {
  std::size_t standardInputs = 0;
  struct stat out{};
  const bool haveOut = fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode);
  for (const char* input : files) {
    if (IsStandardStream(input)) {
      if (++standardInputs > 1) {
        message = "'-' (standard input) given more than once";
        return false;
      }
      continue;
    }
    for (const auto& [option, path] : {std::pair{"csv", o.csvPath}, std::pair{"plot", o.plotPath}}) {
      if (path && !IsStandardStream(path) && SameOutputFile(path, input)) {
        message = std::string("--") + option + " " + Quoted(path) + " is the input " + Quoted(input);
        return false;
      }
    }
    struct stat in{};
    if (haveOut && stat(input, &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
      message = "the input " + Quoted(input) + " is standard output's file";
      return false;
    }
  }
  return true;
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
  std::string message;
  if (!OutputsApartFromInputs(o, files, message)) return Fail(message);
  // A shard whose survey still writes it (and holds its lock) is refused;
  // the shared locks keep writers off it until the merge ends.
  struct Locks {
    std::vector<int> fds;
    ~Locks() {
      for (const int fd : fds) close(fd);
    }
  } locks;
  for (const char* file : files) {
    if (IsStandardStream(file)) continue;
    const int fd = OpenLockedForReading(file, message);
    if (fd < 0) return Fail(message);
    locks.fds.push_back(fd);
  }
  struct Shard {
    const char* path;
    SurveySettings settings;
  };
  MergeInputs inputs;
  std::map<std::uint64_t, Shard> shards;
  SurveySettings common;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto in = inputs.Open(files[i], message);
    if (!in) return Fail(message);
    std::string header;
    std::uint64_t offset = 0;
    SurveySettings s;
    if (!ReadHeader(*in, header, offset) || !ParseSurveyHeader(header, s))
      return Fail(FileDisplayName(files[i], false) + " is not a survey CSV of xor-survey " XOR_VERSION);
    if (i == 0) common = s;
    const SurveyRange& a = common.range;
    if (s.range.seeds != a.seeds || s.range.first != a.first || s.range.last != a.last ||
        s.passes != common.passes || s.threshold != common.threshold || s.shards != common.shards)
      return Fail("mixed settings: " + FileDisplayName(files[0], false) + " and " + FileDisplayName(files[i], false) +
                  " are of different surveys");
    const auto [at, fresh] = shards.emplace(s.shard, Shard{files[i], s});
    if (!fresh)
      return Fail("overlap: " + FileDisplayName(at->second.path, false) + " and " + FileDisplayName(files[i], false) +
                  " are both shard " + std::to_string(s.shard) + "/" + std::to_string(s.shards));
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
    const auto in = inputs.Open(shard.path, message);
    if (!in) return Fail(message);
    std::string header, problem;
    std::uint64_t offset = 0, rows = 0;
    ReadHeader(*in, header, offset);
    const SurveyRange slice = ShardSlice(shard.settings);
    const auto headerLines = static_cast<std::uint64_t>(std::count(header.begin(), header.end(), '\n'));
    if (!ReadRows(*in, shard.settings, slice, tally, headerLines, rows, offset, problem))
      return Fail(FileDisplayName(shard.path, false) + problem);
    if (rows != slice.Count())
      return Fail("gap: " + FileDisplayName(shard.path, false) + " holds " + std::to_string(rows) + " of its " +
                  std::to_string(slice.Count()) + " runs (finish it with --resume)");
  }
  const bool csvOnStdout = !o.csvPath || IsStandardStream(o.csvPath);
  OutputFile csv, plot;
  if ((o.csvPath && !OpenOutputFile(csv, o.csvPath, message)) ||
      (o.plotPath && !OpenOutputFile(plot, o.plotPath, message))) {
    DiscardOutputFiles();
    return Fail(message);
  }
  std::FILE* out = o.csvPath ? csv.stream : stdout;
  std::fputs(SurveyHeader(whole).c_str(), out);
  for (const auto& [k, shard] : shards) {
    const auto in = inputs.Open(shard.path, message);
    if (!in) return Fail(message);
    std::string header;
    std::uint64_t offset = 0;
    ReadHeader(*in, header, offset);
    std::string line;
    for (std::uint64_t index = ShardSlice(shard.settings).first; std::getline(*in, line) && !in->eof(); ++index) {
      if (shard.settings.format == 1) AppendEnd(line, shard.settings, index);
      line += '\n';
      std::fwrite(line.data(), 1, line.size(), out);
    }
  }
  if (csvOnStdout && EndStandardOutput(Program) != 0) {
    DiscardOutputFiles();
    return 1;
  }
  OutputFile* const outputs[] = {&csv, &plot};
  if (!FinishFiles(plot, outputs, tally, whole)) return 1;
  if (!csvOnStdout && !IsStandardStream(o.plotPath)) std::fputs(SurveySummary(tally, whole).c_str(), stdout);
  return EndStandardOutput(Program);
}

// merge's arguments: its options (each with its value) for the table, the
// rest as the files.
void SplitMergeArguments(int argc, char** argv, std::vector<const char*>& options, std::vector<const char*>& files) {
  // ParseArguments takes a vector shaped like main's, with the program name in front; the loop
  // starts at 2 to leave out the word merge.
  options.push_back(argv[0]);
  bool ended = false;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // A lone - counts as a file name, as does everything after --.
    if (ended || arg.size() < 2 || arg[0] != '-') {
      files.push_back(argv[i]);
      continue;
    }
    if (arg == "--") {
      ended = true;
      continue;
    }
    options.push_back(argv[i]);
    // A value after = is already part of the argument, and a last argument has none to take; the
    // second test also keeps argv[++i] within bounds.
    if (arg.find('=') != arg.npos || i + 1 >= argc) continue;
    // The value moves along with its option, or it would be taken for a shard. From "merge a.csv
    // --csv out.csv b.csv" the options get --csv and out.csv, the files a.csv and b.csv.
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
  // Standard output is one file: a path that names it again would write
  // over what goes there; "-" asks for it.
  if (!DistinctOutputFiles("plot", options.plotPath, "csv", merge && !options.csvPath ? "-" : options.csvPath,
                           message) ||
      !NotStandardOutputFile("csv", options.csvPath, message) ||
      !NotStandardOutputFile("plot", options.plotPath, message) ||
      !NotStandardOutputFile("resume", options.resumePath, message))
    return Fail(message);
  if (merge) return Merge(options, files);
  if (options.haveTimes && options.haveSeeds) return Fail("--times and --seeds exclude each other");
  if (options.csvPath && options.resumePath) return Fail("--csv and --resume exclude each other (--resume appends to its file)");
  if (IsStandardStream(options.resumePath)) return Fail("--resume needs a file: standard output cannot be appended to");
  if (!DistinctOutputFiles("plot", options.plotPath, "resume", options.resumePath, message)) return Fail(message);
  if (options.settings.shards > options.settings.range.Count())
    return Fail("--shard " + std::to_string(options.settings.shard) + "/" + std::to_string(options.settings.shards) +
                ": more shards than the range's " + std::to_string(options.settings.range.Count()) + " runs");
  return Survey(options);
}
