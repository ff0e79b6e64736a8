// Room held on standard output's file before each read: fallocate keeps
// the blocks for what the read will bring, and RLIMIT_FSIZE bounds it.

#include "room.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "filesystems.h"
#include "output.h"

namespace {

// The most a hold takes, so that a large copy holds once in 64 reads; and
// what is held where the input will not tell what it has ready, which is
// left held past the data at most.
constexpr size_t kMostHeld = size_t{256} * 1024;
constexpr size_t kUntoldHeld = size_t{64} * 1024;
// FALLOC_FL_UNSHARE_RANGE, which musl's headers lack; the kernel's value.
constexpr int kUnshareRange = 0x40;
#ifdef FALLOC_FL_UNSHARE_RANGE
static_assert(kUnshareRange == FALLOC_FL_UNSHARE_RANGE);
#endif
// A file's block, where fstat gives none.
constexpr size_t kDefaultFileBlock = 4096;

// Not looked at yet, or whether reads are bounded by held room.
enum class Holds { kUnknown, kNo, kYes };
Holds room_holds = Holds::kUnknown;
// What is held past the stream's end; whether fallocate takes the file;
// and the limit on the file's size.
size_t room_held = 0;
bool room_fallocates = true;
// Whether the output's file system may share blocks between files, and
// unshares them when asked: XFS alone. Not looked at yet, no, or yes.
enum class Unshares { kUnknown, kNo, kYes };
Unshares room_unshares = Unshares::kUnknown;
rlim_t room_size_limit = RLIM_INFINITY;

// Standard output's file's block.
size_t FileBlock() {
  return OutputStat().st_blksize > 0
             ? static_cast<size_t>(OutputStat().st_blksize)
             : kDefaultFileBlock;
}

// Where the stream's next byte lands in standard output's file, past what
// the stream holds; -1 where that cannot be told.
off_t StreamEnd() {
  off_t at = OutputWritesAt();
  return at == -1 ? -1 : at + static_cast<off_t>(OutputHeld());
}

// Where room for a read was refused. An input that had nothing ready
// loses nothing to a read not made: one that still has nothing, and no
// end, would have waited; one that now has something, or an end, is left
// as it is, at an end for now, for the next copy. A FIFO whose writer had
// gone before it was opened shows no end to poll, and is taken for one
// that would have waited.
HoldResult NoRoom(int fd, bool had_nothing, int error) {
  if (!had_nothing)
    return {HoldEnd::kFull, error};
  pollfd pfd = {fd, POLLIN, 0};
  int r = poll(&pfd, 1, 0);
  if (r == 0)
    return {HoldEnd::kNothingReady, EAGAIN};
  // A read that would fail is not taken for an end.
  if (r == 1 && (pfd.revents & (POLLERR | POLLNVAL)) == 0)
    return {HoldEnd::kAtEnd, 0};
  return {HoldEnd::kFull, error};
}

// What the next read needs room for, at the stream's end at, where the
// input has has bytes ready: a whole read, but for one of what the input
// has, where that is less, so that no read is made shorter than the
// input's next packet, as a pipe written with O_DIRECT gives it: a packet
// read in part loses the rest. Where it has nothing ready, the read that
// tells its end from a wait needs only the rest of the file's last block,
// which is the file's already, on a full file system too.
size_t Need(off_t at, size_t read_size, size_t has) {
  size_t block = FileBlock();
  size_t need = has > 0 ? has : block - static_cast<size_t>(at) % block;
  return need < read_size ? need : read_size;
}

// Cuts want to what RLIMIT_FSIZE leaves past at, and returns whether that
// still holds need.
bool WithinLimit(off_t at, size_t need, size_t& want) {
  if (room_size_limit == RLIM_INFINITY)
    return true;
  rlim_t left = static_cast<rlim_t>(at) < room_size_limit
                    ? room_size_limit - static_cast<rlim_t>(at)
                    : 0;
  if (left < want)
    want = static_cast<size_t>(left);
  return want >= need;
}

// One fallocate() on standard output, made again where a signal cut it
// short. Returns 0 where it succeeded; the errno where the file system
// has no room, ENOSPC, EDQUOT or EFBIG; else -1, with errno set: the file
// system cannot do it.
int Allocate(int mode, off_t at, off_t len) {
  int r = 0;
  do {
    r = fallocate(STDOUT_FILENO, mode, at, len);
  } while (r == -1 && errno == EINTR);
  if (r == -1 && (errno == ENOSPC || errno == EDQUOT || errno == EFBIG))
    return errno;
  return r;
}

// Unshares the blocks of want bytes at at: a block shared with another
// file, as cp --reflink leaves one, is counted as held by a hold that
// skips it, yet a write to it needs a block of its own. Returns 0 where
// they are unshared, or none can be shared; else the errno that refused
// them.
int Unshare(off_t at, size_t want) {
  if (room_unshares == Unshares::kUnknown) {
    // The others answer EOPNOTSUPP, or share blocks that no fallocate can
    // unshare, as btrfs: asking them would cost a call for nothing.
    struct statfs fs;
    room_unshares =
        fstatfs(STDOUT_FILENO, &fs) == 0 &&
                UnsharesBlocks(static_cast<unsigned long>(fs.f_type))
            ? Unshares::kYes
            : Unshares::kNo;
  }
  if (room_unshares == Unshares::kNo)
    return 0;
  // From the start of the block that at falls in: the file's last block,
  // which the next write lands in, is unshared only for the part of it
  // within the file's size.
  off_t start = at - at % static_cast<off_t>(FileBlock());
  int r = Allocate(kUnshareRange | FALLOC_FL_KEEP_SIZE, start,
                   at - start + static_cast<off_t>(want));
  // One that cannot unshare, as on a kernel too old, is not asked again;
  // that is no reason to hold no room.
  if (r == -1)
    room_unshares = Unshares::kNo;
  return r == -1 ? 0 : r;
}

// Holds want bytes of room at at. Returns 0 where it holds them, or where
// the file system holds no room, which the copy then goes on without but
// for the limit; else the errno that refused them.
int Hold(off_t at, size_t want) {
  if (!room_fallocates)
    return 0;
  if (int refused = Unshare(at, want); refused != 0)
    return refused;
  int r = Allocate(FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(want));
  if (r == -1) {
    room_fallocates = false;
    if (room_size_limit == RLIM_INFINITY)
      room_holds = Holds::kNo;
  }
  return r == -1 ? 0 : r;
}

}  // namespace

bool RoomHolds() {
  if (room_holds == Holds::kUnknown) {
    room_holds = S_ISREG(OutputStat().st_mode) ? Holds::kYes : Holds::kNo;
    struct rlimit limit;
    // Unread, the limit is taken for none: the copy goes as it would.
    if (room_holds == Holds::kYes && getrlimit(RLIMIT_FSIZE, &limit) == 0)
      room_size_limit = limit.rlim_cur;
    // Held reads never write past the limit; where SIGXFSZ cannot be
    // ignored, only a write that holds nothing, a message's or a copy's
    // of a file by name, ends the process there, as it did.
    if (room_size_limit != RLIM_INFINITY)
      (void)signal(SIGXFSZ, SIG_IGN);
  }
  return room_holds == Holds::kYes;
}

size_t RoomHeld(size_t len) {
  return room_holds != Holds::kYes || room_held >= len ? len : room_held;
}

void RoomTaken(size_t len) {
  room_held -= len < room_held ? len : room_held;
}

void RoomForget() {
  room_held = 0;
}

bool RoomForMessage(size_t len) {
  if (!RoomHolds() || room_size_limit == RLIM_INFINITY)
    return true;
  off_t at = StreamEnd();
  return at == -1 || static_cast<rlim_t>(at) + len <= room_size_limit;
}

HoldResult RoomHold(int fd, size_t read_size, bool whole, bool& untold) {
  int ready = 0;
  if (!untold && ioctl(fd, FIONREAD, &ready) == -1)
    untold = true;
  off_t at = StreamEnd();
  if (at == -1) {
    // Where the file stands cannot be told: the copy goes on as it would
    // without held room.
    room_holds = Holds::kNo;
    return {HoldEnd::kHeld, 0};
  }
  auto has = static_cast<size_t>(ready);
  size_t need = Need(at, read_size, whole || untold ? read_size : has);
  size_t want = untold ? kUntoldHeld : has;
  if (want > kMostHeld)
    want = kMostHeld;
  if (want < need)
    want = need;
  int refused = WithinLimit(at, need, want) ? Hold(at, want) : EFBIG;
  // What more than one read needs is refused: what it needs may fit.
  if (refused != 0 && want > need && (refused = Hold(at, need)) == 0)
    want = need;
  if (refused != 0)
    return NoRoom(fd, !untold && ready == 0, refused);
  room_held = want;
  return {HoldEnd::kHeld, 0};
}
