#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Reads land in the output buffer directly, so that no byte is copied
// twice, and the buffer is written out a block at a time. The block is
// chosen at the start by what standard output is:
// - a pipe gets half its capacity. Writes that never fill a pipe let its
//   reader drain it while more is read; into a default pipe, larger
//   blocks fill it and made copies take up to twice as long.
// - a regular file or /dev/null, which never fills, gets the largest
//   block: fewer writes, at no cost to anyone.
// - a socket gets 128 KiB, which measured as fast as larger blocks.
// - anything else, a terminal among them, gets 32 KiB, half a default pipe.
constexpr size_t kMaxBlock = size_t{256} * 1024;
constexpr size_t kSocketBlock = size_t{128} * 1024;
constexpr size_t kDefaultBlock = size_t{32} * 1024;
// O_DIRECT takes only whole blocks from an aligned buffer; a page is a
// whole number of blocks on the devices it is used on.
constexpr size_t kPageSize = 4096;
// Not O_ACCMODE: musl counts O_PATH in it.
constexpr int kAccessBits = O_RDONLY | O_WRONLY | O_RDWR;
// How often a refused O_DIRECT write is tried without O_DIRECT before the
// refusal counts: each try loses only to a sibling that put O_DIRECT back
// in between, and a real EINVAL must still end the copy.
constexpr int kUndirectedTries = 100;
// Every pseudo-terminal slave has this major number; its minor is the
// terminal's index.
constexpr unsigned int kPtySlaveMajor = 136;
// /dev/null is device 1:3 on every Linux.
constexpr unsigned int kMemMajor = 1;
constexpr unsigned int kNullMinor = 3;

alignas(kPageSize) char output_buffer[kMaxBlock];
size_t output_used = 0;
size_t output_block = kDefaultBlock;
// Standard output's status flags and what it is, as OutputStart found them.
int output_flags = 0;
struct stat output_stat;
// Whether standard output's description may carry O_DIRECT: it did at the
// start, or it is a file that takes O_DIRECT, where a sibling process
// sharing the description may have had it off for a moment of its own.
bool output_direct = false;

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

// Whether a write refused with EINVAL may have been refused by O_DIRECT.
bool MayBeDirect(int fd) {
  if (fd == STDOUT_FILENO)
    return output_direct;
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_DIRECT) != 0;
}

// O_DIRECT refuses a write whose length or file offset is not a whole
// number of blocks. Such a write goes through with O_DIRECT taken off the
// description, and put back at once: the caller shares the description
// and expects it as it was. Signals are held while O_DIRECT is off, so
// that one cannot end the tool with the description left without it.
ssize_t WriteUndirected(int fd, const char* buf, size_t len) {
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  if (sigprocmask(SIG_BLOCK, &all, &old) == -1)
    return -1;
  ssize_t n = -1;
  for (int tries = 0; tries < kUndirectedTries; ++tries) {
    int flags = fcntl(fd, F_GETFL);
    if (flags == -1)
      break;
    // Only what this process took off is put back: a sibling that has it
    // off for its own write puts it back itself, and flags read while it
    // was off would take it off for good.
    bool took_off = (flags & O_DIRECT) != 0;
    if (took_off && fcntl(fd, F_SETFL, flags & ~O_DIRECT) == -1)
      break;
    n = write(fd, buf, len);
    int write_errno = errno;
    // Back onto the flags as they are now: another process may have
    // changed them since.
    int now = fcntl(fd, F_GETFL);
    if (now == -1 || (took_off && (now & O_DIRECT) == 0 &&
                      fcntl(fd, F_SETFL, now | O_DIRECT) == -1)) {
      n = -1;
      break;
    }
    errno = write_errno;
    // Refused while O_DIRECT was back on: a sibling put it back in
    // between, so the write is tried again.
    if (n != -1 || errno != EINVAL || (now & O_DIRECT) == 0)
      break;
  }
  int saved = errno;
  sigprocmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

// Writes out what the stream holds, but for a standard output that may
// carry O_DIRECT only its whole pages: the rest moves to the front of the
// buffer, so that later writes start aligned and go direct too.
bool OutputDrain() {
  size_t keep = output_direct ? output_used % kPageSize : 0;
  size_t whole = output_used - keep;
  if (!WriteAll(STDOUT_FILENO, output_buffer, whole))
    return false;
  memmove(output_buffer, output_buffer + whole, keep);
  output_used = keep;
  return true;
}

// Whether standard output is the master of the pseudo-terminal whose
// slave is in: every line copied would be typed at the slave again. Only
// a slave whose number is the master's index is looked at more closely,
// and then through an O_PATH descriptor, which opens no terminal: closing
// a terminal's last slave would hang up its master for everyone.
bool IsMasterOf(const struct stat& in) {
  unsigned int index = 0;
  if (major(in.st_rdev) != kPtySlaveMajor ||
      ioctl(STDOUT_FILENO, TIOCGPTN, &index) == -1 ||
      minor(in.st_rdev) != index)
    return false;
  // Each devpts instance, one per container, numbers its terminals anew.
  int peer = ioctl(STDOUT_FILENO, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC);
  if (peer == -1)
    return false;
  struct stat slave;
  bool same = fstat(peer, &slave) == 0 && slave.st_dev == in.st_dev &&
              slave.st_ino == in.st_ino;
  close(peer);
  return same;
}

// The write block for standard output, by what it is.
size_t BlockFor(const struct stat& out) {
#ifdef EAGERREAD_FIXED_BLOCK
  // bench/run's variant with one block for every output, which the
  // choice below is measured against.
  (void)out;
  return EAGERREAD_FIXED_BLOCK;
#endif
  if (S_ISFIFO(out.st_mode)) {
    int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (capacity == -1)
      return kDefaultBlock;
    size_t half = static_cast<size_t>(capacity) / 2 / kPageSize * kPageSize;
    return half < kPageSize ? kPageSize : half > kMaxBlock ? kMaxBlock : half;
  }
  if (S_ISREG(out.st_mode) ||
      (S_ISCHR(out.st_mode) && major(out.st_rdev) == kMemMajor &&
       minor(out.st_rdev) == kNullMinor))
    return kMaxBlock;
  if (S_ISSOCK(out.st_mode))
    return kSocketBlock;
  return kDefaultBlock;
}

}  // namespace

bool WriteAll(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, buf, len);
    if (n == -1 && errno == EINVAL && MayBeDirect(fd))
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
  if (output_block - output_used < len && !OutputDrain())
    return nullptr;
  return output_buffer + output_used;
}

void OutputCommit(size_t len) {
  output_used += len;
}

bool OutputString(const char* s) {
  size_t len = strlen(s);
  while (len > 0) {
    if (output_used >= output_block && !OutputDrain())
      return false;
    size_t take = output_block - output_used;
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
  if ((mode != O_WRONLY && mode != O_RDWR) ||
      fstat(STDOUT_FILENO, &output_stat) == -1)
    return false;
  output_direct = (output_flags & O_DIRECT) != 0 ||
                  S_ISREG(output_stat.st_mode) || S_ISBLK(output_stat.st_mode);
  output_block = BlockFor(output_stat);
  // What an O_DIRECT output keeps back must leave room for a read.
  if (output_direct && output_block < 2 * kPageSize)
    output_block = 2 * kPageSize;
  return true;
}

bool OutputFeeds(int fd) {
  struct stat in;
  const struct stat& out = output_stat;
  if (fstat(fd, &in) == -1)
    return false;
  if (S_ISCHR(in.st_mode) && S_ISCHR(out.st_mode))
    return IsMasterOf(in);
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
