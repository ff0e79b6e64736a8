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
// O_DIRECT takes only whole blocks from an aligned buffer; a page is a
// whole number of blocks on the devices it is used on.
constexpr size_t kPageSize = 4096;
// Not O_ACCMODE: musl counts O_PATH in it.
constexpr int kAccessBits = O_RDONLY | O_WRONLY | O_RDWR;

alignas(kPageSize) char output_buffer[kOutputSize];
size_t output_used = 0;
// Standard output's status flags, as OutputStart found them.
int output_flags = 0;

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

// O_DIRECT refuses a write whose length or file offset is not a whole
// number of blocks. Such a write goes through with O_DIRECT taken off the
// description, and put back at once: the caller shares the description
// and expects it as it was.
ssize_t WriteUndirected(int fd, const char* buf, size_t len) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || (flags & O_DIRECT) == 0) {
    errno = EINVAL;
    return -1;
  }
  if (fcntl(fd, F_SETFL, flags & ~O_DIRECT) == -1)
    return -1;
  ssize_t n = write(fd, buf, len);
  int saved = errno;
  if (fcntl(fd, F_SETFL, flags) == -1)
    return -1;
  errno = saved;
  return n;
}

// Writes out what the stream holds, but for an O_DIRECT standard output
// only its whole pages: the rest moves to the front of the buffer, so that
// later writes start aligned and go direct too.
bool OutputDrain() {
  size_t keep = (output_flags & O_DIRECT) != 0 ? output_used % kPageSize : 0;
  size_t whole = output_used - keep;
  if (!WriteAll(STDOUT_FILENO, output_buffer, whole))
    return false;
  memmove(output_buffer, output_buffer + whole, keep);
  output_used = keep;
  return true;
}

}  // namespace

bool WriteAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n == -1 && errno == EINVAL)
      n = WriteUndirected(fd, buf, len);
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
  if (kOutputSize - output_used < len && !OutputDrain())
    return nullptr;
  return output_buffer + output_used;
}

void OutputCommit(size_t len) {
  output_used += len;
}

bool OutputString(const char* s) {
  size_t len = strlen(s);
  while (len > 0) {
    if (output_used == kOutputSize && !OutputDrain())
      return false;
    size_t take = kOutputSize - output_used;
    if (take > len)
      take = len;
    memcpy(output_buffer + output_used, s, take);
    output_used += take;
    s += take;
    len -= take;
  }
  return true;
}

bool OutputFlush() {
  if (!OutputDrain())
    return false;
  size_t used = output_used;
  output_used = 0;
  return WriteAll(STDOUT_FILENO, output_buffer, used);
}

bool OutputStart() {
  output_flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (output_flags == -1 || (output_flags & O_PATH) != 0)
    return false;
  int mode = output_flags & kAccessBits;
  return mode == O_WRONLY || mode == O_RDWR;
}

bool OutputFeeds(int fd) {
  struct stat in;
  struct stat out;
  if (fstat(fd, &in) == -1 || fstat(STDOUT_FILENO, &out) == -1)
    return false;
  if (in.st_dev != out.st_dev || in.st_ino != out.st_ino)
    return false;
  // A pipe that is its own output hands the copy back to itself.
  if (S_ISFIFO(in.st_mode))
    return true;
  // A regular file is read from its start, so output written in place from
  // there on only ever overwrites bytes already read; and an empty one has
  // nothing to copy.
  return S_ISREG(in.st_mode) && in.st_size > 0 &&
         ((output_flags & O_APPEND) != 0 ||
          lseek(STDOUT_FILENO, 0, SEEK_CUR) > 0);
}
