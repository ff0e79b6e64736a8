// How eagerdrain reads standard input as "-": where it is, through the
// caller's own description, but for a terminal or other device, opened
// anew, non-blocking, where a read in place would wait.
#ifndef EAGERREAD_STANDARD_INPUT_H_
#define EAGERREAD_STANDARD_INPUT_H_

#include "drain.h"

// How - is read, by what standard input was found to be before any FILE
// was opened: a FILE opened while descriptor 0 is closed would take its
// number.
enum class StdinKind {
  kUnreadable,  // closed, not open for reading, or not to be looked at
  kFile,        // a regular file or block device whose reads never wait
                // for input: read from the caller's offset on, which
                // moves past what was written
  kInPlace,     // read from the caller's offset on, as it is: a
                // description the caller made non-blocking
  kAligned,     // the same, but carrying O_DIRECT
  kPolled,      // a regular file whose reads may wait, on a file system
                // that makes its own data, through a description that
                // blocks: read where it is, as cat reads it, but only when
                // poll() finds it ready, and each read bounded
  kPipe,        // a pipe, taken from only once written; where the kernel
                // cannot, read where it is without waiting, and opened
                // anew where it cannot do that either
  kSocket,      // a stream socket, taken from only once written
  kPtyMaster,   // a pseudo-terminal master: opened anew, it would be a new
                // terminal, and read where it is, it may wait
  kOpenAnew,    // a terminal or other device, or another socket
};

struct Stdin {
  StdinKind kind;
  int error;  // with kUnreadable, why
};

// Looks at standard input, to read it where it is wherever that cannot
// wait.
Stdin LookAtStdin();

// Copies standard input as in says.
Outcome CopyStdin(const Stdin& in);

#endif  // EAGERREAD_STANDARD_INPUT_H_
