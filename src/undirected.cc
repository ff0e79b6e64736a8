// Writes that O_DIRECT refuses, made without it, leaving the description
// that standard output shares with the caller as the caller left it.

#include "undirected.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "descriptor.h"
#include "filesystems.h"

namespace {

// How often a write that O_DIRECT refused is tried again with O_DIRECT
// taken off the shared description: each try can lose only to a sibling
// that put O_DIRECT back in between, and a real EINVAL must still end the
// copy.
constexpr int kUndirectedTries = 100;
// A description of standard output's own file, without O_DIRECT, for the
// writes O_DIRECT refuses: not opened yet, or not to be had.
constexpr int kNotOpened = -2;
constexpr int kNoOwnDescription = -1;

int own_fd = kNotOpened;

// Every signal the kernel lets a process hold, the C library's own among
// them, which sigfillset() leaves out: the kernel's set is 64 bits wide.
using KernelSigset = uint64_t;
constexpr KernelSigset kAllSignals = ~KernelSigset{0};

bool SetSignalMask(int how, const KernelSigset* set, KernelSigset* old) {
  return syscall(SYS_rt_sigprocmask, how, set, old, sizeof(KernelSigset)) == 0;
}

// A description of its own on standard output's file, for an output
// appended to: a write through it lands at the end of the file as one
// through the shared description would, without touching the flags that
// the caller and its other children share. Opened once, when first
// needed, through /proc, and only used if it is the same file.
int OwnDescription(int stdout_flags, const struct stat& stdout_stat) {
  if (own_fd != kNotOpened)
    return own_fd;
  own_fd = kNoOwnDescription;
  if ((stdout_flags & O_APPEND) == 0 || !S_ISREG(stdout_stat.st_mode))
    return own_fd;
  // Any other open of a file breaks a write lease on it, even one that
  // fails: the holder is sent SIGIO, and loses the lease. Only the
  // description the caller shares can hold one while it is open for
  // writing, and it can take the toggle instead.
  if (fcntl(STDOUT_FILENO, F_GETLEASE) != F_UNLCK)
    return own_fd;
  // O_NONBLOCK: a lease taken since must not hold the open.
  int fd = OpenAboveStdio("/proc/self/fd/1", O_WRONLY | O_APPEND | O_NONBLOCK |
                                                 O_NOCTTY | O_CLOEXEC |
                                                 (stdout_flags & O_SYNC));
  if (fd == -1)
    return own_fd;
  struct stat st;
  if (fstat(fd, &st) == -1 || st.st_dev != stdout_stat.st_dev ||
      st.st_ino != stdout_stat.st_ino) {
    close(fd);
    return own_fd;
  }
  own_fd = fd;
  return own_fd;
}

// One try of a write with O_DIRECT taken off the shared description, and
// put back at once: the caller shares the description and expects it as
// it was. Signals are held from taking it off to putting it back, so that
// none can end the tool with it off; a write that waits then waits with
// only SIGKILL able to end it. Returns whether the write itself was
// refused, and may be tried again; w holds what came of it.
bool TryToggled(int fd, const char* buf, size_t len, UndirectedWrite& w) {
  w = {-1, true};
  int flags = fcntl(fd, F_GETFL);
  KernelSigset old = 0;
  if (flags == -1 || !SetSignalMask(SIG_BLOCK, &kAllSignals, &old))
    return false;
  // Only what this process took off is put back: a sibling that has it
  // off for its own write puts it back itself, and flags read while it
  // was off would take it off for good.
  bool took_off = (flags & O_DIRECT) != 0;
  bool wrote = !took_off || fcntl(fd, F_SETFL, flags & ~O_DIRECT) != -1;
  if (wrote) {
    w.written = write(fd, buf, len);
    int write_errno = errno;
    if (took_off) {
      // Back onto the flags as they are now: another process may have
      // changed them since.
      int now = fcntl(fd, F_GETFL);
      w.kept = now != -1 && ((now & O_DIRECT) != 0 ||
                             fcntl(fd, F_SETFL, now | O_DIRECT) != -1);
    }
    // A put-back that failed is the reason the copy ends.
    if (w.kept)
      errno = write_errno;
  }
  // Held for good, signals could no longer end the tool. A restore that
  // succeeds leaves errno as it was.
  if (!SetSignalMask(SIG_SETMASK, &old, nullptr))
    w.kept = false;
  return wrote && w.written == -1 && errno == EINVAL && w.kept;
}

// A sibling may have put O_DIRECT back just before the write, and taken
// it off again since: what the flags show now proves nothing, so a
// refusal is tried again while tries remain. Signals are let go of
// between tries, so that one that arrived during a try ends the tool
// before the next begins.
UndirectedWrite WriteToggled(int fd, const char* buf, size_t len) {
  UndirectedWrite w = {-1, true};
  for (int tries = 0; tries < kUndirectedTries; ++tries) {
    if (!TryToggled(fd, buf, len, w))
      break;
  }
  return w;
}

// Writes through the own description, then leaves the offset that the
// caller shares where an appending writer leaves it: at the file's end.
// Not where this write ended, which a sibling that appended since may have
// passed: the offset would move back. A write that failed moved nothing,
// and the caller's offset stays where the last write left it. The write itself
// touches nothing the caller shares, so a signal may end it as it ends
// any writer; signals are held only from its return until the offset is
// moved. Where they cannot be held, the offset is moved all the same.
UndirectedWrite WriteOwn(int own, const char* buf, size_t len) {
  UndirectedWrite w = {write(own, buf, len), true};
  if (w.written == -1)
    return w;
  KernelSigset old = 0;
  bool held = SetSignalMask(SIG_BLOCK, &kAllSignals, &old);
  w.kept = lseek(STDOUT_FILENO, 0, SEEK_END) != -1;
  if (held && !SetSignalMask(SIG_SETMASK, &old, nullptr))
    w.kept = false;
  return w;
}

}  // namespace

bool FileTakesDirect(int fd) {
  struct statfs fs;
  return fstatfs(fd, &fs) == -1 ||
         !RefusesDirect(static_cast<unsigned long>(fs.f_type));
}

bool CarriesDirect(int fd) {
  int flags = fcntl(fd, F_GETFL);
  return flags != -1 && (flags & O_DIRECT) != 0;
}

UndirectedWrite WriteUndirected(int fd, const char* buf, size_t len,
                                int stdout_flags,
                                const struct stat& stdout_stat) {
  int own = fd == STDOUT_FILENO ? OwnDescription(stdout_flags, stdout_stat)
                                : kNoOwnDescription;
  return own >= 0 ? WriteOwn(own, buf, len) : WriteToggled(fd, buf, len);
}
