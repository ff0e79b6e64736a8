// eagerread: copy what a file can give right now to standard output,
// without ever waiting for input.

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "feeds.h"
#include "output.h"
#include "room.h"
#include "signals.h"

namespace {

constexpr int kStatusFailure = 255;
constexpr char kUsageName[] = "eagerread";

// Faults of standard output itself go to standard error: it is the stream
// that failed, or the one that must not be written.
[[noreturn]] void Refuse(const char* line) {
  WriteAll(STDERR_FILENO, line, strlen(line));
  exit(kStatusFailure);
}

[[noreturn]] void WriteFailed() {
  Refuse("Write failed\n");
}

// Every way out that has written to standard output goes through here, so
// buffered output is never lost. A signal caught meanwhile ends the
// process by it, as it would have without the catch.
[[noreturn]] void End(int status) {
  bool flushed = OutputFlush();
  if (SignalsStop() != 0)
    SignalsEnd();
  if (!flushed)
    WriteFailed();
  exit(status);
}

// Messages share standard output with the data, whole or not at all.
[[noreturn]] void Fail(const char* message) {
  if (!RoomForMessage(strlen(message) + 1)) {
    // What was read goes out; whether it goes or fails, the write failed.
    OutputFlush();
    WriteFailed();
  }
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
  // Before anything is written or opened: with descriptor 1 closed the
  // open would take its place, and input read from a FIFO or a device
  // could never be given back.
  if (!OutputStart())
    WriteFailed();

  if (argc != 2)
    Usage(argc > 0 ? argv[0] : kUsageName);

  int fd = OpenInput(argv[1]);
  if (fd == -1)
    Fail("Open would block");
  // One that cannot be checked is refused too: refusing reads nothing.
  struct stat in;
  if (OutputFeeds(fd, false, in) != Feeds::kNo)
    Refuse("Input file is output file\n");

  // A FIFO's bytes are taken only once written.
  ReadBy how = S_ISFIFO(in.st_mode) ? ReadBy::kTee : ReadBy::kRead;
  switch (CopyInput(fd, how, CouldBeLost(in, true)).end) {
    case CopyEnd::kStopped:
      // What was read goes out, and no message: the signal is the end.
      End(0);
    case CopyEnd::kWriteFailed:
      WriteFailed();
    case CopyEnd::kNoRoom:
      // What was read has its room: it goes out, and the rest stays in
      // the input for the next run. Whether it goes or fails, the write
      // failed.
      OutputFlush();
      WriteFailed();
    case CopyEnd::kReadFailed:
      Fail("Normally I'd block, but you told me not to");
    case CopyEnd::kEndOfData:
      break;
  }
  End(0);
}
