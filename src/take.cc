// Bytes taken from the input only once written: a pipe is copied with
// tee() into a pipe of the copy's own and taken with splice(), a stream
// socket is peeked at and then received, a file read at an offset that
// moves once written.

#include "take.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include "descriptor.h"
#include "output.h"
#include "signals.h"

namespace {

// Where tee() puts what it looks at: the copy's own pipe, made once, for
// every pipe that it copies. Not made yet, made, or not to be had.
enum class Tee { kUnknown, kHad, kNotHad };
Tee tee_state = Tee::kUnknown;
int tee_read = -1;
int tee_write = -1;

// Where a large take goes, opened at the first: /dev/null takes what is
// spliced into it without a copy. Not opened yet, or not to be had.
constexpr char kSinkPath[] = "/dev/null";
constexpr int kSinkNotOpened = -2;
int tee_sink = kSinkNotOpened;
// A take of no more goes through the copy's own pipe, and is read back:
// cheaper than opening /dev/null, which a drain of a few records would
// spend more on than on the rest of its copy.
constexpr size_t kSmallTake = 4096;
// Standard input's pipe, opened anew for its lock alone, and never read.
constexpr char kOwnStdin[] = "/proc/self/fd/0";

bool TeeHad() {
  if (tee_state != Tee::kUnknown)
    return tee_state == Tee::kHad;
  tee_state = Tee::kNotHad;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == -1)
    return false;
  tee_read = MoveAboveStdio(ends[0]);
  tee_write = MoveAboveStdio(ends[1]);
  if (tee_read != -1 && tee_write != -1)
    tee_state = Tee::kHad;
  return tee_state == Tee::kHad;
}

// /dev/null for a take of more than kSmallTake, opened at the first; -1
// for a smaller one, or where it cannot be had, as in an empty root: that
// one goes through the copy's own pipe.
int Sink(size_t len) {
  if (len <= kSmallTake)
    return -1;
  if (tee_sink == kSinkNotOpened) {
    // No O_CLOEXEC: the commands start no program, and musl would make it
    // a call of its own.
    tee_sink = OpenAboveStdio(kSinkPath, O_WRONLY);
  }
  return tee_sink;
}

// Moves what tee() copied, n bytes, into buf. The copy's own pipe holds
// exactly that; a read that fails leaves it holding bytes that a later
// tee() would put after them, so the pipe is given up for good.
ssize_t ReadTeed(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(tee_read, buf + got, n - got);
    if (r == -1 && errno == EINTR)
      continue;
    if (r <= 0) {
      tee_state = Tee::kNotHad;
      if (r == 0)
        errno = EIO;
      return -1;
    }
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(n);
}

// Looks at up to len of the input's first bytes, into buf, without
// taking them: at offset at, for a file.
ssize_t Look(int fd, ReadBy how, char* buf, size_t len, off_t at) {
  if (how == ReadBy::kPeek)
    return recv(fd, buf, len, MSG_PEEK | MSG_DONTWAIT);
  if (how == ReadBy::kPread)
    return pread(fd, buf, len, at);
  ssize_t n = tee(fd, tee_write, len, SPLICE_F_NONBLOCK);
  return n > 0 ? ReadTeed(buf, static_cast<size_t>(n)) : n;
}

// Takes len bytes, written, from the input: splice() moves them out of
// a pipe without reading them, which in a pipe written with O_DIRECT
// would lose the rest of a packet, into /dev/null or, a part at a time,
// into the copy's own pipe, from which they are read into the stream's
// room, free once written; a socket's are received there; a file's
// offset moves past them.
bool Take(int fd, ReadBy how, size_t len, off_t& at) {
  if (how == ReadBy::kPread) {
    at += static_cast<off_t>(len);
    off_t moved = 0;
    do {
      moved = lseek(fd, at, SEEK_SET);
    } while (moved == -1 && errno == EINTR);
    return moved != -1;
  }
  while (len > 0) {
    size_t room = 0;
    char* scratch = OutputSpace(room);
    if (scratch == nullptr)
      return false;
    ssize_t n = 0;
    if (how == ReadBy::kPeek) {
      n = recv(fd, scratch, len < room ? len : room, MSG_DONTWAIT);
    } else if (int sink = Sink(len); sink != -1) {
      n = splice(fd, nullptr, sink, nullptr, len, SPLICE_F_NONBLOCK);
    } else {
      // All of it in one call, as into /dev/null: a take cut in parts
      // would leave a kill between them to double part of a line. It fits
      // the copy's own pipe, empty now, as its look did, and the room.
      n = splice(fd, nullptr, tee_write, nullptr, len, SPLICE_F_NONBLOCK);
      if (n > 0 && ReadTeed(scratch, static_cast<size_t>(n)) == -1)
        return false;
    }
    if (n == -1 && errno == EINTR)
      continue;
    // What was looked at is gone: another reader took it.
    if (n == 0)
      errno = EIO;
    if (n <= 0)
      return false;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// Where the last line of buf's len bytes ends; len where none does.
size_t LineEnd(const char* buf, size_t len) {
  const void* last = memrchr(buf, '\n', len);
  return last == nullptr
             ? len
             : static_cast<size_t>(static_cast<const char*>(last) - buf) + 1;
}

// Whether a first look's error says that the kernel cannot look at the
// input so: the input is then read another way.
bool CannotLook(int error) {
  return error == EINVAL || error == ENOSYS;
}

// The copy's turns, from the file's offset at. Returns false, with
// nothing looked at, where the first look says the input cannot be looked
// at so; else true, with why the copy stopped in stop.
bool Turns(int fd, ReadBy how, off_t at, CopyStop& stop) {
  // What the stream holds is another input's: out first, so that what is
  // written from here on is this one's alone.
  if (OutputHeld() > 0 && !OutputFlush()) {
    stop = {CopyEnd::kWriteFailed, errno};
    return true;
  }
  size_t given_back = 0;
  for (bool first = true;; first = false) {
    if (SignalsStop() != 0) {
      stop = {CopyEnd::kStopped, 0};
      return true;
    }
    size_t room = 0;
    char* buf = OutputSpace(room);
    if (buf == nullptr) {
      stop = {CopyEnd::kWriteFailed, errno};
      return true;
    }
    ssize_t n = Look(fd, how, buf, room, at);
    if (n == -1 && first && CannotLook(errno))
      return false;
    if (n <= 0) {
      stop = n == 0 ? CopyStop{CopyEnd::kEndOfData, 0}
                    : CopyStop{CopyEnd::kReadFailed, errno};
      return true;
    }
    auto got = static_cast<size_t>(n);
    OutputCommit(got);
    // Nothing new since the last turn gave some back: it goes out whole.
    bool all = got <= given_back;
    size_t before = OutputWritten();
    bool out = OutputWriteOut(all ? got : LineEnd(buf, got), all);
    int write_error = errno;
    size_t written = OutputWritten() - before;
    given_back = got - written;
    if (written > 0 && !Take(fd, how, written, at)) {
      stop = {CopyEnd::kReadFailed, errno};
      return true;
    }
    if (!out) {
      stop = {CopyEnd::kWriteFailed, write_error};
      return true;
    }
  }
}

}  // namespace

bool CopyTaking(int fd, ReadBy how, CopyStop& stop) {
  if (how == ReadBy::kPread) {
    off_t at = lseek(fd, 0, SEEK_CUR);
    return at != -1 && Turns(fd, how, at, stop);
  }
  if (how == ReadBy::kPeek)
    return Turns(fd, how, 0, stop);
  if (!TeeHad())
    return false;
  // Two copies of one pipe at once would both write what each looked at,
  // and each take what the other wrote: one at a time. A pipe that
  // another copy is taking from has nothing for this one now. The lock is
  // taken on a description of the copy's own, which goes with it however
  // it ends: on the caller's, it would outlive a copy that was killed,
  // leave out a sibling sharing it, and let go of a lock the caller held.
  // Where the pipe cannot be opened anew, as without /proc, the caller's
  // takes it, and is let go of after.
  int lock = fd;
  if (fd == STDIN_FILENO) {
    int own = OpenAboveStdio(kOwnStdin, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    lock = own == -1 ? fd : own;
  }
  bool had = true;
  if (flock(lock, LOCK_EX | LOCK_NB) == -1)
    stop = {CopyEnd::kReadFailed, errno};
  else
    had = Turns(fd, how, 0, stop);
  // Only read from, and read nothing: a failed close loses nothing.
  if (lock != fd)
    close(lock);
  else if (fd == STDIN_FILENO)
    (void)flock(fd, LOCK_UN);
  return had;
}
