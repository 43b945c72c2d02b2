// xor-replay's output files through the shared whole-or-nothing writing.
#include "tools/replay/replay-files.h"

#include <cstring>
#include <initializer_list>

#include "tools/common/file-names.h"

namespace xt {

namespace {
// The fatal flush takes no arguments, so its files and title wait here. This is a pointer, not a
// copy: the files must outlive the run.
ReplayFiles* fatalFiles = nullptr;
std::string fatalTitle;

void FinishOnRuntimeError() {
  FlushReplayOutput();
  std::string message;
  // No caller is left to take the message, so a failure is printed here.
  if (fatalFiles != nullptr && !FinishReplayFiles(*fatalFiles, fatalTitle.c_str(), message))
    std::fprintf(stderr, "xor-replay: %s\n", message.c_str());
}
}  // namespace

// A path not given counts as opened; the chain stops at the first refusal, whose message is kept.
bool OpenReplayFiles(ReplayFiles& files, const ReplayOptions& options, std::string& message) {
  // Both are opened before the run, so that a bad name costs no run.
  const bool ok = (!options.csvPath || OpenOutputFile(files.csv, options.csvPath, message)) &&
                  (!options.plotPath || OpenOutputFile(files.plot, options.plotPath, message)) &&
                  (!options.surfacePath || OpenOutputFile(files.surface, options.surfacePath, message));
  if (!ok) {
    // Also drops files opened before the refused one.
    DiscardOutputFiles();
    return false;
  }
  if (files.csv.stream) WriteCurveCsvHeader(files.csv.stream);
  files.panels.reserve(options.surfaceCount);
  return true;
}

void AddSurface(ReplayFiles& files, const Net& net, std::uint64_t pass) {
  if (files.surface.stream) files.panels.push_back(SurfaceOf(net, pass));
}

// During the run this mainly watches the CSV, since the pictures are written only in
// FinishReplayFiles.
bool ReplayFilesFailed(ReplayFiles& files, std::string& message) {
  for (OutputFile* file : {&files.csv, &files.plot, &files.surface}) {
    int error = 0;
    if (OutputFileFailed(*file, error)) {
      message = "write error on " + FileDisplayName(file->path, true) + ": " + std::strerror(error);
      return true;
    }
  }
  return false;
}

bool FinishReplayFiles(ReplayFiles& files, const char* title, std::string& message) {
  if (files.plot.stream) WriteLearningCurveSvg(files.plot.stream, files.sketch, title);
  if (files.surface.stream) WriteSurfaceSvg(files.surface.stream, files.panels, title);
  OutputFile* const all[] = {&files.csv, &files.plot, &files.surface};
  // The pictures must be drawn before this commit, which takes all three entries, used or not.
  return CommitOutputFiles(all, message);
}

void FinishReplayFilesOnRuntimeError(ReplayFiles& files, std::string title) {
  fatalFiles = &files;
  fatalTitle = std::move(title);
  // Registered last, so the handler finds both variables set.
  SetFatalFlush(FinishOnRuntimeError);
}

}  // namespace xt
