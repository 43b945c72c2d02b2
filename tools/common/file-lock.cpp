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

int OpenLockedForWriting(const char* path, bool create, std::string& message) {
  // An existing file (--resume) is written through this descriptor, cut to
  // its whole rows and appended to; its rows are read back through a stream
  // of their own once the lock is held. Opened for reading too, so that a
  // file that cannot be read is refused here, before anything is locked.
  const int fd = open(path, (create ? O_CREAT | O_WRONLY : O_RDWR) | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A file to continue that is not there is one that cannot be read.
    message = create ? CannotWrite(path, errno) : "cannot read " + Quoted(path) + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st{};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fd;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    message = error == EWOULDBLOCK ? Quoted(path) + " is locked: another program is writing it"
                                   : CannotWrite(path, error);
    return -1;
  }
  return fd;
}

}  // namespace xt
