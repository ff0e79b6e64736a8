// Times commands side by side: each run starts every command once, in an
// order shuffled anew for every run (from a fixed seed, so that two runs of
// the harness shuffle alike), and prints one line per start:
//   NAME <tab> SECONDS <tab> FAULTS
// FAULTS being the page faults of the command's process, from its start
// by posix_spawn to its exit;
// or, with the sink `memory`, NAME <tab> KIB: the peak resident set of the
// command's own process (VmHWM, read as it exits), which leaves out the
// pages of the process it was started from.
//
// Standard input is /dev/null, or with stdin:PATH the file at PATH, opened
// anew for reading before each start, so that each reads it from its first
// byte. Standard output, the sink, is one of:
//   null          /dev/null
//   pipe          a default pipe that the harness drains in 1 MiB blocks
//   pipe:BYTES    the same, with the pipe's capacity raised to BYTES
//   socket        a unix stream socket, drained the same way
//   tcp           a TCP connection on the loopback address, drained the
//                 same way
//   file:PATH     a regular file, truncated before each run
//   append:PATH   a regular file opened to append, truncated before each
//                 run and not between the drains of one (below)
//   reader:ARGV   a default pipe read by another program, its arguments
//                 split at commas (reader:dd,bs=4096); the clock starts
//                 once it waits in read, so its own start is not timed
//   reader:BYTES:ARGV, reader:tcp:ARGV
//                 the same, from a pipe raised to BYTES or from a TCP
//                 connection on the loopback address
//   memory        /dev/null, and the peak resident set instead of a time
//
//   harness [fifo:PATH:BYTES:RECORD:DRAINS] [stdin:PATH] RUNS SINK \
//       NAME CMD [ARG...] \; NAME CMD [ARG...] ...
//
// With fifo:..., each command reads the FIFO at PATH, which the harness
// holds open for reading and writing, so that its writer is live and a
// drain stops where the next read would wait. A run of a command is then
// DRAINS drains: before each, the FIFO, its capacity raised to BYTES where
// that is more than it holds, is filled with BYTES of numbered lines of
// RECORD bytes each, newline included; the time and the faults printed are
// those of the DRAINS starts, summed, without the fills between them. A
// command that leaves anything in the FIFO stops the harness.
//
// Every command and reader has kChildLimitSeconds to end in; one that
// overruns it is killed, and the harness stops.

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kDrainSize = 1 << 20;
// How long to wait for a reader to reach its first read before giving up.
constexpr int kReaderWaitMs = 10000;
// How long any command or reader may run before it is killed: far beyond
// the slowest copy here, so that only a command that waits is caught.
constexpr unsigned kChildLimitSeconds = 60;

struct Command {
  std::string name;
  std::vector<char*> argv;
};

// The fixed seed of the order in which each run starts the commands.
constexpr unsigned kOrderSeed = 20261220;

struct Sink {
  enum Kind {
    kNull,
    kPipe,
    kSocket,
    kTcp,
    kFile,
    kAppend,
    kReader,
    kMemory
  } kind = kNull;
  int pipe_size = 0;  // kPipe, kReader: > 0 raises the capacity
  bool tcp = false;   // kReader: read from a TCP connection instead
  std::string path;   // kFile, kAppend
  std::vector<std::string> reader;  // kReader
};

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

[[noreturn]] void Die(const char* what) {
  perror(what);
  exit(2);
}

// The children alive now, a command and its reader, that the alarm kills
// once they overrun kChildLimitSeconds.
std::atomic<pid_t> live[2];
std::atomic<bool> overran{false};

void KillOverrun(int /*signal*/) {
  overran = true;
  for (const std::atomic<pid_t>& pid : live) {
    if (pid > 0)
      kill(pid, SIGKILL);
  }
}

// SA_RESTART, so that no call of the harness fails for the alarm: the kill
// ends the child, and with it the wait or the drain.
void CatchOverruns() {
  struct sigaction act {};
  act.sa_handler = KillOverrun;
  act.sa_flags = SA_RESTART;
  if (sigemptyset(&act.sa_mask) == -1 ||
      sigaction(SIGALRM, &act, nullptr) == -1)
    Die("sigaction");
}

// Starts the limit of the children held in live from now.
void Limit(pid_t command, pid_t reader) {
  live[0] = command;
  live[1] = reader;
  alarm(kChildLimitSeconds);
}

void Unlimit() {
  alarm(0);
  live[0] = -1;
  live[1] = -1;
}

Sink ParseSink(const std::string& s) {
  Sink sink;
  if (s == "null") {
    sink.kind = Sink::kNull;
  } else if (s == "pipe") {
    sink.kind = Sink::kPipe;
  } else if (s.starts_with("pipe:")) {
    sink.kind = Sink::kPipe;
    sink.pipe_size = static_cast<int>(strtol(s.c_str() + 5, nullptr, 10));
  } else if (s == "socket") {
    sink.kind = Sink::kSocket;
  } else if (s == "tcp") {
    sink.kind = Sink::kTcp;
  } else if (s.starts_with("file:")) {
    sink.kind = Sink::kFile;
    sink.path = s.substr(5);
  } else if (s.starts_with("append:")) {
    sink.kind = Sink::kAppend;
    sink.path = s.substr(7);
  } else if (s.starts_with("reader:")) {
    sink.kind = Sink::kReader;
    std::string argv = s.substr(7);
    size_t colon = argv.find(':');
    if (colon != std::string::npos) {
      std::string channel = argv.substr(0, colon);
      if (channel == "tcp")
        sink.tcp = true;
      else
        sink.pipe_size = static_cast<int>(strtol(channel.c_str(), nullptr, 10));
      argv = argv.substr(colon + 1);
    }
    std::istringstream words(argv);
    for (std::string w; std::getline(words, w, ',');)
      sink.reader.push_back(w);
  } else if (s == "memory") {
    sink.kind = Sink::kMemory;
  } else {
    (void)fprintf(stderr, "unknown sink %s\n", s.c_str());
    exit(2);
  }
  return sink;
}

pid_t SpawnWith(char* const argv[], int in_fd, int out_fd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, out_fd, STDOUT_FILENO);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    Die(argv[0]);
  }
  return pid;
}

// Reaps pid, and returns the page faults its process took.
long Reap(pid_t pid, const std::string& name) {
  int status;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) == -1)
    Die("wait4");
  if (!WIFEXITED(status)) {
    if (overran)
      (void)fprintf(stderr, "%s ran past %u s, and was killed\n", name.c_str(),
                    kChildLimitSeconds);
    else
      (void)fprintf(stderr, "%s did not exit\n", name.c_str());
    exit(2);
  }
  return usage.ru_minflt + usage.ru_majflt;
}

// Waits until pid is blocked reading its standard input: the first two
// fields of /proc/PID/syscall are the call (0, read, on x86-64) and its
// descriptor.
void WaitInRead(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/syscall";
  const timespec nap = {0, 100000};
  for (int i = 0; i < kReaderWaitMs * 10; ++i) {
    std::ifstream f(path);
    std::string call;
    std::string fd;
    if (f >> call >> fd && call == "0" && fd == "0x0")
      return;
    nanosleep(&nap, nullptr);
  }
  (void)fprintf(stderr, "the reader never waited in read\n");
  exit(2);
}

// Drains fd in large blocks, as a fast consumer would.
void Drain(int fd) {
  static char drain[kDrainSize];
  while (read(fd, drain, sizeof drain) > 0) {
  }
}

// A TCP connection on the loopback address: ends[0] the accepted side,
// ends[1] the side that connected.
void TcpPair(int ends[2]) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  auto* addr = reinterpret_cast<sockaddr*>(&a);
  if (listener == -1 || bind(listener, addr, sizeof a) == -1 ||
      getsockname(listener, addr, &len) == -1 || listen(listener, 1) == -1)
    Die("listen");
  ends[1] = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ends[1] == -1 || connect(ends[1], addr, sizeof a) == -1)
    Die("connect");
  ends[0] = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (ends[0] == -1)
    Die("accept4");
  close(listener);
}

struct Timed {
  double seconds;
  long faults;
};

// Runs one command and returns its wall-clock time, start to reap (with a
// reader, from the reader waiting to both reaped), and its page faults.
// Its standard input is in_fd.
Timed TimeOnce(const Command& c, const Sink& sink, int null_fd, int in_fd) {
  int ends[2] = {-1, -1};
  int out_fd = null_fd;
  pid_t reader = -1;
  if ((sink.kind == Sink::kReader && sink.tcp) || sink.kind == Sink::kTcp) {
    TcpPair(ends);
    out_fd = ends[1];
  } else if (sink.kind == Sink::kPipe || sink.kind == Sink::kReader) {
    if (pipe2(ends, O_CLOEXEC) == -1)
      Die("pipe2");
    if (sink.pipe_size > 0 &&
        fcntl(ends[1], F_SETPIPE_SZ, sink.pipe_size) == -1)
      Die("F_SETPIPE_SZ");
    out_fd = ends[1];
  } else if (sink.kind == Sink::kSocket) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == -1)
      Die("socketpair");
    out_fd = ends[1];
  } else if (sink.kind == Sink::kFile || sink.kind == Sink::kAppend) {
    int how = sink.kind == Sink::kFile ? O_TRUNC : O_APPEND;
    out_fd =
        open(sink.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | how, 0644);
    if (out_fd == -1)
      Die(sink.path.c_str());
  }
  if (sink.kind == Sink::kReader) {
    std::vector<char*> argv(sink.reader.size() + 1, nullptr);
    std::transform(
        sink.reader.begin(), sink.reader.end(), argv.begin(),
        [](const std::string& w) { return const_cast<char*>(w.c_str()); });
    reader = SpawnWith(argv.data(), ends[0], null_fd);
    Limit(-1, reader);
    close(ends[0]);
    WaitInRead(reader);
  }

  double start = Now();
  pid_t pid = SpawnWith(c.argv.data(), in_fd, out_fd);
  Limit(pid, reader);
  if (out_fd != null_fd)
    close(out_fd);
  if (sink.kind == Sink::kPipe || sink.kind == Sink::kSocket ||
      sink.kind == Sink::kTcp) {
    Drain(ends[0]);
    close(ends[0]);
  }
  long faults = Reap(pid, c.name);
  if (reader != -1)
    Reap(reader, sink.reader[0]);
  double end = Now();
  Unlimit();
  return {end - start, faults};
}

// One start, its standard input /dev/null, or with input the file there,
// opened anew so that the start reads it from its first byte.
Timed TimeStart(const Command& c, const Sink& sink, int null_fd,
                const std::string& input) {
  if (input.empty())
    return TimeOnce(c, sink, null_fd, null_fd);
  int in_fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd == -1)
    Die(input.c_str());
  Timed t = TimeOnce(c, sink, null_fd, in_fd);
  close(in_fd);
  return t;
}

// The FIFO that every command drains, held open at both ends, and the
// lines it is filled with before each drain.
struct Fifo {
  int fd = -1;
  std::string lines;
  long drains = 0;
};

// fifo:PATH:BYTES:RECORD:DRAINS, read from the right, so that PATH may
// hold a colon.
Fifo OpenFifo(const std::string& word) {
  std::vector<long> numbers;
  std::string path = word.substr(5);
  for (int i = 0; i < 3; ++i) {
    size_t colon = path.rfind(':');
    if (colon == std::string::npos) {
      (void)fprintf(stderr, "bad FIFO %s\n", word.c_str());
      exit(2);
    }
    numbers.insert(numbers.begin(),
                   strtol(path.c_str() + colon + 1, nullptr, 10));
    path.resize(colon);
  }
  long bytes = numbers[0];
  long record = numbers[1];
  Fifo fifo;
  fifo.drains = numbers[2];
  // Only whole lines, so that no drain ends inside one.
  if (bytes <= 0 || record < 2 || bytes % record != 0 || fifo.drains <= 0) {
    (void)fprintf(stderr, "bad FIFO %s\n", word.c_str());
    exit(2);
  }
  // Read and write: the harness is the FIFO's live writer, and its reader
  // between drains, so that what it holds outlives each drain's close.
  fifo.fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fifo.fd == -1)
    Die(path.c_str());
  int capacity = fcntl(fifo.fd, F_GETPIPE_SZ);
  if (capacity == -1)
    Die("F_GETPIPE_SZ");
  if (bytes > capacity &&
      fcntl(fifo.fd, F_SETPIPE_SZ, static_cast<int>(bytes)) == -1)
    Die("F_SETPIPE_SZ");
  // Each line is its number, zero-padded to fill it, wrapping where the
  // digits run out.
  int digits = static_cast<int>(record - 1);
  long lines = bytes / record;
  long wrap = 1;
  for (int i = 0; i < digits && wrap <= lines; ++i)
    wrap *= 10;
  std::vector<char> line(static_cast<size_t>(record) + 1);
  for (long n = 0; n < lines; ++n) {
    (void)snprintf(line.data(), line.size(), "%0*ld\n", digits, n % wrap);
    fifo.lines.append(line.data(), static_cast<size_t>(record));
  }
  return fifo;
}

void Fill(const Fifo& fifo) {
  ssize_t n = write(fifo.fd, fifo.lines.data(), fifo.lines.size());
  if (n != static_cast<ssize_t>(fifo.lines.size())) {
    if (n == -1)
      Die("fill the FIFO");
    (void)fprintf(stderr, "the FIFO took %zd of %zu bytes\n", n,
                  fifo.lines.size());
    exit(2);
  }
}

void ExpectDrained(const Fifo& fifo, const std::string& name) {
  int left = 0;
  if (ioctl(fifo.fd, FIONREAD, &left) == -1)
    Die("FIONREAD");
  if (left != 0) {
    (void)fprintf(stderr, "%s left %d bytes in the FIFO\n", name.c_str(), left);
    exit(2);
  }
}

// One run of a command: a start, or the FIFO's drains.
Timed TimeRun(const Command& c, const Sink& sink, int null_fd, const Fifo* fifo,
              const std::string& input) {
  if (sink.kind == Sink::kAppend && truncate(sink.path.c_str(), 0) == -1 &&
      errno != ENOENT)
    Die(sink.path.c_str());
  if (fifo == nullptr)
    return TimeStart(c, sink, null_fd, input);
  Timed sum{0, 0};
  for (long i = 0; i < fifo->drains; ++i) {
    Fill(*fifo);
    Timed t = TimeStart(c, sink, null_fd, input);
    ExpectDrained(*fifo, c.name);
    sum.seconds += t.seconds;
    sum.faults += t.faults;
  }
  return sum;
}

// Starts the command traced, stopped once exec has replaced the process,
// and set to stop again as it exits.
pid_t StartTraced(const Command& c, int null_fd) {
  pid_t pid = fork();
  if (pid == -1)
    Die("fork");
  if (pid == 0) {
    if (dup2(null_fd, STDIN_FILENO) == -1 ||
        dup2(null_fd, STDOUT_FILENO) == -1 ||
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == -1)
      _exit(127);
    execv(c.argv[0], c.argv.data());
    _exit(127);
  }
  int status;
  Limit(pid, -1);
  if (waitpid(pid, &status, 0) == -1 || !WIFSTOPPED(status))
    Die("exec under ptrace");
  // ptrace takes its data as a pointer.
  void* options = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<intptr_t>(PTRACE_O_TRACEEXIT));
  if (ptrace(PTRACE_SETOPTIONS, pid, nullptr, options) == -1)
    Die("ptrace");
  return pid;
}

// VmHWM of a live process, in KiB.
long HighWaterKib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.starts_with("VmHWM:"))
      return strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// The command's peak resident set in KiB, read from /proc as it exits.
long PeakKib(const Command& c, int null_fd) {
  pid_t pid = StartTraced(c, null_fd);
  long kib = -1;
  int signal = 0;
  int status;
  for (;;) {
    void* data = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<intptr_t>(signal));
    if (ptrace(PTRACE_CONT, pid, nullptr, data) == -1)
      Die("ptrace");
    if (waitpid(pid, &status, 0) == -1)
      Die("waitpid");
    if (!WIFSTOPPED(status))
      break;
    bool exiting = (status >> 8) == (SIGTRAP | (PTRACE_EVENT_EXIT << 8));
    if (exiting)
      kib = HighWaterKib(pid);
    // Any other stop is a signal, passed on as it came.
    signal = exiting ? 0 : WSTOPSIG(status);
  }
  Unlimit();
  if (!WIFEXITED(status) || kib < 0) {
    (void)fprintf(stderr, "%s did not exit\n", c.name.c_str());
    exit(2);
  }
  return kib;
}

// What comes before RUNS: the FIFO, and the file for standard input.
struct Leading {
  Fifo fifo;
  bool fifo_given = false;
  std::string input;
  int first = 1;  // RUNS's index
};

Leading ParseLeading(int argc, char* argv[]) {
  Leading l;
  for (; l.first < argc; ++l.first) {
    if (strncmp(argv[l.first], "fifo:", 5) == 0 && !l.fifo_given) {
      l.fifo = OpenFifo(argv[l.first]);
      l.fifo_given = true;
    } else if (strncmp(argv[l.first], "stdin:", 6) == 0 && l.input.empty()) {
      l.input = argv[l.first] + 6;
    } else {
      break;
    }
  }
  return l;
}

}  // namespace

int main(int argc, char* argv[]) {
  Leading leading = ParseLeading(argc, argv);
  int first = leading.first;
  if (argc < first + 4) {
    (void)fprintf(stderr,
                  "usage: %s [fifo:PATH:BYTES:RECORD:DRAINS] [stdin:PATH] "
                  "RUNS SINK NAME CMD [ARG...] [; ...]\n",
                  argv[0]);
    return 2;
  }
  long runs = strtol(argv[first], nullptr, 10);
  Sink sink = ParseSink(argv[first + 1]);
  CatchOverruns();
  std::vector<Command> commands(1);
  for (int i = first + 2; i < argc; ++i) {
    if (strcmp(argv[i], ";") == 0) {
      commands.emplace_back();
    } else if (commands.back().name.empty()) {
      commands.back().name = argv[i];
    } else {
      commands.back().argv.push_back(argv[i]);
    }
  }
  for (Command& c : commands)
    c.argv.push_back(nullptr);
  int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd == -1)
    Die("/dev/null");

  // A command started right after another can run slower for it (cat and
  // dd leave the caches colder than eagerread does), so no command may
  // always follow the same one.
  // A fixed seed, so that two runs of the harness shuffle alike.
  std::mt19937 rng(kOrderSeed);  // NOLINT(cert-msc32-c,cert-msc51-cpp)
  std::vector<const Command*> order(commands.size());
  std::transform(commands.begin(), commands.end(), order.begin(),
                 [](const Command& c) { return &c; });
  for (long run = 0; run < runs; ++run) {
    std::shuffle(order.begin(), order.end(), rng);
    for (const Command* command : order) {
      const Command& c = *command;
      if (sink.kind == Sink::kMemory) {
        printf("%s\t%ld\n", c.name.c_str(), PeakKib(c, null_fd));
      } else {
        Timed t = TimeRun(c, sink, null_fd,
                          leading.fifo_given ? &leading.fifo : nullptr,
                          leading.input);
        printf("%s\t%.9f\t%ld\n", c.name.c_str(), t.seconds, t.faults);
      }
    }
  }
  return 0;
}
