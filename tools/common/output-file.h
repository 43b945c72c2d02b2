// The tools' output files, written whole or not at all: each goes to a
// temporary file beside its target and is renamed into place only when it
// is complete; on any failure, and on a terminating signal, the temporary
// files are removed and every existing file is left as it was.
#pragma once

#include <climits>
#include <cstdio>
#include <span>
#include <string>

namespace xt {

struct OutputFile {
  const char* path = nullptr;    // as the user gave it; null when not in use
  std::FILE* stream = nullptr;   // where the contents go while open
  // A regular file is replaced by renaming the temporary onto target (the
  // given path with its symbolic links resolved). Anything else (a device
  // such as /dev/null, a FIFO) is written directly: temporary is then "".
  char target[PATH_MAX] = {};
  char temporary[PATH_MAX] = {};
};

// Whether two paths name the same file: by device and inode where it
// exists, by the path with its symbolic links resolved where it does not
// (a dangling link resolves to the file it would create). "-" (standard
// output) is the same only as "-".
bool SameOutputFile(const char* a, const char* b);

// Refuses two options that name one file, as SameOutputFile tells: false
// with "--a and --b name the same file 'x'". Either path may be null (the
// option not given), and then they differ.
bool DistinctOutputFiles(const char* optionA, const char* a, const char* optionB, const char* b,
                         std::string& message);

// The line for a file that cannot be opened for writing: "cannot write 'x':
// reason".
std::string CannotWrite(const char* path, int error);
// The same for reading: "cannot read 'x': reason".
std::string CannotRead(const char* path, int error);

// Opens file for path; false with a one-line message ("cannot write 'x':
// reason") when its temporary cannot be created. Registers the file, so a
// failure or a terminating signal removes its temporary. "-" is standard
// output, written as it goes and flushed, never closed, at the commit.
bool OpenOutputFile(OutputFile& file, const char* path, std::string& message);

// Whether writing to file has failed so far; error then holds the reason.
bool OutputFileFailed(OutputFile& file, int& error);

// Completes every file (flush, sync, close), and only when all of them are
// complete renames each into place. False with a one-line message after
// any failure, having removed the temporaries.
bool CommitOutputFiles(std::span<OutputFile* const> files, std::string& message);

// Closes every registered file not yet committed and removes its temporary.
void DiscardOutputFiles();

}  // namespace xt
