// What the tools' file-name options mean beyond a plain path: "-" for
// standard output (an output) or standard input (an input), and the checks
// that keep an output off a file that standard output or an input already
// is, so that no two streams write over each other.
#pragma once

#include <string>

namespace xt {

// Whether path is "-": standard output for an output, standard input for an input.
bool IsStandardStream(const char* path);

// How a message names path: "standard output" or "standard input" for "-"
// (as output says), else the path quoted.
std::string FileDisplayName(const char* path, bool output);

// Refuses an output path (not "-") that names the file standard output is
// already open on, by device and inode through symbolic links: a second
// open of it would write over standard output's text. A character device
// (a terminal, /dev/null) takes both streams in turn and is allowed. False
// with "--option 'x' is standard output's file: give --option - for
// standard output". A null path passes.
bool NotStandardOutputFile(const char* option, const char* path, std::string& message);

// The one-line shell word for path: as it is when it needs no quoting,
// else in single quotes, so that a printed command works as printed.
std::string ShellWord(const char* path);

}  // namespace xt
