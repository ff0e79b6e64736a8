// eagerread: copy what a file can give right now to standard output,
// without ever waiting for input.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

#include "output.h"

namespace {

constexpr size_t kReadSize = 4096;
constexpr int kStatusFailure = 255;
constexpr char kUsageName[] = "eagerread";

[[noreturn]] void WriteFailed() {
  static constexpr char kMessage[] = "Write failed\n";
  WriteAll(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  exit(kStatusFailure);
}

// Every way out goes through here, so buffered output is never lost.
[[noreturn]] void End(int status) {
  if (!OutputFlush())
    WriteFailed();
  exit(status);
}

// Messages share standard output with the data.
[[noreturn]] void Fail(const char* message) {
  if (!OutputString(message) || !OutputString("\n"))
    WriteFailed();
  End(kStatusFailure);
}

[[noreturn]] void Usage(const char* name) {
  // The name goes out as it is, never through a format.
  if (!OutputString("Usage: ") || !OutputString(name) ||
      !OutputString(" <filename>\n"))
    WriteFailed();
  Fail("Reads the content of a file, but doesn't wait for input");
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2)
    Usage(argc > 0 ? argv[0] : kUsageName);

  int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
  if (fd == -1)
    Fail("Open would block");

  for (;;) {
    char* buf = OutputRoom(kReadSize);
    if (buf == nullptr)
      WriteFailed();
    ssize_t n = read(fd, buf, kReadSize);
    if (n == -1)
      Fail("Normally I'd block, but you told me not to");
    if (n == 0)
      break;
    OutputCommit(static_cast<size_t>(n));
  }
  End(0);
}
