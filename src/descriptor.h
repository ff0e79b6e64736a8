// Descriptors that the commands open for themselves, and what a
// descriptor's status flags let it do.
#ifndef EAGERREAD_DESCRIPTOR_H_
#define EAGERREAD_DESCRIPTOR_H_

// Returns fd where it is above standard error's, else a copy of it that
// is, with fd closed: a caller that closed standard error must not find a
// descriptor of the commands' own in its place, where a message would
// land in it. A descriptor on standard input's number that cannot be
// moved, as where the limit on descriptors leaves none above standard
// error, stays there. -1, with errno set and fd closed, where no copy can
// be had.
int MoveAboveStdio(int fd);

// Opens path with flags, on a descriptor above standard error's. Returns
// the descriptor, or -1 with errno set.
int OpenAboveStdio(const char* path, int flags);

// Whether a descriptor with these status flags, as F_GETFL gives them,
// can be read from, or written to.
bool FlagsRead(int flags);
bool FlagsWrite(int flags);

#endif  // EAGERREAD_DESCRIPTOR_H_
