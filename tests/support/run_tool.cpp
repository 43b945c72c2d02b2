// Forks the program with its output going to temporary files, then reads
// them back once it has exited; a pipe that only the child holds tells when
// it is gone, so the deadline is kept by poll, not by sleeping. A program of
// a cross build goes behind the emulator (XOR_TEST_EMULATOR: its words
// separated by '|', empty natively).
#include "tests/support/run_tool.h"

#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace {
std::string ReadAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}

// The file posix_spawnp would run for program: itself when it names a path,
// else the first executable of that name on PATH ("" if none). The emulator
// takes only paths.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* dirs = std::getenv("PATH");
  std::stringstream list(dirs ? dirs : "");
  for (std::string dir; std::getline(list, dir, ':');)
    if (access((dir + "/" + program).c_str(), X_OK) == 0) return dir + "/" + program;
  return "";
}

// The ELF machine a file was built for, 0 for anything else (a script, a
// missing file).
Elf64_Half MachineOf(const std::string& path) {
  std::FILE* file = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!file) return 0;
  Elf64_Ehdr header{};
  const bool read = std::fread(&header, sizeof header, 1, file) == 1;
  std::fclose(file);
  if (!read || std::string_view(reinterpret_cast<const char*>(header.e_ident), SELFMAG) != ELFMAG) return 0;
  return header.e_machine;  // at the same offset in 32-bit files, in the file's byte order
}
}  // namespace

Command::Command(const std::string& program, const std::vector<std::string>& args) {
  const std::string emulator = XOR_TEST_EMULATOR;
  const std::string path = emulator.empty() ? program : Resolve(program);
  if (!emulator.empty() && MachineOf(path) == MachineOf("/proc/self/exe")) {
    std::stringstream words(emulator);
    for (std::string word; std::getline(words, word, '|');) words_.push_back(word);
    words_.push_back(path);
  } else {
    words_.push_back(program);
  }
  words_.insert(words_.end(), args.begin(), args.end());
  for (std::string& word : words_) argv_.push_back(word.data());
  argv_.push_back(nullptr);
}

bool BehindEmulator() { return !std::string_view(XOR_TEST_EMULATOR).empty(); }

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const std::string* input) {
  ToolSetup setup;
  setup.input = input;
  return RunTool(program, args, setup);
}

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args, const ToolSetup& setup) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::FILE* in = setup.input ? std::tmpfile() : nullptr;
  int life[2];
  if (!out || !err || (setup.input && !in) || pipe2(life, O_CLOEXEC) != 0) return ToolRun{-1, "", "no temporary file"};
  if (in) {
    std::fwrite(setup.input->data(), 1, setup.input->size(), in);
    std::fflush(in);
    std::rewind(in);
  }
  Command command(program, args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int none = in ? fileno(in) : open("/dev/null", O_RDONLY);
    if (none < 0 || dup2(none, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0) _exit(126);
    // Kept open across exec: its end tells the parent that the program is gone.
    if (dup2(life[1], 100) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    if (setup.child) setup.child();
    execvp(command.path(), command.argv());
    _exit(127);
  }
  close(life[1]);
  ToolRun run{-1, "", ""};
  if (pid > 0) {
    // Behind the emulator the same work takes some 20 times as long.
    const int seconds = setup.deadlineSeconds * (BehindEmulator() ? 5 : 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    pollfd gone{life[0], POLLIN, 0};
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        run.timedOut = true;
        kill(pid, SIGKILL);
        break;
      }
      const int ready = poll(&gone, 1, static_cast<int>(left.count()));
      if (ready > 0) break;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status) && !run.timedOut) run.signal = WTERMSIG(status);
  }
  close(life[0]);
  if (in) std::fclose(in);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  return run;
}
