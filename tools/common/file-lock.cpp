// Opening a file under flock, refused at once when another holder has it.
#include "tools/common/file-lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/common/cli.h"
#include "tools/common/output-file.h"

namespace xt {

namespace {

// Takes the lock on fd, a file opened as path, without waiting; a file that
// is no regular file is left unlocked. False, fd closed, with the message
// where another holder has it or the lock fails.
bool Lock(int fd, int kind, const char* path, std::string& message) {
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  if (flock(fd, kind | LOCK_NB) == 0) return true;
  const int error = errno;
  close(fd);
  message = error == EWOULDBLOCK ? Quoted(path) + " is locked: another program is writing it"
                                 : kind == LOCK_EX ? CannotWrite(path, error) : CannotRead(path, error);
  return false;
}

}  // namespace

int OpenLockedForWriting(const char* path, bool create, std::string& message) {
  // An existing file (--resume) is written through this descriptor, cut to
  // its whole rows and appended to; its rows are read back through a stream
  // of their own once the lock is held. Opened for reading too, so that a
  // file that cannot be read is refused here, before anything is locked.
  const int fd = open(path, (create ? O_CREAT | O_WRONLY : O_RDWR) | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A file to continue that is not there is one that cannot be read.
    message = create ? CannotWrite(path, errno) : CannotRead(path, errno);
    return -1;
  }
  return Lock(fd, LOCK_EX, path, message) ? fd : -1;
}

int OpenLockedForReading(const char* path, std::string& message) {
  // Non-blocking, so that a FIFO opens without waiting for its writer; the
  // descriptor is only locked, never read.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    message = CannotRead(path, errno);
    return -1;
  }
  return Lock(fd, LOCK_SH, path, message) ? fd : -1;
}

}  // namespace xt
