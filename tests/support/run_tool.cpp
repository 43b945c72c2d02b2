// Spawns the program with its output going to temporary files, then reads
// them back once it has exited; puts a program of a cross build behind the
// emulator (XOR_TEST_EMULATOR: its words separated by '|', empty natively).
#include "tests/support/run_tool.h"

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string_view>

extern char** environ;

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

ToolRun RunTool(const std::string& program, const std::vector<std::string>& args) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  if (!out || !err) return ToolRun{-1, "", "no temporary file"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&actions, fileno(err), 2);
  Command command(program, args);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, command.path(), &actions, nullptr, command.argv(), environ);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (spawned != 0 || waitpid(pid, &status, 0) != pid) status = -1;
  return ToolRun{status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out), ReadAll(err)};
}
