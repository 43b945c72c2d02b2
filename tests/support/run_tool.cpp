// Forks the program with its output going to temporary files, then reads
// them back once it has exited; a pipe that only the child holds tells when
// it is gone, so the deadline is kept by poll, not by sleeping.
#include "tests/support/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

namespace {
std::string ReadAll(std::FILE* file) {
  std::rewind(file);
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, n);
  std::fclose(file);
  return text;
}
}  // namespace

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
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int none = in ? fileno(in) : open("/dev/null", O_RDONLY);
    if (none < 0 || dup2(none, 0) < 0 || dup2(fileno(out), 1) < 0 || dup2(fileno(err), 2) < 0) _exit(126);
    // Kept open across exec: its end tells the parent that the program is gone.
    if (dup2(life[1], 100) < 0) _exit(126);
    signal(SIGPIPE, SIG_DFL);
    if (setup.child) setup.child();
    execvp(program.c_str(), argv.data());
    _exit(127);
  }
  close(life[1]);
  ToolRun run{-1, "", ""};
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(setup.deadlineSeconds);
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
