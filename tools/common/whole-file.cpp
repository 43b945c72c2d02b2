// Whole files by a temporary file in the target's directory (a rename is
// atomic only within one file system) and rename(2).
#include "tools/common/whole-file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace xt {

bool OpenWholeFile(WholeFile& w, const std::string& path, std::string& message) {
  w.path = path;
  std::vector<char> name(path.begin(), path.end());
  const char suffix[] = ".tmp-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);
  const int fd = mkstemp(name.data());
  if (fd < 0) {
    message = "cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  // mkstemp makes the file private; give it the mode a new file gets.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  w.tempPath = name.data();
  w.file = fdopen(fd, "w");
  if (!w.file) {
    message = "cannot write '" + path + "': " + std::strerror(errno);
    close(fd);
    unlink(w.tempPath.c_str());
    return false;
  }
  return true;
}

bool CommitWholeFile(WholeFile& w, std::string& message) {
  bool ok = std::fflush(w.file) == 0 && !std::ferror(w.file);
  int error = errno;
  if (std::fclose(w.file) != 0 && ok) {
    ok = false;
    error = errno;
  }
  w.file = nullptr;
  if (ok && std::rename(w.tempPath.c_str(), w.path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    message = "write error on '" + w.path + "': " + std::strerror(error);
    unlink(w.tempPath.c_str());
  }
  return ok;
}

void AbandonWholeFile(WholeFile& w) {
  if (w.file) std::fclose(w.file);
  w.file = nullptr;
  if (!w.tempPath.empty()) unlink(w.tempPath.c_str());
}

}  // namespace xt
