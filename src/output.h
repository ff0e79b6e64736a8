// Buffered standard output for data and messages alike, so that a message
// keeps its place after the bytes copied before it.
#ifndef EAGERREAD_OUTPUT_H_
#define EAGERREAD_OUTPUT_H_

#include <stddef.h>

// Returns room for len more bytes at the end of the stream, writing out
// what the stream holds first when it lacks that room. Data can be read
// straight into it, and counts once passed to OutputCommit. Returns nullptr
// when standard output failed. len is at most the buffer size, 32 KiB.
char* OutputRoom(size_t len);

// Adds len bytes, placed in the room given by OutputRoom, to the stream.
void OutputCommit(size_t len);

// Appends a NUL-terminated string. Returns false when standard output
// failed.
bool OutputString(const char* s);

// Writes out whatever the stream still holds.
bool OutputFlush();

// Whether standard output is open for writing.
bool OutputWritable();

// Whether writing standard output would feed the input fd: the same
// regular file, appended to or written past the point where reading
// starts. Such a copy would read its own output and never end.
bool OutputFeeds(int fd);

// Writes all of buf to fd, continuing partial writes, retrying EINTR and
// waiting with poll() while a non-blocking fd is full. Returns false on
// any other failure.
bool WriteAll(int fd, const char* buf, size_t len);

#endif  // EAGERREAD_OUTPUT_H_
