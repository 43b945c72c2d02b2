// The settings of a survey as the options name them, compared with a CSV's.
#include "tools/survey/survey-settings.h"

#include "tools/common/cli.h"
#include "tools/common/file-names.h"

namespace xt {

namespace {
// Prints a range in the form the user would type, so that both sides of the mismatch message read
// as options: "--seeds 0x00000000..0x0000FFFF", for instance.
std::string RangeOption(const SurveyRange& r) { return (r.seeds ? "--seeds " : "--times ") + RangeText(r); }
std::string ShardOption(const SurveySettings& s) {
  return "--shard " + std::to_string(s.shard) + "/" + std::to_string(s.shards);
}
}  // namespace

// Settings are compared in the order range, passes, threshold, shard, and the first difference
// alone is reported. One that which does not mark is skipped, as given then holds no value from
// the user. On agreement message is left untouched.
bool AgreeWithFile(const SurveySettings& file, const SurveySettings& given, const GivenSettings& which,
                   const char* path, std::string& message) {
  std::string theirs, ours;
  if (which.range && (file.range.seeds != given.range.seeds || file.range.first != given.range.first ||
                      file.range.last != given.range.last)) {
    theirs = RangeOption(file.range);
    ours = RangeOption(given.range);
  } else if (which.passes && file.passes != given.passes) {
    theirs = "--passes " + std::to_string(file.passes);
    // Thresholds are compared exactly as doubles; ThresholdText reads back as the same double, so
    // a header's value equals the one it was written from.
    ours = "--passes " + std::to_string(given.passes);
  } else if (which.threshold && file.threshold != given.threshold) {
    theirs = "--threshold " + ThresholdText(file.threshold);
    ours = "--threshold " + ThresholdText(given.threshold);
  } else if (which.shard && (file.shard != given.shard || file.shards != given.shards)) {
    // Index and count form one setting: 1/2 and 1/3 differ although both are shard 1.
    theirs = ShardOption(file);
    ours = ShardOption(given);
  } else {
    return true;
  }
  message = Quoted(path) + " was written with " + theirs + ", not " + ours +
            " as given (--resume takes its settings from the file; leave them out)";
  return false;
}

std::string ResumeCommand(const char* path) { return "xor-survey --resume " + ShellWord(path); }

}  // namespace xt
