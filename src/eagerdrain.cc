// eagerdrain: copy what each file can give right now to standard output,
// without waiting, with the statuses that scripts expect: 0 when every
// file reached its end or had nothing more for now, 1 when any failed.

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "drain.h"
#include "names.h"
#include "output.h"
#include "room.h"
#include "signals.h"
#include "standard_input.h"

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

// Writes "eagerdrain: " and the parts to standard error, names shown
// escaped.
void Say(const char* first, const char* second = nullptr) {
  const char* parts[] = {kName, first, second};
  WriteMessage(STDERR_FILENO, parts, second == nullptr ? 2 : 3, LocaleIsUtf8());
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

// Says why a FILE was not copied, after writing out what the stream holds
// where standard error reaches the same place, so that in a shared log
// the message comes after the data copied before it. A write that fails
// there ends eagerdrain, after the FILE's reason.
void Report(const char* name, const char* reason) {
  if (!OutputFlushBeforeStderr()) {
    int error = errno;
    Say(name, reason);
    WriteError(error);
  }
  Say(name, reason);
  // Where standard error is standard output's file, the message has taken
  // room held past the stream's end.
  RoomForget();
}

// Copies one FILE. Returns whether it reached its end or had nothing more
// for now, and says why where it did not; a failed write ends eagerdrain.
bool Drain(const char* name, const Stdin& in) {
  Outcome outcome = strcmp(name, "-") == 0 ? CopyStdin(in) : CopyOpened(name);
  if (outcome.write_error != 0)
    WriteError(outcome.write_error);
  if (outcome.reason != kCopied)
    Report(name, Reason(outcome.reason));
  return outcome.reason == kCopied;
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

  Stdin in = command.names_stdin ? LookAtStdin()
                                 : Stdin{StdinKind::kUnreadable, EBADF};
  int status = 0;
  // A caught signal stops the FILEs too, before the next is opened.
  for (int i = 1; i < argc && SignalsStop() == 0; ++i) {
    bool option = i < command.end_of_options && IsOption(argv[i]);
    if (i != command.end_of_options && !option && !Drain(argv[i], in))
      status = kStatusFailure;
  }
  bool flushed = OutputFlush();
  // What was read is out: the signal ends eagerdrain, as it would have.
  if (SignalsStop() != 0)
    SignalsEnd();
  if (!flushed)
    WriteError(errno);
  return status;
}
