// How one input is opened without waiting, and read straight into the
// output stream.

#include "copy.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "descriptor.h"
#include "output.h"
#include "polled.h"
#include "room.h"
#include "signals.h"
#include "take.h"

namespace {

constexpr size_t kReadSize = 4096;
// Each read lands in the output stream's room, which is no larger.
static_assert(kReadSize <= kMaxOutputRoom,
              "a read must fit the room that OutputRoom gives");
// preadv2's offset, low and high halves: -1 reads at the current offset,
// and moves it, as read() does.
constexpr long kCurrentOffset = -1;
constexpr long kOffsetHigh = 0;

// RWF_NOWAIT, which musl's headers lack; the kernel's value.
constexpr int kRwfNoWait = 0x8;
#ifdef RWF_NOWAIT
static_assert(kRwfNoWait == RWF_NOWAIT);
#endif

// O_DIRECT reads only into memory aligned to the device's blocks, which a
// page is on the devices it is used on. The stream's room is aligned only
// where it stands on a page boundary, so such a read lands in a page of
// its own first: a copy of 4 KiB costs little beside a read from the
// device itself.
constexpr size_t kPageSize = 4096;

// musl has no preadv2(); the system call is the same in both C libraries.
ssize_t ReadNoWait(int fd, iovec iov) {
  return syscall(SYS_preadv2, fd, &iov, 1, kCurrentOffset, kOffsetHigh,
                 kRwfNoWait);
}

// A read of kReadSize bytes into aligned memory, then into buf, where a
// plain read would put them.
ssize_t ReadAligned(int fd, char* buf) {
  // On the stack: a buffer of the process's own would take pages, and move
  // the stream's, in every copy, read so or not.
  alignas(kPageSize) char aligned[kReadSize];
  ssize_t n = read(fd, aligned, kReadSize);
  if (n > 0)
    memcpy(buf, aligned, static_cast<size_t>(n));
  return n;
}

// One read of up to len bytes, as How says.
template <ReadBy How>
ssize_t ReadSome(int fd, char* buf, size_t len) {
  if constexpr (How == ReadBy::kRecv)
    return recv(fd, buf, len, MSG_DONTWAIT);
  else if constexpr (How == ReadBy::kNoWait)
    return ReadNoWait(fd, {buf, len});
  else if constexpr (How == ReadBy::kAligned)
    return ReadAligned(fd, buf);
  else if constexpr (How == ReadBy::kPolled)
    return ReadPolled(fd, buf, len);
  else
    return read(fd, buf, len);
}

// The copy with one way of reading, chosen once for the whole copy: a
// choice made again at every read cost 1% of a large copy's time.
template <ReadBy How>
CopyStop CopyBy(int fd, bool held) {
  // An O_DIRECT input reads whole pages alone.
  constexpr bool kWhole = How == ReadBy::kAligned;
  bool untold = false;
  for (;;) {
    if (SignalsStop() != 0)
      return {CopyEnd::kStopped, 0};
    char* buf = OutputRoom(kReadSize);
    if (buf == nullptr)
      return {CopyEnd::kWriteFailed, errno};
    size_t len = held ? RoomHeld(kReadSize) : kReadSize;
    if (len < kReadSize) {
      HoldResult hold = RoomHold(fd, kReadSize, kWhole, untold);
      if (hold.end == HoldEnd::kFull)
        return {CopyEnd::kNoRoom, hold.error};
      if (hold.end == HoldEnd::kNothingReady)
        return {CopyEnd::kReadFailed, hold.error};
      if (hold.end == HoldEnd::kAtEnd)
        return {CopyEnd::kEndOfData, 0};
      len = RoomHeld(kReadSize);
    }
    ssize_t n = ReadSome<How>(fd, buf, len);
    if (n == -1)
      return {CopyEnd::kReadFailed, errno};
    if (n == 0)
      return {CopyEnd::kEndOfData, 0};
    OutputCommit(static_cast<size_t>(n));
    RoomTaken(static_cast<size_t>(n));
  }
}

// How a pipe that tee() cannot copy is read: where it is, for a
// description that does not wait; else with RWF_NOWAIT.
ReadBy ReadByForPipe(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_NONBLOCK) != 0 ? ReadBy::kRead
                                                  : ReadBy::kNoWait;
}

}  // namespace

int OpenInput(const char* path) {
  // O_NOCTTY: a session leader, such as a service, must not take a terminal
  // it reads as its own; the kernel would hang it up when the tool exits.
  return OpenAboveStdio(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

bool CouldBeLost(const struct stat& in, bool by_name) {
  return !by_name || !S_ISREG(in.st_mode) || in.st_size == 0;
}

CopyStop CopyInput(int fd, ReadBy how, bool held) {
  if (held)
    SignalsCatch();
  // Asked first, for every copy: it readies a write past RLIMIT_FSIZE to
  // fail with EFBIG, for copies that hold no room too.
  held = RoomHolds() && held;
  CopyStop stop = {CopyEnd::kEndOfData, 0};
  // What a failed write leaves is still in the input: no room held.
  if (how == ReadBy::kTee || how == ReadBy::kPeek || how == ReadBy::kPread) {
    if (CopyTaking(fd, how, stop))
      return stop;
    how = how == ReadBy::kPeek    ? ReadBy::kRecv
          : how == ReadBy::kPread ? ReadBy::kRead
                                  : ReadByForPipe(fd);
  }
  switch (how) {
    case ReadBy::kRecv:
      return CopyBy<ReadBy::kRecv>(fd, held);
    case ReadBy::kNoWait:
      return CopyBy<ReadBy::kNoWait>(fd, held);
    case ReadBy::kAligned:
      return CopyBy<ReadBy::kAligned>(fd, held);
    case ReadBy::kPolled:
      return CopyBy<ReadBy::kPolled>(fd, held);
    case ReadBy::kTee:
    case ReadBy::kPeek:
    case ReadBy::kPread:
    case ReadBy::kRead:
      break;
  }
  return CopyBy<ReadBy::kRead>(fd, held);
}
