// Writes that O_DIRECT refuses, made without it, while the description
// that standard output shares with the caller stays as the caller left it.
#ifndef EAGERREAD_UNDIRECTED_H_
#define EAGERREAD_UNDIRECTED_H_

#include <stddef.h>
#include <sys/types.h>

struct stat;

// Whether a regular file's description may ever carry O_DIRECT: its file
// system takes it.
bool FileTakesDirect(int fd);

// Whether fd's description carries O_DIRECT now.
bool CarriesDirect(int fd);

// Writes what O_DIRECT refused, as write() does, without O_DIRECT: O_DIRECT
// refuses a write whose length or file offset is not a whole number of
// blocks. An appended standard output takes it through a description of
// its own on the same file; anything else, such as an output whose shared
// offset siblings must move one write at a time, through the shared one,
// with O_DIRECT taken off for the write and put back at once.
// stdout_flags and stdout_stat are standard output's status flags and what
// it is, as the copy found them at its start.
ssize_t WriteUndirected(int fd, const char* buf, size_t len, int stdout_flags,
                        const struct stat& stdout_stat);

#endif  // EAGERREAD_UNDIRECTED_H_
