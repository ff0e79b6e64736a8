// Descriptors that the commands open for themselves, kept clear of the
// three that the caller hands over.

#include "descriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The lowest number that is none of standard input, output and error.
constexpr int kFirstFree = STDERR_FILENO + 1;
// Not O_ACCMODE: musl counts O_PATH in it.
constexpr int kAccessBits = O_RDONLY | O_WRONLY | O_RDWR;

}  // namespace

int MoveAboveStdio(int fd) {
  if (fd >= kFirstFree)
    return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, kFirstFree);
  // No message is written to standard input's number, so a descriptor of
  // the commands' own may stay there where none above standard error can
  // be had, as under a limit of 3 descriptors; standard output's number
  // is never free.
  if (moved == -1 && fd == STDIN_FILENO)
    return fd;
  int error = errno;
  // Nothing has been read through it yet: its close loses nothing.
  close(fd);
  errno = error;
  return moved;
}

int OpenAboveStdio(const char* path, int flags) {
  int fd = open(path, flags);
  return fd == -1 ? fd : MoveAboveStdio(fd);
}

bool FlagsRead(int flags) {
  int mode = flags & kAccessBits;
  return (flags & O_PATH) == 0 && (mode == O_RDONLY || mode == O_RDWR);
}

bool FlagsWrite(int flags) {
  int mode = flags & kAccessBits;
  return (flags & O_PATH) == 0 && (mode == O_WRONLY || mode == O_RDWR);
}
