// Whether the copy would read back its own output.
#ifndef EAGERREAD_FEEDS_H_
#define EAGERREAD_FEEDS_H_

struct stat;

// Whether writing standard output would feed the input fd, so that the copy
// would read what it wrote and never end: the same pipe; the same regular
// file, where what is written, from standard output's offset on and after
// what the stream already holds, lands past the point where reading
// starts, and there is something to read or to write; or a
// pseudo-terminal's slave, by its own path or as /dev/tty, whose master
// is standard output. A description that the caller handed over, rather
// than one the command opened, may be standard output's own, whose one
// offset both move: such a file feeds the copy wherever something is left
// to read, and so does one where the kernel will not tell. kUnknown, with
// errno set, where a step of the check failed, and so may hide either.
// What fd is lands in in, where kUnknown does not say that fstat failed.
// Call it after OutputStart.
enum class Feeds { kNo, kYes, kUnknown };
Feeds OutputFeeds(int fd, bool handed_over, struct stat& in);

#endif  // EAGERREAD_FEEDS_H_
