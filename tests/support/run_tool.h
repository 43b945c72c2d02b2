// Running a program from a test: no terminal, standard input from /dev/null
// or a given text, standard output and error captured. In a cross build a
// program of this build runs behind the emulator that runs the tests themselves.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ToolRun {
  int exitCode;  // -1 when the program did not start or did not exit normally
  std::string out;
  std::string err;
  int signal = 0;         // the signal that ended it, if one did
  bool timedOut = false;  // killed after the deadline
};

// How a run differs from the plain one.
struct ToolSetup {
  // Runs in the child after its standard streams are set and before exec:
  // ignore a signal, close or replace a descriptor, set a limit.
  std::function<void()> child;
  // A program still running after this long is killed, and the run says so.
  int deadlineSeconds = 120;
  // The program's standard input, if given; /dev/null otherwise.
  const std::string* input = nullptr;
};

// Runs program (a path, or a name looked up on PATH) with args; input, if
// given, is its standard input.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const std::string* input = nullptr);
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const ToolSetup& setup);

// A command line for execv or posix_spawn. A program built for the machine
// this test was built for is put behind the build's emulator when there is
// one (a cross build: no binfmt handler is assumed); host programs (cmake,
// sh) and every program of a native build run as they are.
class Command {
 public:
  Command(const std::string& program, const std::vector<std::string>& args);
  const char* path() const { return words_.front().c_str(); }
  char* const* argv() { return argv_.data(); }
  // The whole command line, the emulator's words first if any.
  const std::vector<std::string>& words() const { return words_; }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

// Whether this build's programs run behind an emulator (a cross build).
bool BehindEmulator();
