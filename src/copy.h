// The copy that both commands make: one input, opened without waiting,
// read into the output stream until it stops.
#ifndef EAGERREAD_COPY_H_
#define EAGERREAD_COPY_H_

// Opens path read-only and non-blocking, never as the controlling
// terminal. Returns the descriptor, or -1 with errno set.
int OpenInput(const char* path);

// Why a copy stopped.
enum class CopyEnd {
  kEndOfData,    // a read returned 0
  kReadFailed,   // a read returned -1: error is its errno, EAGAIN where it
                 // would have waited
  kWriteFailed,  // the output stream could not be written: error is the
                 // errno of the step that failed
};

struct CopyStop {
  CopyEnd end;
  int error;
};

// Copies fd into the output stream, in reads of 4096 bytes, until a read
// returns 0 or -1, or the stream fails. A socket is read with recv() and
// MSG_DONTWAIT, which waits for nothing whatever its description's flags,
// and changes none of them. Call it after OutputStart.
CopyStop CopyInput(int fd, bool socket);

#endif  // EAGERREAD_COPY_H_
