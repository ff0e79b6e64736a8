// Buffered standard output for data and messages alike, so that a message
// keeps its place after the bytes copied before it.
#ifndef EAGERREAD_OUTPUT_H_
#define EAGERREAD_OUTPUT_H_

#include <cstddef>

// Appends len bytes to the stream, writing out every block that fills up.
// Returns false when standard output failed; what was buffered is then lost.
bool OutputWrite(const char* data, size_t len);

// Appends a NUL-terminated string.
bool OutputString(const char* s);

// Writes out whatever the stream still holds.
bool OutputFlush();

// Writes all of buf to fd, continuing partial writes, retrying EINTR and
// waiting with poll() while a non-blocking fd is full. Returns false on
// any other failure.
bool WriteAll(int fd, const char* buf, size_t len);

#endif  // EAGERREAD_OUTPUT_H_
