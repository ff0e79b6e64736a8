// eagerdrain: copy what each file can give right now to standard output,
// without waiting, with the statuses that scripts expect: 0 when every
// file reached its end or had nothing more for now, 1 when any failed.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "feeds.h"
#include "output.h"

namespace {

constexpr int kStatusFailure = 1;
constexpr int kStatusUsage = 2;
constexpr char kName[] = "eagerdrain";
constexpr char kUsage[] = "Usage: eagerdrain [--] FILE...\n";
constexpr char kHelp[] =
    "Usage: eagerdrain [--] FILE...\n"
    "Copy what each FILE can give right now to standard output, in turn,\n"
    "without waiting for input. A FILE of - is standard input.\n"
    "\n"
    "      --help     show this help and exit\n"
    "      --version  show the version and exit\n"
    "\n"
    "Exit status: 0 when every FILE reached its end or had nothing more for\n"
    "now; 1 when a FILE could not be opened or read, was standard output\n"
    "itself, or a write failed; 2 on a usage error.\n";
constexpr char kVersion[] = "eagerdrain " EAGERREAD_VERSION "\n";
// Standard input, opened anew, so that its own description is left as the
// caller has it.
constexpr char kStdinPath[] = "/dev/stdin";
// Room for a message to go out in one write, so that messages of several
// processes sharing standard error do not mingle.
constexpr size_t kMessageRoom = 4096;

// Writes "eagerdrain: " and the parts, then a newline, to standard error.
// A standard error that cannot be written has nobody to tell.
void Say(const char* first, const char* second = nullptr) {
  // On the stack: a buffer of the process's own would take a page of its
  // data at every start, used or not.
  char message[kMessageRoom];
  const char* parts[] = {
      kName, ": ", first, second ? ": " : "", second ? second : "", "\n"};
  size_t used = 0;
  for (const char* part : parts) {
    size_t len = strlen(part);
    if (used + len > sizeof message) {
      WriteAll(STDERR_FILENO, message, used);
      used = 0;
      if (len > sizeof message) {
        WriteAll(STDERR_FILENO, part, len);
        continue;
      }
    }
    for (size_t i = 0; i < len; ++i)
      message[used + i] = part[i];
    used += len;
  }
  WriteAll(STDERR_FILENO, message, used);
}

[[noreturn]] void WriteError(int error) {
  Say("write error", strerror(error));
  exit(kStatusFailure);
}

[[noreturn]] void UsageError(const char* problem, const char* arg) {
  if (problem != nullptr)
    Say(problem, arg);
  WriteAll(STDERR_FILENO, kUsage, strlen(kUsage));
  exit(kStatusUsage);
}

// What eagerdrain knows of standard input before any FILE is opened: a
// FILE opened while descriptor 0 is closed would take its number.
struct Stdin {
  int error;  // the errno of looking at it, or 0
  bool socket;
};

// Only a stream socket is read where it is: a read of 4096 bytes would cut
// a larger datagram short, and lose the rest, where the open of any other
// socket fails and says so.
Stdin LookAtStdin() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == -1)
    return {errno, false};
  if (!S_ISSOCK(st.st_mode))
    return {0, false};
  int type = 0;
  socklen_t size = sizeof type;
  if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == -1)
    return {errno, false};
  return {0, type == SOCK_STREAM};
}

// Copies one FILE. Returns whether it reached its end or had nothing more
// for now; a failed write ends eagerdrain at once.
bool Drain(const char* name, const Stdin& in) {
  bool is_stdin = strcmp(name, "-") == 0;
  // A socket cannot be opened anew, and is read where it is.
  bool socket = is_stdin && in.socket;
  int fd = STDIN_FILENO;
  if (is_stdin && in.error != 0) {
    Say(name, strerror(in.error));
    return false;
  }
  if (!socket) {
    fd = OpenInput(is_stdin ? kStdinPath : name);
    if (fd == -1) {
      Say(name, strerror(errno));
      return false;
    }
  }
  bool drained = false;
  if (OutputFeeds(fd)) {
    Say(name, "input file is output file");
  } else {
    CopyStop stop;
    // EINTR hands over nothing, and the read can be made again.
    do {
      stop = CopyInput(fd, socket);
    } while (stop.end == CopyEnd::kReadFailed && stop.error == EINTR);
    if (stop.end == CopyEnd::kWriteFailed)
      WriteError(stop.error);
    // EWOULDBLOCK is EAGAIN on Linux.
    drained = stop.end == CopyEnd::kEndOfData || stop.error == EAGAIN;
    if (!drained)
      Say(name, strerror(stop.error));
  }
  // Only read from, and already copied: a failed close loses nothing.
  if (!socket)
    close(fd);
  return drained;
}

// Before "--", a name of a dash and more is an option; "-" alone is
// standard input.
bool IsOption(const char* arg) {
  return arg[0] == '-' && arg[1] != '\0';
}

// What the command line asks for.
struct Command {
  int end_of_options;  // the index of "--", or argc
  bool help;
  bool version;
  bool names_stdin;
};

// Reads the options, and ends eagerdrain on a usage error: one that is
// unknown, or no FILE at all.
Command ReadCommandLine(int argc, char* argv[]) {
  Command command = {argc, false, false, false};
  int files = 0;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (i < command.end_of_options && strcmp(arg, "--") == 0) {
      command.end_of_options = i;
    } else if (i < command.end_of_options && IsOption(arg)) {
      if (strcmp(arg, "--help") == 0)
        command.help = true;
      else if (strcmp(arg, "--version") == 0)
        command.version = true;
      else
        UsageError("unknown option", arg);
    } else {
      ++files;
      command.names_stdin = command.names_stdin || strcmp(arg, "-") == 0;
    }
  }
  if (!command.help && !command.version && files == 0)
    UsageError("no FILE named", nullptr);
  return command;
}

}  // namespace

int main(int argc, char* argv[]) {
  Command command = ReadCommandLine(argc, argv);

  // Before anything is opened: with descriptor 1 closed, a FILE would
  // take its place, and what was read from it could never be given back.
  if (!OutputStart())
    WriteError(errno);
  if (command.help || command.version) {
    if (!OutputString(command.help ? kHelp : kVersion) || !OutputFlush())
      WriteError(errno);
    return 0;
  }

  Stdin in = command.names_stdin ? LookAtStdin() : Stdin{0, false};
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    bool option = i < command.end_of_options && IsOption(argv[i]);
    if (i != command.end_of_options && !option && !Drain(argv[i], in))
      status = kStatusFailure;
  }
  if (!OutputFlush())
    WriteError(errno);
  return status;
}
