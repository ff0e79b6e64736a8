// Standard input as eagerdrain's "-": looked at once, then read where the
// caller left it wherever its reads cannot wait, and opened anew, without
// waiting, where they may.

#include "standard_input.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "descriptor.h"
#include "filesystems.h"
#include "output.h"

namespace {

// Standard input, opened anew where it cannot be read where it is.
constexpr char kStdinPath[] = "/dev/stdin";
// The major and minor numbers of every pseudo-terminal master.
constexpr unsigned int kPtmxMajor = 5;
constexpr unsigned int kPtmxMinor = 2;

// Of the sockets, only a stream socket is read where it is: a read of
// 4096 bytes would cut a larger datagram short, and lose the rest, where
// the open of any other socket fails and says so.
Stdin SocketKind() {
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == -1)
    return {StdinKind::kUnreadable, errno};
  return {type == SOCK_STREAM ? StdinKind::kSocket : StdinKind::kOpenAnew, 0};
}

// A regular file, or a block device, with its description's flags.
Stdin FileKind(const struct stat& st, int flags) {
  bool direct = (flags & O_DIRECT) != 0;
  if (S_ISREG(st.st_mode)) {
    struct statfs fs;
    if (fstatfs(STDIN_FILENO, &fs) == -1)
      return {StdinKind::kUnreadable, errno};
    // Made non-blocking by the caller, its reads cannot wait.
    if (MakesItsData(static_cast<unsigned long>(fs.f_type)))
      return {
          (flags & O_NONBLOCK) != 0 ? StdinKind::kInPlace : StdinKind::kPolled,
          0};
  }
  return {direct ? StdinKind::kAligned : StdinKind::kFile, 0};
}

}  // namespace

Stdin LookAtStdin() {
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1)
    return {StdinKind::kUnreadable, errno};
  // What a read through it would fail with.
  if (!FlagsRead(flags))
    return {StdinKind::kUnreadable, EBADF};
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == -1)
    return {StdinKind::kUnreadable, errno};
  if (S_ISSOCK(st.st_mode))
    return SocketKind();
  // Whatever its description's flags: tee() waits for nothing.
  if (S_ISFIFO(st.st_mode))
    return {StdinKind::kPipe, 0};
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
    return FileKind(st, flags);
  if ((flags & O_NONBLOCK) != 0)
    return {(flags & O_DIRECT) != 0 ? StdinKind::kAligned : StdinKind::kInPlace,
            0};
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == kPtmxMajor &&
      minor(st.st_rdev) == kPtmxMinor)
    return {StdinKind::kPtyMaster, 0};
  return {StdinKind::kOpenAnew, 0};
}

Outcome CopyStdin(const Stdin& in) {
  switch (in.kind) {
    case StdinKind::kUnreadable:
      return {in.error, 0};
    case StdinKind::kFile:
      return Copy(STDIN_FILENO, ReadBy::kPread, Given::kHandedOver);
    case StdinKind::kInPlace:
      return Copy(STDIN_FILENO, ReadBy::kRead, Given::kHandedOver);
    case StdinKind::kAligned:
      return Copy(STDIN_FILENO, ReadBy::kAligned, Given::kHandedOver);
    case StdinKind::kPolled:
      return Copy(STDIN_FILENO, ReadBy::kPolled, Given::kHandedOver);
    case StdinKind::kSocket:
      return Copy(STDIN_FILENO, ReadBy::kPeek, Given::kHandedOver);
    case StdinKind::kPtyMaster:
      return {kRefusedMaster, 0};
    case StdinKind::kPipe: {
      size_t before = OutputWritten() + OutputHeld();
      Outcome outcome = Copy(STDIN_FILENO, ReadBy::kTee, Given::kHandedOver);
      // Where tee() cannot be had, a kernel that cannot read this pipe
      // with RWF_NOWAIT either, as with a named FIFO, or knows no preadv2
      // at all: the pipe is opened anew, and its own description read
      // non-blocking. Only where it gave nothing: a take that failed
      // left what it wrote in the pipe, which a reopen would copy again.
      int r = outcome.reason;
      if ((r != EOPNOTSUPP && r != EINVAL && r != ENOSYS) ||
          OutputWritten() + OutputHeld() != before)
        return outcome;
      return CopyOpened(kStdinPath);
    }
    case StdinKind::kOpenAnew:
      return CopyOpened(kStdinPath);
  }
  return {EINVAL, 0};
}
