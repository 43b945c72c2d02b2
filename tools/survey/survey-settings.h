// --resume's settings: taken from the CSV's own header, so that a bare
// "xor-survey --resume FILE" continues the survey; the options given beside
// it must agree, and a mismatch names the setting, the file's value and the
// given one.
#pragma once

#include <string>

#include "tools/survey/survey.h"

namespace xt {

// Which settings the command line gave.
struct GivenSettings {
  bool range = false, passes = false, threshold = false, shard = false;
};

// Checks given (whose fields named in which were given) against the file's
// settings; false with "'x' was written with --passes 2000, not --passes 300
// as given" for the first that differs.
bool AgreeWithFile(const SurveySettings& file, const SurveySettings& given, const GivenSettings& which,
                   const char* path, std::string& message);

// The command that continues a survey kept in path: "xor-survey --resume path",
// path quoted for the shell where it needs it.
std::string ResumeCommand(const char* path);

}  // namespace xt
