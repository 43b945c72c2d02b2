// Running a program from a test: no terminal, standard input from /dev/null,
// standard output and error captured.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
  int exitCode;  // -1 when the program did not start or did not exit normally
  std::string out;
  std::string err;
};

// Runs program (a path, or a name looked up on PATH) with args.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args);
