// Raw x86-64 Linux system calls for the floors that run without a C
// library: nothing happens in such a process but the calls it makes.
#ifndef EAGERREAD_BENCH_NOLIBC_H_
#define EAGERREAD_BENCH_NOLIBC_H_

#include <sys/syscall.h>

// Called by _start (nolibc_start.cc) with the stack as the kernel laid it
// out: argc, then argv.
extern "C" [[noreturn]] void FloorMain(const long* stack);

inline long Syscall(long number, long a = 0, long b = 0, long c = 0) {
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c)
               : "rcx", "r11", "memory");
  return result;
}

[[noreturn]] inline void ExitGroup(int status) {
  Syscall(SYS_exit_group, status);
  __builtin_unreachable();
}

#endif  // EAGERREAD_BENCH_NOLIBC_H_
