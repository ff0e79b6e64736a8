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

// What a write that O_DIRECT refused came to, made without it: what
// write() returned, with errno set where that is -1, and whether every
// step around it succeeded: the shared description's flags put back, its
// offset moved to the file's end, and the signal mask as it
// was. Where kept is false the copy cannot go on, and what was written
// counts all the same: it is never written again.
struct UndirectedWrite {
  ssize_t written;
  bool kept;
};

// Writes what O_DIRECT refused without O_DIRECT: O_DIRECT refuses a write
// whose length or file offset is not a whole number of blocks. An
// appended standard output takes it through a description of its own on
// the same file; anything else, such as an output whose shared offset
// siblings must move one write at a time, through the shared one, with
// O_DIRECT taken off for the write and put back at once. Signals are held
// where one could end the tool with the caller's description not as it
// was: from taking O_DIRECT off to putting it back, and from the own
// write's return until the shared offset is moved. The own write itself
// may be interrupted as any write may.
// stdout_flags and stdout_stat are standard output's status flags and what
// it is, as the copy found them at its start.
UndirectedWrite WriteUndirected(int fd, const char* buf, size_t len,
                                int stdout_flags,
                                const struct stat& stdout_stat);

#endif  // EAGERREAD_UNDIRECTED_H_
