// The floor of eagerread's job with musl's start-up, linked as eagerread
// is: the same look at standard output and at the file, the same open,
// 4096-byte reads and a write for each, then exit; no buffering, no checks
// beyond them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  static char buf[4096];
  struct stat st;
  if (argc != 2)
    return 2;
  if (fcntl(STDOUT_FILENO, F_GETFL) == -1 || fstat(STDOUT_FILENO, &st) == -1)
    return 1;
  int fd = open(argv[1], O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (fd == -1 || fstat(fd, &st) == -1)
    return 1;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0)
      return n == 0 ? 0 : 1;
    if (write(STDOUT_FILENO, buf, static_cast<size_t>(n)) != n)
      return 1;
  }
}
