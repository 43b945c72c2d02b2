// Files written whole or not at all: the text goes to a temporary file beside
// the target, which replaces the target only once every byte is written, so
// a failure or an interruption never leaves half a file under its name.
#pragma once

#include <cstdio>
#include <string>

namespace xt {

struct WholeFile {
  std::string path;      // the target
  std::string tempPath;  // where the text goes until Commit
  std::FILE* file = nullptr;
};

// Creates the temporary file (so an unwritable place is known before any
// work); false with a one-line message (without the program's name).
bool OpenWholeFile(WholeFile& w, const std::string& path, std::string& message);
// Writes out and renames the temporary file over the target; false with a
// message if any of it failed, and then the target is untouched.
bool CommitWholeFile(WholeFile& w, std::string& message);
// Removes the temporary file; the target is untouched.
void AbandonWholeFile(WholeFile& w);

}  // namespace xt
