// Whether writing standard output would feed the input back to the copy.

#include "feeds.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "descriptor.h"
#include "output.h"

namespace {

// Every pseudo-terminal slave has this major number; its minor is the
// terminal's index.
constexpr unsigned int kPtySlaveMajor = 136;
// /dev/tty, the caller's controlling terminal, is 5:0; /dev/ptmx, each
// open of which is a new pseudo-terminal master, is 5:2, and so is every
// master.
constexpr unsigned int kTtyAuxMajor = 5;
constexpr unsigned int kTtyMinor = 0;
constexpr unsigned int kPtmxMinor = 2;

// kcmp()'s question whether two descriptors share one open file
// description, from linux/kcmp.h.
constexpr int kKcmpFile = 0;
// What kcmp() returns for two descriptors of one description.
constexpr long kKcmpSame = 0;

bool IsDevice(const struct stat& st, unsigned int maj, unsigned int min) {
  return S_ISCHR(st.st_mode) && major(st.st_rdev) == maj &&
         minor(st.st_rdev) == min;
}

// Whether fd, opened as /dev/tty, is the slave of the master with this
// index. /dev/tty stands for the session's controlling terminal, which
// tells its own device number. Each devpts instance numbers its terminals
// anew, so the master is asked for its slave's session too: nobody's
// controlling terminal is not this one, and two sessions that can both be
// seen are told apart. A session outside this PID namespace shows as 0;
// two such cannot be told apart, and are refused, which loses nothing. So
// is a terminal whose device or session cannot be had: only ENOTTY, from
// a slave that is nobody's controlling terminal, proves it is not this
// one.
Feeds ControllingTerminalIs(int fd, unsigned int index) {
  unsigned int tty = 0;
  pid_t session = 0;
  if (ioctl(fd, TIOCGDEV, &tty) == -1)
    return Feeds::kUnknown;
  if (major(tty) != kPtySlaveMajor || minor(tty) != index)
    return Feeds::kNo;
  if (ioctl(STDOUT_FILENO, TIOCGSID, &session) == -1)
    return errno == ENOTTY ? Feeds::kNo : Feeds::kUnknown;
  pid_t own = getsid(0);
  if (own == -1)
    return Feeds::kUnknown;
  return session == own ? Feeds::kYes : Feeds::kNo;
}

// Whether fd, described by in, is the slave of the pseudo-terminal master
// on standard output: every line copied would be typed at the slave again.
Feeds SlaveOfOutput(int fd, const struct stat& in) {
  bool dev_tty = IsDevice(in, kTtyAuxMajor, kTtyMinor);
  if (!dev_tty && major(in.st_rdev) != kPtySlaveMajor)
    return Feeds::kNo;
  // A master that will not tell its index may be this slave's.
  unsigned int index = 0;
  if (ioctl(STDOUT_FILENO, TIOCGPTN, &index) == -1)
    return Feeds::kUnknown;
  if (dev_tty)
    return ControllingTerminalIs(fd, index);
  if (minor(in.st_rdev) != index)
    return Feeds::kNo;
  // Each devpts instance, one per container, numbers its terminals anew,
  // so the slave is looked at through the master. O_PATH opens no
  // terminal: closing a terminal's last slave would hang up its master.
  // A peer that cannot be had is refused all the same: refusing reads
  // nothing, and copying would feed the terminal its own lines.
  int peer = ioctl(STDOUT_FILENO, TIOCGPTPEER, O_PATH | O_NOCTTY | O_CLOEXEC);
  if (peer == -1 || (peer = MoveAboveStdio(peer)) == -1)
    return Feeds::kUnknown;
  struct stat slave;
  Feeds same = fstat(peer, &slave) == -1 ? Feeds::kUnknown
               : slave.st_dev == in.st_dev && slave.st_ino == in.st_ino
                   ? Feeds::kYes
                   : Feeds::kNo;
  int error = errno;
  close(peer);
  errno = error;
  return same;
}

// Whether a regular file or block device of size bytes that is standard
// output's own feeds the copy of fd: it is read from fd's offset on, and
// written from standard output's, or its end where it is appended to, after
// what the stream already holds. Written from no later than the read, the copy
// only ever overwrites bytes it has read; and where the file has nothing
// past the read's start, and the stream nothing to write, the first read
// ends the copy. A description handed over may be standard output's own.
Feeds FileFeeds(int fd, off_t size, bool handed_over) {
  off_t from = lseek(fd, 0, SEEK_CUR);
  if (from == -1)
    return Feeds::kUnknown;
  // One description has one offset, which each read and each write moves:
  // every block written lands where the next read starts. Only a copy
  // with nothing past its start to read is safe so. Where the kernel will
  // not tell, the two are taken for one: refusing reads nothing.
  if (handed_over) {
    pid_t self = getpid();
    long order = syscall(SYS_kcmp, self, self, kKcmpFile, fd, STDOUT_FILENO);
    if (order == kKcmpSame || order == -1)
      return size > from ? Feeds::kYes : Feeds::kNo;
  }
  off_t at = (OutputFlags() & O_APPEND) != 0
                 ? size
                 : lseek(STDOUT_FILENO, 0, SEEK_CUR);
  if (at == -1)
    return Feeds::kUnknown;
  off_t held = static_cast<off_t>(OutputHeld());
  bool something = size > from || held > 0;
  return at + held > from && something ? Feeds::kYes : Feeds::kNo;
}

}  // namespace

Feeds OutputFeeds(int fd, bool handed_over, struct stat& in) {
  const struct stat& out = OutputStat();
  if (fstat(fd, &in) == -1)
    return Feeds::kUnknown;
  if (S_ISCHR(in.st_mode))
    return IsDevice(out, kTtyAuxMajor, kPtmxMinor) ? SlaveOfOutput(fd, in)
                                                   : Feeds::kNo;
  // Two nodes of one block device are one device.
  if (S_ISBLK(in.st_mode) && S_ISBLK(out.st_mode) &&
      in.st_rdev == out.st_rdev) {
    uint64_t size = 0;
    // Through syscall(): musl's ioctl() takes its request as an int, which
    // BLKGETSIZE64 overflows.
    if (syscall(SYS_ioctl, fd, BLKGETSIZE64, &size) == -1)
      return Feeds::kUnknown;
    return FileFeeds(fd, static_cast<off_t>(size), handed_over);
  }
  if (in.st_dev != out.st_dev || in.st_ino != out.st_ino)
    return Feeds::kNo;
  // A pipe that is its own output hands the copy back to itself.
  if (S_ISFIFO(in.st_mode))
    return Feeds::kYes;
  return S_ISREG(in.st_mode) ? FileFeeds(fd, in.st_size, handed_over)
                             : Feeds::kNo;
}
