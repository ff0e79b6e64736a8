#include "output.h"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

namespace {

// Twice the default pipe capacity: a consumer on a pipe gets full pipes,
// and a bulk copy pays one write per 32 reads.
constexpr size_t kOutputSize = 128 * 1024;

char output_buffer[kOutputSize];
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

bool OutputWrite(const char* data, size_t len) {
  while (len > 0) {
    size_t room = kOutputSize - output_used;
    size_t take = len < room ? len : room;
    memcpy(output_buffer + output_used, data, take);
    output_used += take;
    data += take;
    len -= take;
    if (output_used == kOutputSize && !OutputFlush())
      return false;
  }
  return true;
}

bool OutputString(const char* s) {
  return OutputWrite(s, strlen(s));
}

bool OutputFlush() {
  size_t used = output_used;
  output_used = 0;
  return WriteAll(STDOUT_FILENO, output_buffer, used);
}
