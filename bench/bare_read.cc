// The floor that 4096-byte reads allow: read the file, write nothing.
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
  static char buf[4096];
  if (argc != 2)
    return 2;
  int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
  if (fd == -1)
    return 1;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
  }
  return n == 0 ? 0 : 1;
}
