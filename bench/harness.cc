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
// Standard input is /dev/null. Standard output, the sink, is one of:
//   null          /dev/null
//   pipe          a default pipe that the harness drains in 1 MiB blocks
//   pipe:BYTES    the same, with the pipe's capacity raised to BYTES
//   socket        a unix stream socket, drained the same way
//   tcp           a TCP connection on the loopback address, drained the
//                 same way
//   file:PATH     a regular file, truncated before each run
//   reader:ARGV   a default pipe read by another program, its arguments
//                 split at commas (reader:dd,bs=4096); the clock starts
//                 once it waits in read, so its own start is not timed
//   reader:BYTES:ARGV, reader:tcp:ARGV
//                 the same, from a pipe raised to BYTES or from a TCP
//                 connection on the loopback address
//   memory        /dev/null, and the peak resident set instead of a time
//
//   harness RUNS SINK NAME CMD [ARG...] \; NAME CMD [ARG...] ...

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr size_t kDrainSize = 1 << 20;
// How long to wait for a reader to reach its first read before giving up.
constexpr int kReaderWaitMs = 10000;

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
    kReader,
    kMemory
  } kind = kNull;
  int pipe_size = 0;  // kPipe, kReader: > 0 raises the capacity
  bool tcp = false;   // kReader: read from a TCP connection instead
  std::string path;   // kFile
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
Timed TimeOnce(const Command& c, const Sink& sink, int null_fd) {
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
  } else if (sink.kind == Sink::kFile) {
    out_fd =
        open(sink.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd == -1)
      Die(sink.path.c_str());
  }
  if (sink.kind == Sink::kReader) {
    std::vector<char*> argv(sink.reader.size() + 1, nullptr);
    std::transform(
        sink.reader.begin(), sink.reader.end(), argv.begin(),
        [](const std::string& w) { return const_cast<char*>(w.c_str()); });
    reader = SpawnWith(argv.data(), ends[0], null_fd);
    close(ends[0]);
    WaitInRead(reader);
  }

  double start = Now();
  pid_t pid = SpawnWith(c.argv.data(), null_fd, out_fd);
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
  return {Now() - start, faults};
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
  if (!WIFEXITED(status) || kib < 0) {
    (void)fprintf(stderr, "%s did not exit\n", c.name.c_str());
    exit(2);
  }
  return kib;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    (void)fprintf(stderr, "usage: %s RUNS SINK NAME CMD [ARG...] [; ...]\n",
                  argv[0]);
    return 2;
  }
  long runs = strtol(argv[1], nullptr, 10);
  Sink sink = ParseSink(argv[2]);
  std::vector<Command> commands(1);
  for (int i = 3; i < argc; ++i) {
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
        Timed t = TimeOnce(c, sink, null_fd);
        printf("%s\t%.9f\t%ld\n", c.name.c_str(), t.seconds, t.faults);
      }
    }
  }
  return 0;
}
