// Reads that may wait, made only when they would not, or bounded.

#include "polled.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

// How long a read that poll() found ready may take before it is taken for
// one that waits: a FUSE server answers a read of what it has within a
// round trip, and a loaded machine may take a few scheduling slices more.
constexpr long kReadBoundNanoseconds = 100L * 1000 * 1000;

// The timer, made at the first read: not made yet, made, or not to be had.
enum class Timer { kUnknown, kHad, kNotHad };
Timer read_timer = Timer::kUnknown;
// The kernel's timer id is an int, whatever timer_t is in C.
int read_timer_id = 0;
volatile sig_atomic_t read_timer_fired = 0;

// Interrupts the read: without SA_RESTART, it fails with EINTR.
void OnReadTimer(int /*signal*/) {
  read_timer_fired = 1;
}

// The signal that the timer sends: a real-time one, which no caller sends
// to stop a command, so that it clashes with none of the signals caught
// to stop the copy.
int TimerSignal() {
  return SIGRTMIN;
}

bool TimerHad() {
  if (read_timer != Timer::kUnknown)
    return read_timer == Timer::kHad;
  read_timer = Timer::kNotHad;
  struct sigaction on_timer = {};
  on_timer.sa_handler = OnReadTimer;
  sigemptyset(&on_timer.sa_mask);
  if (sigaction(TimerSignal(), &on_timer, nullptr) == -1)
    return false;
  // A caller that holds real-time signals would hold the timer's too, and
  // the read would wait on: the copy's own signal is let go of.
  sigset_t timer_signal;
  sigemptyset(&timer_signal);
  sigaddset(&timer_signal, TimerSignal());
  if (sigprocmask(SIG_UNBLOCK, &timer_signal, nullptr) == -1)
    return false;
  struct sigevent event = {};
  event.sigev_notify = SIGEV_SIGNAL;
  event.sigev_signo = TimerSignal();
  if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &read_timer_id) == -1)
    return false;
  read_timer = Timer::kHad;
  return true;
}

// Arms the timer for after, or, with none, disarms it.
bool SetTimer(long after) {
  struct itimerspec when = {};
  when.it_value.tv_nsec = after;
  return syscall(SYS_timer_settime, read_timer_id, 0, &when, nullptr) == 0;
}

}  // namespace

ssize_t ReadPolled(int fd, char* buf, size_t len) {
  pollfd pfd = {fd, POLLIN, 0};
  int ready = poll(&pfd, 1, 0);
  if (ready == -1)
    return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  if (!TimerHad() || !SetTimer(kReadBoundNanoseconds))
    return read(fd, buf, len);
  read_timer_fired = 0;
  ssize_t n = read(fd, buf, len);
  int error = errno;
  // Disarmed, or it may interrupt a write; one that fails leaves the
  // timer to fire once more, which interrupts nothing that is not retried.
  (void)SetTimer(0);
  if (n == -1 && error == EINTR && read_timer_fired != 0)
    error = EAGAIN;
  errno = error;
  return n;
}
