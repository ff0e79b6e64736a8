// How eagerdrain copies one FILE: the shared copy, read again where a
// signal cut it short, and its ends told apart as eagerdrain's statuses
// need them.

#include "drain.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "feeds.h"
#include "output.h"

const char* Reason(int reason) {
  switch (reason) {
    case kFeedsItself:
      return "input file is output file";
    case kRefusedMaster:
      return "a pseudo-terminal master cannot be read without waiting";
    default:
      return strerror(reason);
  }
}

Outcome Copy(int fd, ReadBy how, Given given) {
  struct stat in;
  Feeds feeds = OutputFeeds(fd, given == Given::kHandedOver, in);
  if (feeds == Feeds::kYes)
    return {kFeedsItself, 0};
  if (feeds == Feeds::kUnknown)
    return {errno, 0};
  // A FIFO opened by its name is taken from only once written, as a pipe
  // handed over is.
  if (given == Given::kByName && S_ISFIFO(in.st_mode))
    how = ReadBy::kTee;
  CopyStop stop;
  // EINTR hands over nothing, and the read can be made again.
  do {
    stop = CopyInput(fd, how, CouldBeLost(in, given == Given::kByName));
  } while (stop.end == CopyEnd::kReadFailed && stop.error == EINTR);
  if (stop.end == CopyEnd::kWriteFailed)
    return {kCopied, stop.error};
  // What was read has its room: it goes out before the error is said, and
  // the rest stays in the input for the next run.
  if (stop.end == CopyEnd::kNoRoom)
    return {kCopied, OutputFlush() ? stop.error : errno};
  // EWOULDBLOCK is EAGAIN on Linux. A copy stopped by a signal says
  // nothing: the signal is its end, and eagerdrain's.
  if (stop.end == CopyEnd::kEndOfData || stop.end == CopyEnd::kStopped ||
      stop.error == EAGAIN)
    return {kCopied, 0};
  return {stop.error, 0};
}

// Only read from, and already copied: a failed close loses nothing.
Outcome CopyOpened(const char* path) {
  int fd = OpenInput(path);
  if (fd == -1)
    return {errno, 0};
  Outcome outcome = Copy(fd, ReadBy::kRead, Given::kByName);
  close(fd);
  return outcome;
}
