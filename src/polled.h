// Reads of a regular file whose file system makes its data as it is
// asked, through a description that blocks: made only when poll() says
// the file is ready, and each bounded by a timer.
#ifndef EAGERREAD_POLLED_H_
#define EAGERREAD_POLLED_H_

#include <stddef.h>
#include <sys/types.h>

// Reads up to len bytes of fd into buf where poll() finds it ready, as a
// trace pipe, /proc/kmsg and a FUSE server that answers poll tell; else
// fails with EAGAIN, as a read that would wait. A file that implements no
// poll is always found ready, and its read may wait all the same: a
// timer interrupts it after kReadBound, which ends a read that waits
// interruptibly, as a FUSE server's does where it answers the interrupt,
// and the read then fails with EAGAIN too. Where no timer can be had, the
// read is made as cat makes it.
ssize_t ReadPolled(int fd, char* buf, size_t len);

#endif  // EAGERREAD_POLLED_H_
