// Times commands side by side: each run starts every command once, in an
// order that rotates from run to run, and prints one line per start:
//   NAME <tab> SECONDS
// Standard input is /dev/null. Standard output is /dev/null, or a pipe that
// the harness drains in large blocks, as a fast consumer would.
//
//   harness RUNS null|pipe NAME CMD [ARG...] \; NAME CMD [ARG...] ...

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr size_t kDrainSize = 1 << 20;

struct Command {
  std::string name;
  std::vector<char*> argv;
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

// Runs one command and returns its wall-clock time, start to reap.
double TimeOnce(const Command& c, bool to_pipe, int null_fd) {
  int p[2] = {-1, -1};
  if (to_pipe && pipe2(p, O_CLOEXEC) == -1)
    Die("pipe2");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, null_fd, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&fa, to_pipe ? p[1] : null_fd,
                                   STDOUT_FILENO);
  double start = Now();
  pid_t pid;
  int rc = posix_spawn(&pid, c.argv[0], &fa, nullptr, c.argv.data(), environ);
  if (rc != 0) {
    errno = rc;
    Die(c.argv[0]);
  }
  if (to_pipe) {
    static char drain[kDrainSize];
    close(p[1]);
    while (read(p[0], drain, sizeof drain) > 0) {
    }
    close(p[0]);
  }
  int status;
  if (waitpid(pid, &status, 0) == -1)
    Die("waitpid");
  double elapsed = Now() - start;
  posix_spawn_file_actions_destroy(&fa);
  if (!WIFEXITED(status)) {
    (void)fprintf(stderr, "%s did not exit\n", c.name.c_str());
    exit(2);
  }
  return elapsed;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 5) {
    (void)fprintf(stderr,
                  "usage: %s RUNS null|pipe NAME CMD [ARG...] [; ...]\n",
                  argv[0]);
    return 2;
  }
  long runs = strtol(argv[1], nullptr, 10);
  bool to_pipe = strcmp(argv[2], "pipe") == 0;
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

  size_t n = commands.size();
  for (long run = 0; run < runs; ++run) {
    for (size_t k = 0; k < n; ++k) {
      const Command& c = commands[(static_cast<size_t>(run) + k) % n];
      printf("%s\t%.9f\n", c.name.c_str(), TimeOnce(c, to_pipe, null_fd));
    }
  }
  return 0;
}
