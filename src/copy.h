// The copy that both commands make: one input, opened without waiting,
// read into the output stream until it stops.
#ifndef EAGERREAD_COPY_H_
#define EAGERREAD_COPY_H_

struct stat;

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
  kPolled,   // read() only where poll() finds the input ready, bounded by
             // a timer (polled.h): a regular file whose file system makes
             // its data, through a description that blocks
  // Each of these takes from the input only what was written (take.h):
  kTee,    // a pipe: tee() into a pipe of the copy's own, whatever the
           // input's description's flags, which it changes none of
  kPeek,   // a stream socket: recv() with MSG_PEEK and MSG_DONTWAIT
  kPread,  // a regular file or block device handed over: pread() at the
           // caller's offset, which moves once written
};

// Why a copy stopped.
enum class CopyEnd {
  kEndOfData,    // a read returned 0
  kReadFailed,   // a read returned -1: error is its errno, EAGAIN where it
                 // would have waited
  kWriteFailed,  // the output stream could not be written: error is the
                 // errno of the step that failed
  kNoRoom,       // the output file has no room for what the input has
                 // ready, so it was not read: error is ENOSPC, EDQUOT or
                 // EFBIG, and what the stream holds has room, and is
                 // still to be written out
  kStopped,      // a caught signal asked the copy to stop before a read
                 // (signals.h): what the stream holds is still to be
                 // written out, and the process then ends by it
};

struct CopyStop {
  CopyEnd end;
  int error;
};

// Copies fd into the output stream, in reads of 4096 bytes, until a read
// returns 0 or -1, the stream fails, or a caught signal asks it to stop;
// or, as kTee, kPeek and kPread, in turns that take from the input only
// what was written: where the input cannot be looked at so, it is read as
// kRead, kRecv or, for a pipe whose description blocks, kNoWait would. Where
// held is true, bytes read and not written could not be had again: the signals
// that would end the copy are caught, and no read brings more than the room
// held for it on a regular-file output (see RoomHold). Call it after
// OutputStart.
CopyStop CopyInput(int fd, ReadBy how, bool held);

// Whether bytes read from an input and not written could be lost: from
// all but a regular file opened by its name, whose bytes that a full file
// system refuses, or that a signal keeps from being written, are still in
// the file, to be read again. A regular file that shows no size may be
// made as it is read, as /proc/kmsg or a trace pipe is, and could be
// lost too; one that is truly empty has nothing to lose. A copy whose
// bytes could be lost catches the signals that would end it, and holds
// room for its reads. Holding room for a file by name would cost a copy
// into tmpfs 6%, since tmpfs clears each page it holds.
bool CouldBeLost(const struct stat& in, bool by_name);

#endif  // EAGERREAD_COPY_H_
