// eagerdrain: copy what each file can give right now to standard output,
// without waiting, with the statuses that scripts expect: 0 when every
// file reached its end or had nothing more for now, 1 when any failed.

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "copy.h"
#include "descriptor.h"
#include "feeds.h"
#include "filesystems.h"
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
// Standard input, opened anew where it cannot be read where it is.
constexpr char kStdinPath[] = "/dev/stdin";
// Room for a message to go out in one write, so that messages of several
// processes sharing standard error do not mingle.
constexpr size_t kMessageRoom = 4096;
// The major and minor numbers of every pseudo-terminal master.
constexpr unsigned int kPtmxMajor = 5;
constexpr unsigned int kPtmxMinor = 2;
// C's escapes for the control characters that have one of their own,
// from \a (7) to \r (13).
constexpr char kNamedEscapes[] = "abtnvfr";
constexpr unsigned char kFirstNamed = '\a';
constexpr unsigned char kLastNamed = '\r';
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstNonAscii = 0x80;
// In UTF-8, the first byte of U+0080 to U+00BF; those up to U+009F, whose
// second byte is at most this, are C1 control characters.
constexpr unsigned char kC1Lead = 0xc2;
constexpr unsigned char kLastC1Second = 0x9f;
// Where the locale is named, most telling first.
constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
// A locale name's codeset, lower case, without its dashes.
constexpr char kUtf8Codeset[] = "utf8";
constexpr char kCodesetStart = '.';
constexpr char kModifierStart = '@';

// A message for standard error, put together in one buffer.
struct Message {
  char text[kMessageRoom];
  size_t used;
};

void Put(Message& m, char c) {
  if (m.used == sizeof m.text) {
    WriteAll(STDERR_FILENO, m.text, m.used);
    m.used = 0;
  }
  m.text[m.used++] = c;
}

// A byte as C writes it in octal: \ooo.
void PutOctal(Message& m, unsigned char c) {
  Put(m, '\\');
  Put(m, static_cast<char>('0' + (c >> 6)));
  Put(m, static_cast<char>('0' + ((c >> 3) & 7)));
  Put(m, static_cast<char>('0' + (c & 7)));
}

// The length of the well-formed UTF-8 sequence that s starts with, or 0
// where it starts none: a stray or overlong byte, a surrogate, past
// U+10FFFF, or cut short. The NUL that ends s is no continuation byte, so
// no look goes past it.
size_t Utf8Length(const unsigned char* s) {
  unsigned char c = s[0];
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0)
      low = 0xa0;  // no overlong form
    if (c == 0xed)
      high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0)
      low = 0x90;  // no overlong form
    if (c == 0xf4)
      high = 0x8f;  // nothing past U+10FFFF
  }
  if (n == 0 || s[1] < low || s[1] > high)
    return 0;
  for (size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf)
      return 0;
  }
  return n;
}

// Puts the character that s starts with, past ASCII: a well-formed UTF-8
// character as it is, but for a C1 control character, whose two bytes are
// escaped, as is a byte that starts no character. Returns how many bytes
// it took.
size_t PutNonAscii(Message& m, const unsigned char* s) {
  size_t n = Utf8Length(s);
  bool c1 = n > 0 && s[0] == kC1Lead && s[1] <= kLastC1Second;
  if (n == 0 || c1) {
    size_t escaped = n == 0 ? 1 : n;
    for (size_t k = 0; k < escaped; ++k)
      PutOctal(m, s[k]);
    return escaped;
  }
  for (size_t k = 0; k < n; ++k)
    Put(m, static_cast<char>(s[k]));
  return n;
}

// Whether the locale that messages are read in is one of UTF-8, as the
// environment names it: LC_ALL, else LC_CTYPE, else LANG, whichever is
// first set and not empty, with a codeset of UTF-8 after the dot, in any
// case and with or without its dash. Unnamed, the locale is C. eagerdrain
// sets no locale of its own, so it reads the name; a terminal in any
// other character set may take a byte past ASCII, as 0x9b in Latin-1, for
// the start of a command.
bool LocaleIsUtf8() {
  const char* name = nullptr;
  for (const char* variable : kLocaleVariables) {
    name = getenv(variable);
    if (name != nullptr && name[0] != '\0')
      break;
  }
  const char* codeset = name == nullptr ? nullptr : strchr(name, kCodesetStart);
  if (codeset == nullptr)
    return false;
  const char* want = kUtf8Codeset;
  for (const char* c = codeset + 1; *c != '\0' && *c != kModifierStart; ++c) {
    if (*c == '-')
      continue;
    // By hand: tolower() would ask the locale that is being told.
    char lower =
        *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    if (lower != *want)
      return false;
    ++want;
  }
  return *want == '\0';
}

// Puts s with its control characters, backslashes and bytes that are no
// UTF-8 escaped as C escapes them, so that a name holding them can
// neither break the message's line nor reach a terminal as a command.
// Outside a UTF-8 locale, every byte past ASCII is escaped.
void PutEscaped(Message& m, const char* s, bool utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; bytes[i] != '\0';) {
    unsigned char c = bytes[i];
    if (c >= kFirstNonAscii && utf8) {
      i += PutNonAscii(m, bytes + i);
      continue;
    }
    if (c == '\\') {
      Put(m, '\\');
      Put(m, '\\');
    } else if (c >= kFirstNamed && c <= kLastNamed) {
      Put(m, '\\');
      Put(m, kNamedEscapes[c - kFirstNamed]);
    } else if (c < ' ' || c >= kDelete) {
      // A control character, or a byte past ASCII outside UTF-8.
      PutOctal(m, c);
    } else {
      Put(m, static_cast<char>(c));
    }
    ++i;
  }
}

// Writes "eagerdrain: " and the parts, escaped, then a newline, to
// standard error, in one write where it fits. A standard error that
// cannot be written has nobody to tell.
void Say(const char* first, const char* second = nullptr) {
  // On the stack: a buffer of the process's own would take a page of its
  // data at every start, used or not.
  Message m;
  m.used = 0;
  bool utf8 = LocaleIsUtf8();
  PutEscaped(m, kName, utf8);
  PutEscaped(m, ": ", utf8);
  PutEscaped(m, first, utf8);
  if (second != nullptr) {
    PutEscaped(m, ": ", utf8);
    PutEscaped(m, second, utf8);
  }
  Put(m, '\n');
  WriteAll(STDERR_FILENO, m.text, m.used);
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
}

// How - is read, by what eagerdrain found standard input to be before any
// FILE was opened: a FILE opened while descriptor 0 is closed would take
// its number.
enum class StdinKind {
  kUnreadable,  // closed, not open for reading, or not to be looked at
  kInPlace,     // read from the caller's offset on, as it is: a regular
                // file or block device whose reads never wait for input,
                // or a description the caller made non-blocking
  kAligned,     // the same, but carrying O_DIRECT
  kReopened,    // a regular file whose reads may wait, on a file system
                // that makes its own data: opened anew, non-blocking, and
                // read from the caller's offset on
  kPipe,        // a pipe, read where it is without waiting where the
                // kernel can, and opened anew where it cannot
  kSocket,      // a stream socket, read where it is
  kPtyMaster,   // a pseudo-terminal master: opened anew, it would be a new
                // terminal, and read where it is, it may wait
  kOpenAnew,    // a terminal or other device, or another socket
};

struct Stdin {
  StdinKind kind;
  int error;  // with kUnreadable, why
};

// Whether a regular file's reads may wait for input: its file system
// makes its data as it is asked, as a trace pipe, /proc/kmsg or a FUSE
// server does, where a disk, network or memory file system holds it.
bool ReadsMayWait(const struct statfs& fs) {
  switch (static_cast<unsigned long>(fs.f_type)) {
    case kProcMagic:
    case kTracefsMagic:
    case kDebugfsMagic:
    case kFuseMagic:
      return true;
    default:
      return false;
  }
}

// Looks at standard input, to read it where it is wherever that cannot
// wait. Of the sockets, only a stream socket is read so: a read of 4096
// bytes would cut a larger datagram short, and lose the rest, where the
// open of any other socket fails and says so.
Stdin LookAtStdin() {
  int flags = fcntl(STDIN_FILENO, F_GETFL);
  if (flags == -1)
    return {StdinKind::kUnreadable, errno};
  // What a read through it would fail with.
  if (!FlagsRead(flags))
    return {StdinKind::kUnreadable, EBADF};
  struct stat st;
  if (fstat(STDIN_FILENO, &st) == -1)
    return {StdinKind::kUnreadable, errno};
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t size = sizeof type;
    if (getsockopt(STDIN_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) == -1)
      return {StdinKind::kUnreadable, errno};
    return {type == SOCK_STREAM ? StdinKind::kSocket : StdinKind::kOpenAnew, 0};
  }
  StdinKind in_place =
      (flags & O_DIRECT) != 0 ? StdinKind::kAligned : StdinKind::kInPlace;
  // Made non-blocking by the caller, its reads cannot wait.
  if ((flags & O_NONBLOCK) != 0)
    return {in_place, 0};
  if (S_ISREG(st.st_mode)) {
    struct statfs fs;
    if (fstatfs(STDIN_FILENO, &fs) == -1)
      return {StdinKind::kUnreadable, errno};
    if (ReadsMayWait(fs))
      return {StdinKind::kReopened, 0};
  }
  if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))
    return {in_place, 0};
  if (S_ISFIFO(st.st_mode))
    return {StdinKind::kPipe, 0};
  if (S_ISCHR(st.st_mode) && major(st.st_rdev) == kPtmxMajor &&
      minor(st.st_rdev) == kPtmxMinor)
    return {StdinKind::kPtyMaster, 0};
  return {StdinKind::kOpenAnew, 0};
}

// What came of a FILE: kCopied, an errno, or one of eagerdrain's own
// reasons below; and the error of a write that failed, which ends
// eagerdrain, or 0.
constexpr int kCopied = 0;
constexpr int kFeedsItself = -1;
constexpr int kRefusedMaster = -2;

struct Outcome {
  int reason;
  int write_error;
};

const char* Reason(int result) {
  switch (result) {
    case kFeedsItself:
      return "input file is output file";
    case kRefusedMaster:
      return "a pseudo-terminal master cannot be read without waiting";
    default:
      return strerror(result);
  }
}

// Copies fd, unless writing standard output would feed it; handed_over
// says that the caller opened it.
Outcome Copy(int fd, ReadBy how, bool handed_over) {
  Feeds feeds = OutputFeeds(fd, handed_over);
  if (feeds == Feeds::kYes)
    return {kFeedsItself, 0};
  if (feeds == Feeds::kUnknown)
    return {errno, 0};
  CopyStop stop;
  // EINTR hands over nothing, and the read can be made again.
  do {
    stop = CopyInput(fd, how);
  } while (stop.end == CopyEnd::kReadFailed && stop.error == EINTR);
  if (stop.end == CopyEnd::kWriteFailed)
    return {kCopied, stop.error};
  // EWOULDBLOCK is EAGAIN on Linux.
  if (stop.end == CopyEnd::kEndOfData || stop.error == EAGAIN)
    return {kCopied, 0};
  return {stop.error, 0};
}

// Opens path anew and copies it. Only read from, and already copied: a
// failed close loses nothing.
Outcome CopyOpened(const char* path) {
  int fd = OpenInput(path);
  if (fd == -1)
    return {errno, 0};
  Outcome outcome = Copy(fd, ReadBy::kRead, false);
  close(fd);
  return outcome;
}

// Opens standard input's file anew, non-blocking, and copies it from the
// caller's offset on; the caller's offset then moves past what was read,
// as a read where it is would move it, a failed write's included. A file
// that has no offset, as a trace pipe, is read as it comes.
Outcome CopyReopened() {
  off_t from = lseek(STDIN_FILENO, 0, SEEK_CUR);
  if (from == -1 && errno != ESPIPE)
    return {errno, 0};
  int fd = OpenInput(kStdinPath);
  if (fd == -1)
    return {errno, 0};
  if (from != -1 && lseek(fd, from, SEEK_SET) == -1) {
    Outcome failed = {errno, 0};
    close(fd);
    return failed;
  }
  Outcome outcome = Copy(fd, ReadBy::kRead, false);
  if (from != -1) {
    off_t to = lseek(fd, 0, SEEK_CUR);
    if ((to == -1 || lseek(STDIN_FILENO, to, SEEK_SET) == -1) &&
        outcome.reason == kCopied)
      outcome.reason = errno;
  }
  close(fd);
  return outcome;
}

Outcome CopyStdin(const Stdin& in) {
  switch (in.kind) {
    case StdinKind::kUnreadable:
      return {in.error, 0};
    case StdinKind::kInPlace:
      return Copy(STDIN_FILENO, ReadBy::kRead, true);
    case StdinKind::kAligned:
      return Copy(STDIN_FILENO, ReadBy::kAligned, true);
    case StdinKind::kReopened:
      return CopyReopened();
    case StdinKind::kSocket:
      return Copy(STDIN_FILENO, ReadBy::kRecv, true);
    case StdinKind::kPtyMaster:
      return {kRefusedMaster, 0};
    case StdinKind::kPipe: {
      Outcome outcome = Copy(STDIN_FILENO, ReadBy::kNoWait, true);
      // A kernel that cannot read this pipe so, as with a named FIFO, or
      // knows no RWF_NOWAIT or no preadv2 at all: the pipe is opened anew,
      // and its own description read non-blocking.
      int r = outcome.reason;
      if (r != EOPNOTSUPP && r != EINVAL && r != ENOSYS)
        return outcome;
      return CopyOpened(kStdinPath);
    }
    case StdinKind::kOpenAnew:
      return CopyOpened(kStdinPath);
  }
  return {EINVAL, 0};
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
  for (int i = 1; i < argc; ++i) {
    bool option = i < command.end_of_options && IsOption(argv[i]);
    if (i != command.end_of_options && !option && !Drain(argv[i], in))
      status = kStatusFailure;
  }
  if (!OutputFlush())
    WriteError(errno);
  return status;
}
