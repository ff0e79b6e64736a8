// Signals that would end a copy with bytes read and not yet written: each
// is caught, so that the copy stops reading, writes out what it holds,
// and only then ends by that signal.
#ifndef EAGERREAD_SIGNALS_H_
#define EAGERREAD_SIGNALS_H_

// Catches SIGHUP, SIGINT, SIGTERM, SIGALRM, SIGUSR1 and SIGUSR2 wherever
// the caller left them at their default: one it ignored stays ignored,
// and one it blocked stays blocked. Once per process; later calls do
// nothing. The first signal caught asks the copy to stop, puts every one
// of them back to its default, so that a second ends the process at once,
// and sets a timer that ends it by the first after kWriteOutSeconds: a
// write-out that waits on a hung file system waits no longer.
void SignalsCatch();

// The signal that asked the copy to stop, or 0.
int SignalsStop();

// Ends the process by the signal that asked it to stop, at its default,
// as the caller would have seen it end without the catch. Call it once
// the stream is written out, with SignalsStop() not 0.
[[noreturn]] void SignalsEnd();

#endif  // EAGERREAD_SIGNALS_H_
