// Buffered standard output for data and messages alike, so that a message
// keeps its place after the bytes copied before it.
#ifndef EAGERREAD_OUTPUT_H_
#define EAGERREAD_OUTPUT_H_

#include <stddef.h>
#include <sys/types.h>

struct stat;

// The most room that OutputRoom can give: the smallest write block, and
// what an O_DIRECT standard output has left beside the part of a page it
// keeps back. output.cc holds its blocks to it, and each caller its reads.
constexpr size_t kMaxOutputRoom = 4096;

// Returns room for len more bytes, at most kMaxOutputRoom, at the end of
// the stream, writing out what the stream holds first when it lacks that
// room. Data can be read straight into it, and counts once passed to
// OutputCommit. Returns nullptr, with errno set, when standard output
// failed.
char* OutputRoom(size_t len);

// Adds len bytes, placed in the room given by OutputRoom, to the stream.
void OutputCommit(size_t len);

// Returns the room left in the stream's block, at least a byte, with its
// size in len: data can be placed there and passed to OutputCommit, as
// with OutputRoom. Returns nullptr, with errno set, when standard output
// failed.
char* OutputSpace(size_t& len);

// Writes out the stream's first upto bytes, in one write, but for the
// part of a page that an output carrying O_DIRECT keeps back; or all of
// the stream where all is true; and forgets the rest: for a copy whose input
// still has those bytes, and gives them again. Returns false, with errno set,
// when standard output failed; OutputWritten() then says how much got out.
bool OutputWriteOut(size_t upto, bool all);

// How many bytes have reached standard output so far, of writes that
// failed too.
size_t OutputWritten();

// Appends a NUL-terminated string. Returns false when standard output
// failed.
bool OutputString(const char* s);

// Writes out whatever the stream still holds.
bool OutputFlush();

// Writes out what the stream holds before a message on standard error,
// so that the message comes after the data: unless standard output is a
// regular file, a block device or /dev/null that standard error does not
// also reach, where the order of the two cannot be seen, and the stream
// keeps it. A pipe, socket or terminal may be read on the same screen as
// standard error. Where standard error cannot be looked at, it may reach
// the same place.
bool OutputFlushBeforeStderr();

// How many bytes the stream holds that are not yet written out.
size_t OutputHeld();

// Where standard output's file takes its next write: its end where it is
// appended to, else its offset; -1, with errno set, where that cannot be
// told.
off_t OutputWritesAt();

// Looks at standard output before anything is written: returns whether it
// is open for writing, with errno set where it is not, and notes how it
// takes writes and the blocks to write it in.
bool OutputStart();

// Standard output as OutputStart found it: what it is, and its status
// flags.
const struct stat& OutputStat();
int OutputFlags();

// Writes all of buf to fd, continuing partial writes, retrying EINTR,
// waiting with poll() while a non-blocking fd is full, and making a write
// that O_DIRECT refuses without O_DIRECT. Returns false, with errno set,
// on any other failure.
bool WriteAll(int fd, const char* buf, size_t len);

#endif  // EAGERREAD_OUTPUT_H_
