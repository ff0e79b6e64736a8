// The signals that end a copy, caught so that what it read is written
// out first.

#include "signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// Those whose default ends the process without a core, and which a
// caller sends to stop a command: timeout, systemctl stop, Ctrl-C, a
// closed terminal, kill. SIGPIPE is not among them: its reader is gone,
// and nothing more can be written.
constexpr int kCaught[] = {SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2};
constexpr int kCaughtCount = sizeof kCaught / sizeof kCaught[0];
// How long the write-out may take before the first signal ends it.
constexpr time_t kWriteOutSeconds = 1;
// The status a shell shows for a process ended by a signal, less the
// signal's number.
constexpr int kShellSignalBase = 128;

bool signals_looked_at = false;
// Which of kCaught are caught: the caller left them at their default.
bool signals_caught[kCaughtCount] = {};
volatile sig_atomic_t stop_signal = 0;

void SetDefault(int signal) {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  (void)sigaction(signal, &dfl, nullptr);
}

// Async-signal-safe throughout: sigaction and the timer's system calls.
// The timer is made here, not in advance, so that a copy that is never
// stopped spends nothing on it. Where it cannot be had, a second signal
// still ends the write-out.
void OnStop(int signal) {
  stop_signal = signal;
  for (int i = 0; i < kCaughtCount; ++i) {
    if (signals_caught[i])
      SetDefault(kCaught[i]);
  }
  struct sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = signal;
  // The kernel's timer id is an int, whatever timer_t is in C.
  int timer = 0;
  if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &timer) == -1)
    return;
  struct itimerspec after = {};
  after.it_value.tv_sec = kWriteOutSeconds;
  (void)syscall(SYS_timer_settime, timer, 0, &after, nullptr);
}

}  // namespace

void SignalsCatch() {
  if (signals_looked_at)
    return;
  signals_looked_at = true;
  struct sigaction catcher = {};
  catcher.sa_handler = OnStop;
  // Writes and polls interrupted by it go on: only the reads stop.
  catcher.sa_flags = SA_RESTART;
  // One caught while another is handled waits for the handler's end.
  sigemptyset(&catcher.sa_mask);
  for (int signal : kCaught)
    sigaddset(&catcher.sa_mask, signal);
  // Held while each is caught and the caller's action looked at in one
  // call: one that the caller ignored is put back, which throws away any
  // that arrived meanwhile, so that it is never caught. Where they cannot
  // be held, each is looked at before it is caught instead.
  sigset_t was_held;
  bool held = sigprocmask(SIG_BLOCK, &catcher.sa_mask, &was_held) == 0;
  for (int i = 0; i < kCaughtCount; ++i) {
    struct sigaction was;
    if (!held && (sigaction(kCaught[i], nullptr, &was) == -1 ||
                  was.sa_handler != SIG_DFL))
      continue;
    // One that cannot be caught is left as it is.
    if (sigaction(kCaught[i], &catcher, &was) == -1)
      continue;
    signals_caught[i] = was.sa_handler == SIG_DFL;
    if (!signals_caught[i])
      (void)sigaction(kCaught[i], &was, nullptr);
  }
  if (held)
    (void)sigprocmask(SIG_SETMASK, &was_held, nullptr);
}

int SignalsStop() {
  return stop_signal;
}

void SignalsEnd() {
  int signal = stop_signal;
  SetDefault(signal);
  // Not held: its handler ran, and no step of the copy holds signals here.
  (void)raise(signal);
  // Not reached: the signal ends the process at its default.
  _exit(kShellSignalBase + signal);
}
