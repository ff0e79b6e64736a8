#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Half the default pipe capacity. Writes that never fill a pipe let its
// reader drain it while more is read, which measured nearly twice as fast
// as pipe-sized blocks; a bulk copy still pays only one write per 8 reads.
// Reads land here directly, so that no byte is copied twice.
constexpr size_t kOutputSize = size_t{32} * 1024;
// A standard output opened with O_DIRECT takes only page-aligned buffers.
constexpr size_t kPageSize = 4096;

alignas(kPageSize) char output_buffer[kOutputSize];
size_t output_used = 0;

// Sleeps until fd can take more. Some parents hand down a terminal or pipe
// that another process set non-blocking; waiting for it to drain is not
// waiting for input, and giving up would lose data.
bool WaitWritable(int fd) {
  pollfd pfd = {fd, POLLOUT, 0};
  for (;;) {
    int r = poll(&pfd, 1, -1);
    if (r > 0)
      return (pfd.revents & POLLNVAL) == 0;
    if (r == -1 && errno != EINTR)
      return false;
  }
}

}  // namespace

bool WriteAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n > 0) {
      buf += n;
      len -= static_cast<size_t>(n);
    } else if (n == -1 && errno == EINTR) {
      continue;
    } else if (n == -1 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitWritable(fd))
        return false;
    } else {
      return false;
    }
  }
  return true;
}

char* OutputRoom(size_t len) {
  if (kOutputSize - output_used < len && !OutputFlush())
    return nullptr;
  return output_buffer + output_used;
}

void OutputCommit(size_t len) {
  output_used += len;
}

bool OutputString(const char* s) {
  size_t len = strlen(s);
  while (len > 0) {
    size_t take = len < kOutputSize ? len : kOutputSize;
    char* room = OutputRoom(take);
    if (room == nullptr)
      return false;
    memcpy(room, s, take);
    OutputCommit(take);
    s += take;
    len -= take;
  }
  return true;
}

bool OutputFlush() {
  size_t used = output_used;
  output_used = 0;
  return WriteAll(STDOUT_FILENO, output_buffer, used);
}

bool OutputWritable() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return flags != -1 && (flags & O_ACCMODE) != O_RDONLY;
}

bool OutputFeeds(int fd) {
  struct stat in;
  struct stat out;
  if (fstat(fd, &in) == -1 || fstat(STDOUT_FILENO, &out) == -1)
    return false;
  if (!S_ISREG(in.st_mode) || in.st_dev != out.st_dev ||
      in.st_ino != out.st_ino)
    return false;
  // The input is read from its start. Output written in place from there
  // on only ever overwrites bytes already read.
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  return (flags != -1 && (flags & O_APPEND) != 0) ||
         lseek(STDOUT_FILENO, 0, SEEK_CUR) > 0;
}
