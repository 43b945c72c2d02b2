// Running a program from a test: no terminal, standard input from /dev/null
// or a given text, standard output and error captured.
#pragma once

#include <string>
#include <vector>

struct ToolRun {
  int exitCode;  // -1 when the program did not start or did not exit normally
  std::string out;
  std::string err;
};

// Runs program (a path, or a name looked up on PATH) with args; input, if
// given, is its standard input.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const std::string* input = nullptr);
