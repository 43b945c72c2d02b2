// xor-replay's files (--csv, --plot, --surface): opened before the run, fed beside it,
// and put in place whole when it ends, also when a runtime error ends it,
// since its lines so far are real data; removed on any failure.
#pragma once

#include <string>
#include <vector>

#include "tools/common/learning_curve.h"
#include "tools/common/output-file.h"
#include "tools/common/surface.h"
#include "tools/replay/replay.h"

namespace xt {

struct ReplayFiles {
  OutputFile csv;
  OutputFile plot;
  CurveSketch sketch;  // the picture's points, when plot is in use
  OutputFile surface;
  std::vector<SurfacePanel> panels;  // the surfaces so far, when surface is in use
};

// Opens the files that options name; false with the one line to print
// after "xor-replay: ", having removed what it opened.
bool OpenReplayFiles(ReplayFiles& files, const ReplayOptions& options, std::string& message);

// Where the run's CSV rows go and what collects its picture (null when not asked for).
inline std::FILE* CsvStream(ReplayFiles& files) { return files.csv.stream; }
inline CurveSketch* PlotSketch(ReplayFiles& files) { return files.plot.path ? &files.sketch : nullptr; }

// Whether writing a file has failed so far; message then holds the line.
bool ReplayFilesFailed(ReplayFiles& files, std::string& message);

// Takes the surface of net after pass (when surface is in use).
void AddSurface(ReplayFiles& files, const Net& net, std::uint64_t pass);

// Draws the pictures under title and puts both files in place; false with
// the one line to print, having removed the temporaries.
bool FinishReplayFiles(ReplayFiles& files, const char* title, std::string& message);

// Makes a runtime error, before its report, write out standard output's
// pending lines and then finish the files with the lines so far, the
// picture under title.
void FinishReplayFilesOnRuntimeError(ReplayFiles& files, std::string title);

}  // namespace xt
