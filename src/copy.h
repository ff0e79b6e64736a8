// The copy that both commands make: one input, opened without waiting,
// read into the output stream until it stops.
#ifndef EAGERREAD_COPY_H_
#define EAGERREAD_COPY_H_

// Opens path read-only and non-blocking, never as the controlling
// terminal, above standard error. Returns the descriptor, or -1 with
// errno set.
int OpenInput(const char* path);

// How the input is read. Each way waits for no input.
enum class ReadBy {
  kRead,     // read(): a descriptor opened non-blocking, or a regular file
             // or block device, whose reads never wait for input
  kRecv,     // recv() with MSG_DONTWAIT: a stream socket, whatever its
             // description's flags, which it changes none of
  kNoWait,   // preadv2() with RWF_NOWAIT at the current offset: a pipe,
             // whatever its description's flags; EOPNOTSUPP, EINVAL or
             // ENOSYS where the kernel cannot
  kAligned,  // read() into page-aligned memory: a description that carries
             // O_DIRECT, which refuses a read into any other, wherever the
             // stream stands
};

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
// returns 0 or -1, or the stream fails. Call it after OutputStart.
CopyStop CopyInput(int fd, ReadBy how);

#endif  // EAGERREAD_COPY_H_
