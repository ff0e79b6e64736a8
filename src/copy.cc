// How one input is copied: opened without waiting, and read straight into
// the output stream.

#include "copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <sys/socket.h>
#include <unistd.h>

#include "output.h"

namespace {

constexpr size_t kReadSize = 4096;
// Each read lands in the output stream's room, which is no larger.
static_assert(kReadSize <= kMaxOutputRoom,
              "a read must fit the room that OutputRoom gives");

}  // namespace

int OpenInput(const char* path) {
  // O_NOCTTY: a session leader, such as a service, must not take a terminal
  // it reads as its own; the kernel would hang it up when the tool exits.
  return open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

CopyStop CopyInput(int fd, bool socket) {
  for (;;) {
    char* buf = OutputRoom(kReadSize);
    if (buf == nullptr)
      return {CopyEnd::kWriteFailed, errno};
    ssize_t n = socket ? recv(fd, buf, kReadSize, MSG_DONTWAIT)
                       : read(fd, buf, kReadSize);
    if (n == -1)
      return {CopyEnd::kReadFailed, errno};
    if (n == 0)
      return {CopyEnd::kEndOfData, 0};
    OutputCommit(static_cast<size_t>(n));
  }
}
