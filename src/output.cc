// The output stream: one buffer that reads land in, written out whole,
// a block at a time, in blocks that suit what standard output is.

#include "output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "descriptor.h"
#include "undirected.h"

namespace {

// Reads land in the output buffer directly, so that no byte is copied
// twice, and the buffer is written out a block at a time. What standard
// output is sets the largest block it gets:
// - a pipe gets half its capacity. Writes that never fill a pipe let its
//   reader drain it while more is read; into a default pipe, larger
//   blocks fill it and made copies take up to twice as long.
// - a regular file or /dev/null, which never fills, gets 256 KiB: fewer
//   writes, at no cost to anyone.
// - a stream socket gets 128 KiB, which measured as fast as larger blocks.
// - anything else gets 32 KiB, half a default pipe. A datagram or
//   seqpacket socket sends each write as one message, and refuses one
//   larger than it can carry: a UDP datagram holds less than 64 KiB.
// Every copy starts at 32 KiB, or its output's block where that is
// smaller, and the block doubles after every kGrowAfter blocks written:
// a copy touches as many pages of the buffer as its block, and the first
// touch of a page costs more than the writes a larger block saves, until
// the copy has run long enough to pay for it. TCP, whose writes cost the
// most, doubles after every kGrowAfterTcp: starting it at its full block
// lost 5% on a 256 KiB copy, and doubling after 64 gave up most of its
// gain at 1 and 4 MiB.
constexpr size_t kMaxBlock = size_t{256} * 1024;
constexpr size_t kStreamSocketBlock = size_t{128} * 1024;
constexpr size_t kDefaultBlock = size_t{32} * 1024;
constexpr int kGrowAfter = 64;
constexpr int kGrowAfterTcp = 8;
// O_DIRECT takes only whole blocks from an aligned buffer; a page is a
// whole number of blocks on the devices it is used on.
constexpr size_t kPageSize = 4096;
// The smallest block is a page, and an O_DIRECT output's is two, of which
// up to a page less one byte is kept back: either leaves room for a read.
static_assert(kMaxOutputRoom <= kPageSize);
static_assert(kPageSize - 1 + kMaxOutputRoom <= 2 * kPageSize);
// /dev/null is device 1:3 on every Linux.
constexpr unsigned int kMemMajor = 1;
constexpr unsigned int kNullMinor = 3;

alignas(kPageSize) char output_buffer[kMaxBlock];
size_t output_used = 0;
size_t output_block = kDefaultBlock;
// What output_block grows to, and how many blocks it has written.
size_t output_top_block = kDefaultBlock;
int output_blocks_written = 0;
int output_grow_after = kGrowAfter;
// How many bytes have reached standard output, a write's in part too.
size_t output_written = 0;
// Standard output's status flags and what it is, as OutputStart found them.
int output_flags = 0;
struct stat output_stat;
// Whether standard output's description may carry O_DIRECT: it did at the
// start, or it is a file that takes O_DIRECT, where a sibling process
// sharing the description may have had it off for a moment of its own.
bool output_direct = false;
// Whether a write of the stream's last part, or a message after it, may
// have left an output that carried O_DIRECT at the start off a page.
bool output_off_page = false;
// Whether standard error reaches where standard output does: not looked
// at yet, no, or yes.
enum class Reaches { kUnknown, kNo, kYes };
Reaches output_reaches_stderr = Reaches::kUnknown;

bool IsDevNull(const struct stat& st) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == kMemMajor &&
         minor(st.st_rdev) == kNullMinor;
}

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

// One write of buf to fd; where refused is true, the write is one that
// O_DIRECT is known to refuse, and is made without it at once, as is one
// that O_DIRECT refuses. Returns what write() returned, with errno set;
// kept is false where a step around a write made without O_DIRECT failed:
// the copy ends, and what the write took is never written again.
ssize_t WriteOnce(int fd, const char* buf, size_t len, bool refused,
                  bool& kept) {
  ssize_t n = -1;
  if (refused)
    errno = EINVAL;
  else
    n = write(fd, buf, len);
  if (n == -1 && errno == EINVAL &&
      (refused || (fd == STDOUT_FILENO ? output_direct : CarriesDirect(fd)))) {
    UndirectedWrite w =
        WriteUndirected(fd, buf, len, output_flags, output_stat);
    kept = w.kept;
    n = w.written;
  }
  return n;
}

// Writes all of buf to fd as WriteAll says, the first write as WriteOnce
// says where refused is true.
bool WriteWhole(int fd, const char* buf, size_t len, bool refused) {
  while (len > 0) {
    bool kept = true;
    ssize_t n = WriteOnce(fd, buf, len, refused, kept);
    if (n > 0 && fd == STDOUT_FILENO)
      output_written += static_cast<size_t>(n);
    if (!kept)
      return false;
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

// Where in its page standard output's next write lands. Asked only once a
// write of the stream's last part may have left it off a page; where it
// cannot be told, 0, as at the start: the next write is refused, made
// without O_DIRECT, and every byte still arrives.
size_t OffsetInPage() {
  off_t at = OutputWritesAt();
  return at == -1 ? 0 : static_cast<size_t>(at) % kPageSize;
}

// Writes out what the stream holds, but for a standard output that may
// carry O_DIRECT only up to a page boundary of the file: the rest moves to
// the front of the buffer, so that later writes start aligned and go
// direct too. The write that brings the file back to a page after a
// message cannot go direct, and is made without O_DIRECT at once.
bool OutputDrain() {
  size_t skew = output_off_page ? OffsetInPage() : 0;
  size_t keep = output_direct ? (skew + output_used) % kPageSize : 0;
  // Short of the page's end, all of it waits for more.
  if (keep > output_used)
    keep = output_used;
  size_t whole = output_used - keep;
  if (!WriteWhole(STDOUT_FILENO, output_buffer, whole, skew != 0))
    return false;
  output_off_page = false;
  memmove(output_buffer, output_buffer + whole, keep);
  output_used = keep;
  return true;
}

// Counts a block written, and doubles the block after every
// output_grow_after of them, up to its largest.
void Grow() {
  if (output_block < output_top_block &&
      ++output_blocks_written == output_grow_after) {
    output_block = output_block * 2 < output_top_block ? output_block * 2
                                                       : output_top_block;
    output_blocks_written = 0;
  }
}

// The largest write block for standard output, and how soon a copy grows
// to it, by what standard output is.
void ChooseBlocks(const struct stat& out) {
#ifdef EAGERREAD_FIXED_BLOCK
  // bench/run's variant with one block for every output, which the
  // choice below is measured against.
  (void)out;
  output_top_block = EAGERREAD_FIXED_BLOCK;
  return;
#endif
  output_top_block = kDefaultBlock;
  if (S_ISFIFO(out.st_mode)) {
    int capacity = fcntl(STDOUT_FILENO, F_GETPIPE_SZ);
    if (capacity == -1)
      return;
    size_t half = static_cast<size_t>(capacity) / 2 / kPageSize * kPageSize;
    output_top_block = half < kPageSize   ? kPageSize
                       : half > kMaxBlock ? kMaxBlock
                                          : half;
  } else if (S_ISREG(out.st_mode) || IsDevNull(out)) {
    output_top_block = kMaxBlock;
  } else if (S_ISSOCK(out.st_mode)) {
    int type = 0;
    int domain = 0;
    socklen_t size = sizeof type;
    if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == -1 ||
        type != SOCK_STREAM)
      return;
    output_top_block = kStreamSocketBlock;
    size = sizeof domain;
    if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_DOMAIN, &domain, &size) == 0 &&
        (domain == AF_INET || domain == AF_INET6))
      output_grow_after = kGrowAfterTcp;
  }
}

}  // namespace

bool WriteAll(int fd, const char* buf, size_t len) {
  return WriteWhole(fd, buf, len, false);
}

off_t OutputWritesAt() {
  if ((output_flags & O_APPEND) == 0)
    return lseek(STDOUT_FILENO, 0, SEEK_CUR);
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == -1 ? -1 : st.st_size;
}

char* OutputRoom(size_t len) {
  if (output_block - output_used < len) {
    if (!OutputDrain())
      return nullptr;
    Grow();
  }
  return output_buffer + output_used;
}

char* OutputSpace(size_t& len) {
  if (output_used == output_block) {
    if (!OutputDrain())
      return nullptr;
    Grow();
  }
  len = output_block - output_used;
  return output_buffer + output_used;
}

bool OutputWriteOut(size_t upto, bool all) {
  size_t len = all ? output_used : upto;
  bool written = false;
  if ((output_flags & O_DIRECT) != 0) {
    output_used = len;
    written = all ? OutputFlush() : OutputDrain();
  } else {
    // One write, where it ends: a file that a sibling may set O_DIRECT on
    // is left off a page, and the next drain asks where it stands.
    written = WriteAll(STDOUT_FILENO, output_buffer, len);
    output_off_page = output_direct;
  }
  output_used = 0;
  Grow();
  return written;
}

size_t OutputWritten() {
  return output_written;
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
  // A message that follows on the same description moves the offset too.
  if ((output_flags & O_DIRECT) != 0)
    output_off_page = true;
  return WriteAll(STDOUT_FILENO, output_buffer, used);
}

bool OutputFlushBeforeStderr() {
  if (output_reaches_stderr == Reaches::kUnknown) {
    struct stat st;
    // One file is one inode. A pipe, socket or terminal on standard
    // output may be read on the screen that standard error reaches
    // through another: a terminal through /dev/tty, or a pipe to a pager.
    // Only a file, a block device or /dev/null keeps the stream's place
    // apart from standard error's.
    bool apart = S_ISREG(output_stat.st_mode) || S_ISBLK(output_stat.st_mode) ||
                 IsDevNull(output_stat);
    bool reaches =
        !apart || fstat(STDERR_FILENO, &st) == -1 ||
        (st.st_dev == output_stat.st_dev && st.st_ino == output_stat.st_ino);
    output_reaches_stderr = reaches ? Reaches::kYes : Reaches::kNo;
  }
  return output_reaches_stderr == Reaches::kNo || OutputFlush();
}

bool OutputStart() {
  output_flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (output_flags == -1)
    return false;
  // What a write through such a descriptor would fail with.
  if (!FlagsWrite(output_flags)) {
    errno = EBADF;
    return false;
  }
  if (fstat(STDOUT_FILENO, &output_stat) == -1)
    return false;
  output_direct =
      (output_flags & O_DIRECT) != 0 || S_ISBLK(output_stat.st_mode) ||
      (S_ISREG(output_stat.st_mode) && FileTakesDirect(STDOUT_FILENO));
  ChooseBlocks(output_stat);
  // An output that carries O_DIRECT may start off a page: where its first
  // write lands is asked, so that it goes to the page's end without
  // O_DIRECT, and every write after it direct.
  output_off_page = (output_flags & O_DIRECT) != 0;
  // What an O_DIRECT output keeps back must leave room for a read.
  if (output_direct && output_top_block < 2 * kPageSize)
    output_top_block = 2 * kPageSize;
  output_block =
      output_top_block < kDefaultBlock ? output_top_block : kDefaultBlock;
  return true;
}

size_t OutputHeld() {
  return output_used;
}

const struct stat& OutputStat() {
  return output_stat;
}

int OutputFlags() {
  return output_flags;
}
