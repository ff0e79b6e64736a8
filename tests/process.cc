/*
 * Forks a child, sets up its descriptors and process attributes before execve, and gathers what it
 * writes to two pipes under a deadline. Start hands back a Child holding the pid and both read
 * ends; Finish closes those ends and reaps the pid, so a Child goes through it just once. A
 * checked setup step that fails in the child ends it with status 126, and a failed execve with
 * 127, whereas pipe2, fork, poll and waitpid failures in the parent throw.
 */
#include "process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace eagerread_test {
namespace {

constexpr uid_t kNobody = 65534;

[[noreturn]] void ThrowErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

long long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecChild(const RunOptions& o, char* const* argv,
                            char* const* envp, int out_w, int err_w) {
  int in = o.stdin_fd >= 0 ? o.stdin_fd : open("/dev/null", O_RDONLY);
  if (in == -1 || dup2(in, STDIN_FILENO) == -1)
    _exit(126);
  int out = o.stdout_fd >= 0 ? o.stdout_fd : out_w;
  if (dup2(out, STDOUT_FILENO) == -1 || dup2(err_w, STDERR_FILENO) == -1)
    _exit(126);
  // The standard streams are in place by now, so this drops the originals, pipe write ends
  // included. When stdout_fd is given, the child thus keeps no write end of the output pipe, and
  // Finish sees that stream end early.
  for (int fd = 3; fd < 1024; ++fd)
    close(fd);
  if (o.close_stdout)
    close(STDOUT_FILENO);
  if (o.close_stdin)
    close(STDIN_FILENO);
  if (signal(SIGPIPE, o.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR)
    _exit(126);
  // Both branches make the child leader of a group numbered by its pid, which Finish needs to kill
  // the whole group.
  if (o.new_session || !o.controlling_terminal.empty()) {
    if (setsid() == -1)
      _exit(126);
  } else if (setpgid(0, 0) == -1) {
    _exit(126);
  }
  if (!o.controlling_terminal.empty()) {
    int tty = open(o.controlling_terminal.c_str(), O_RDWR);
    if (tty == -1 || ioctl(tty, TIOCSCTTY, 0) == -1 || close(tty) == -1)
      _exit(126);
  }
  if (o.max_files > 0) {
    const rlimit files = {static_cast<rlim_t>(o.max_files),
                          static_cast<rlim_t>(o.max_files)};
    if (setrlimit(RLIMIT_NOFILE, &files) == -1)
      _exit(126);
  }
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) == -1)
    _exit(126);
  // Groups and gid must change first: once setuid has given up root, the other two calls would be
  // refused.
  if (o.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) == -1 || setgid(kNobody) == -1 ||
        setuid(kNobody) == -1)
      _exit(126);
  }
  if (o.before_exec && !o.before_exec())
    _exit(126);
  execve(o.program.c_str(), argv, envp);
  _exit(127);
}

}  // namespace

std::string EagerreadPath() {
  return EAGERREAD_PATH;
}

std::string EagerdrainPath() {
  return EAGERDRAIN_PATH;
}

RunOptions Args(std::vector<std::string> args) {
  RunOptions o;
  o.argv.push_back(EagerreadPath());
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

RunOptions DrainArgs(std::vector<std::string> args) {
  RunOptions o = Args(std::move(args));
  o.program = EagerdrainPath();
  o.argv[0] = o.program;
  return o;
}

Child Start(const RunOptions& options) {
  RunOptions o = options;
  if (o.program.empty())
    o.program = EagerreadPath();
  // The vectors point into the strings of this copy and of settings, so neither may change between
  // here and the fork; the extra null element ends the array for execve.
  std::vector<char*> argv(o.argv.size() + 1, nullptr);
  std::transform(o.argv.begin(), o.argv.end(), argv.begin(),
                 [](std::string& a) { return a.data(); });

  // The environment is made before the fork: the child may only make
  // async-signal-safe calls.
  // A setting without "=" names a variable to leave out.
  std::vector<std::string> settings;
  std::copy_if(
      o.env.begin(), o.env.end(), std::back_inserter(settings),
      [](const std::string& s) { return s.find('=') != std::string::npos; });
  for (char** e = environ; *e != nullptr; ++e) {
    std::string setting = *e;
    // The name keeps its "=" so that only whole names match: for PATH=/bin, an entry PATH=/x or
    // PATH drops the inherited setting, while PATHEXT=1 leaves it.
    std::string name = setting.substr(0, setting.find('=') + 1);
    std::string bare = name.substr(0, name.size() - 1);
    if (std::none_of(o.env.begin(), o.env.end(), [&](const std::string& s) {
          return s.starts_with(name) || s == bare;
        }))
      settings.push_back(setting);
  }
  std::vector<char*> envp(settings.size() + 1, nullptr);
  std::transform(settings.begin(), settings.end(), envp.begin(),
                 [](std::string& s) { return s.data(); });

  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) == -1 || pipe2(err, O_CLOEXEC) == -1)
    ThrowErrno("pipe2");
  pid_t pid = fork();
  if (pid == -1)
    ThrowErrno("fork");
  if (pid == 0)
    ExecChild(o, argv.data(), envp.data(), out[1], err[1]);
  // While the parent held a write end, its reads would never reach the end of the stream and
  // Finish would run to the time limit.
  close(out[1]);
  close(err[1]);
  return Child{pid, out[0], err[0]};
}

RunResult Finish(Child child) {
  RunResult r;
  long long deadline = NowMs() + kTimeLimitMs;
  pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_streams = 2;
  while (open_streams > 0) {
    long long left = deadline - NowMs();
    if (left <= 0) {
      r.timed_out = true;
      // A traced tool outlives its tracer, held in a stop.
      kill(-child.pid, SIGKILL);
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left));
    if (n == -1 && errno != EINTR)
      ThrowErrno("poll");
    for (int i = 0; n > 0 && i < 2; ++i) {
      // A hang-up without POLLIN counts as ready too: the read then returns 0 and the stream is
      // closed.
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buf[65536];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so the other stream can still be waited for alone.
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0)
      close(p.fd);
  }
  int status = 0;
  while (waitpid(child.pid, &status, 0) == -1) {
    if (errno != EINTR)
      ThrowErrno("waitpid");
  }
  if (WIFEXITED(status))
    r.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status))
    r.signal = WTERMSIG(status);
  return r;
}

RunResult Spawn(const RunOptions& options) {
  return Finish(Start(options));
}

RunResult RunOn(const std::string& path) {
  return Spawn(Args({path}));
}

}  // namespace eagerread_test
