// Whether the copy would read back its own output.
#ifndef EAGERREAD_FEEDS_H_
#define EAGERREAD_FEEDS_H_

// Whether writing standard output would feed the input fd, so that the copy
// would read what it wrote and never end: the same pipe; the same regular
// file, holding data and appended to or written past the point where
// reading starts; or a pseudo-terminal's slave, by its own path or as
// /dev/tty, whose master is standard output. Call it after OutputStart.
bool OutputFeeds(int fd);

#endif  // EAGERREAD_FEEDS_H_
