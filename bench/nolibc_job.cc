// The floor of eagerread's own job: the same open, 4096-byte reads and a
// write for each, then exit; no C library and no buffering.
#include <fcntl.h>

#include "nolibc.h"

namespace {

constexpr long kReadSize = 4096;
char buf[kReadSize];

}  // namespace

extern "C" [[noreturn]] void FloorMain(const long* stack) {
  if (stack[0] != 2)
    ExitGroup(2);
  long fd = Syscall(SYS_open, stack[2], O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    ExitGroup(1);
  for (;;) {
    long n = Syscall(SYS_read, fd, reinterpret_cast<long>(buf), kReadSize);
    if (n == 0)
      ExitGroup(0);
    if (n < 0 || Syscall(SYS_write, 1, reinterpret_cast<long>(buf), n) != n)
      ExitGroup(1);
  }
}
