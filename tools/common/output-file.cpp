// Temporary files beside their targets, renamed into place when complete;
// the registry that lets a failure or a signal handler remove them.
#include "tools/common/output-file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/cli.h"
#include "tools/common/exit-signals.h"
#include "tools/common/file-names.h"

namespace xt {

namespace {
constexpr int MaxFiles = 8;
OutputFile* registered[MaxFiles] = {};
int registeredCount = 0;

// Async-signal-safe: the handler reads only the fixed temporary names.
void RemoveTemporaries() {
  for (int i = 0; i < registeredCount; ++i)
    if (registered[i] != nullptr && registered[i]->temporary[0] != '\0') unlink(registered[i]->temporary);
}

void Unregister(OutputFile& file) {
  for (int i = 0; i < registeredCount; ++i)
    if (registered[i] == &file) registered[i] = nullptr;
}

// The directory part of path ("." when it has none) and its last component.
void SplitPath(const char* path, std::string& directory, std::string& name) {
  const std::string text = path;
  const std::size_t slash = text.find_last_of('/');
  if (slash == std::string::npos) {
    directory.assign(1, '.');
    name = text;
  } else {
    directory.assign(text, 0, slash == 0 ? 1 : slash);  // "/" for a name in the root
    name.assign(text, slash + 1);
  }
}

// Where a dangling symbolic link points: its target, relative to the link's
// directory, followed through further links; path itself when it is no link.
// False with errno set (ELOOP after as many links as the kernel follows).
bool FollowLinks(const char* path, std::string& out) {
  out = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link{};
    if (lstat(out.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return true;
    char target[PATH_MAX];
    const ssize_t n = readlink(out.c_str(), target, sizeof target - 1);
    if (n < 0) return false;
    target[n] = '\0';
    if (target[0] == '/') {
      out = target;
    } else {
      std::string directory, name;
      SplitPath(out.c_str(), directory, name);
      out = directory + "/" + target;
    }
  }
  errno = ELOOP;
  return false;
}

// path with its symbolic links resolved, a dangling last one too; for a file
// that does not exist yet, its resolved directory and its name. False with
// errno set.
bool ResolvePath(const char* given, std::string& resolved) {
  if (char* full = realpath(given, nullptr)) {
    resolved = full;
    std::free(full);
    return true;
  }
  if (errno != ENOENT) return false;
  std::string followed;
  if (!FollowLinks(given, followed)) return false;
  const char* path = followed.c_str();
  std::string directory, name;
  SplitPath(path, directory, name);
  if (name.empty() || name == "." || name == "..") {
    errno = EISDIR;
    return false;
  }
  char* full = realpath(directory.c_str(), nullptr);
  if (full == nullptr) return false;
  resolved = std::string(full) + (std::strcmp(full, "/") == 0 ? "" : "/") + name;
  std::free(full);
  return true;
}

bool CopyInto(char (&out)[PATH_MAX], const std::string& text) {
  if (text.size() >= PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(out, text.c_str(), text.size() + 1);
  return true;
}

// The mode a new file gets, as fopen would create it.
mode_t NewFileMode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}
}  // namespace

std::string CannotWrite(const char* path, int error) {
  return "cannot write " + Quoted(path) + ": " + std::strerror(error);
}
std::string CannotRead(const char* path, int error) {
  return "cannot read " + Quoted(path) + ": " + std::strerror(error);
}

bool SameOutputFile(const char* a, const char* b) {
  if (IsStandardStream(a) || IsStandardStream(b)) return IsStandardStream(a) && IsStandardStream(b);
  struct stat sa{}, sb{};
  const bool haveA = stat(a, &sa) == 0, haveB = stat(b, &sb) == 0;
  if (haveA || haveB) return haveA && haveB && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  std::string ra, rb;
  return ResolvePath(a, ra) && ResolvePath(b, rb) && ra == rb;
}

bool DistinctOutputFiles(const char* optionA, const char* a, const char* optionB, const char* b,
                         std::string& message) {
  if (a == nullptr || b == nullptr || !SameOutputFile(a, b)) return true;
  message = std::string("--") + optionA + " and --" + optionB + " name the same file " + Quoted(a);
  return false;
}

bool OpenOutputFile(OutputFile& file, const char* path, std::string& message) {
  file = OutputFile{};
  file.path = path;
  if (IsStandardStream(path)) {
    file.stream = stdout;  // written as it goes, like a device
    return true;
  }
  struct stat existing{};
  const bool exists = stat(path, &existing) == 0;
  if (exists && S_ISDIR(existing.st_mode)) {
    message = CannotWrite(path, EISDIR);
    return false;
  }
  if (exists && !S_ISREG(existing.st_mode)) {
    // A device or FIFO cannot be replaced, and renaming onto /dev/null as
    // root would replace the device itself: written as it stands.
    file.stream = std::fopen(path, "w");
    if (file.stream == nullptr) {
      message = CannotWrite(path, errno);
      return false;
    }
  } else {
    std::string resolved;
    if (!ResolvePath(path, resolved) || !CopyInto(file.target, resolved)) {
      message = CannotWrite(path, errno);
      return false;
    }
    std::string directory, name;
    SplitPath(file.target, directory, name);
    if (!CopyInto(file.temporary, directory + "/." + name + ".XXXXXX")) {
      message = CannotWrite(path, errno);
      return false;
    }
    if (registeredCount == 0) AtTerminatingSignal(RemoveTemporaries);
    if (registeredCount == MaxFiles) {
      message = CannotWrite(path, EMFILE);
      return false;
    }
    // Registered before it exists, so a signal at any moment removes it.
    registered[registeredCount++] = &file;
    const int fd = mkostemp(file.temporary, O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      file.temporary[0] = '\0';
      message = CannotWrite(path, error);
      return false;
    }
    fchmod(fd, exists ? existing.st_mode & 07777 : NewFileMode());
    file.stream = fdopen(fd, "w");
    if (file.stream == nullptr) {
      const int error = errno;
      close(fd);
      unlink(file.temporary);
      file.temporary[0] = '\0';
      message = CannotWrite(path, error);
      return false;
    }
  }
  return true;
}

bool OutputFileFailed(OutputFile& file, int& error) {
  if (file.stream == nullptr || !std::ferror(file.stream)) return false;
  errno = EIO;
  std::fflush(file.stream);  // repeats the failed write, for its reason
  error = errno;
  return true;
}

bool CommitOutputFiles(std::span<OutputFile* const> files, std::string& message) {
  for (OutputFile* file : files) {
    if (file->stream == nullptr) continue;
    bool ok = std::fflush(file->stream) == 0 && !std::ferror(file->stream);
    int error = ok ? 0 : errno;
    // Synced before the rename, so a crash leaves the old file or the new one.
    if (ok && file->temporary[0] != '\0' && fsync(fileno(file->stream)) != 0) {
      ok = false;
      error = errno;
    }
    if (file->stream != stdout && std::fclose(file->stream) != 0 && ok) {
      ok = false;
      error = errno;
    }
    file->stream = nullptr;
    if (!ok) {
      message = "write error on " + FileDisplayName(file->path, true) + ": " + std::strerror(error == 0 ? EIO : error);
      DiscardOutputFiles();
      return false;
    }
  }
  for (OutputFile* file : files) {
    if (file->temporary[0] == '\0') continue;
    if (rename(file->temporary, file->target) != 0) {
      message = CannotWrite(file->path, errno);
      DiscardOutputFiles();
      return false;
    }
    file->temporary[0] = '\0';
    Unregister(*file);
  }
  return true;
}

void DiscardOutputFiles() {
  for (int i = 0; i < registeredCount; ++i) {
    OutputFile* file = registered[i];
    if (file == nullptr) continue;
    if (file->stream != nullptr && file->stream != stdout) std::fclose(file->stream);
    file->stream = nullptr;
    if (file->temporary[0] != '\0') unlink(file->temporary);
    file->temporary[0] = '\0';
    registered[i] = nullptr;
  }
}

}  // namespace xt
