// Descriptors that the commands open for themselves, and what a
// descriptor's status flags let it do.
#ifndef EAGERREAD_DESCRIPTOR_H_
#define EAGERREAD_DESCRIPTOR_H_

// Opens path with flags, on a descriptor above standard error's: a caller
// that closed standard input or error must not find a file of the
// commands' own in its place, where a message would land in it. Returns
// the descriptor, or -1 with errno set.
int OpenAboveStdio(const char* path, int flags);

// Whether a descriptor with these status flags, as F_GETFL gives them,
// can be read from, or written to.
bool FlagsRead(int flags);
bool FlagsWrite(int flags);

#endif  // EAGERREAD_DESCRIPTOR_H_
