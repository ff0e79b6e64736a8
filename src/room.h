// Room held on a regular-file output before each read, so that nothing is
// read that the file system cannot take: what a full disk or a file-size
// limit refuses stays in the FIFO, terminal or socket for the next run.
#ifndef EAGERREAD_ROOM_H_
#define EAGERREAD_ROOM_H_

#include <stddef.h>

// Whether reads are to be bounded by room held on standard output: it is
// a regular file, and neither its file system nor a failed step has
// refused room, or RLIMIT_FSIZE bounds it. Reads RLIMIT_FSIZE at its
// first call; where the limit is set, a write past it fails with EFBIG,
// as a message's may, rather than SIGXFSZ ending the process. Call it
// after OutputStart.
bool RoomHolds();

// How many bytes, at most len, the next read may bring: as many as room
// is held for past what the stream will write. Below len, RoomHold holds
// more first.
size_t RoomHeld(size_t len);

// Takes len bytes, just read into the stream, from the room held.
void RoomTaken(size_t len);

// Forgets the room held, so that the next read holds anew: a message
// written to the same file has moved its end.
void RoomForget();

// Whether RLIMIT_FSIZE leaves room for len more bytes past what the
// stream holds, on a regular-file output: a message that cannot be
// written whole is not written at all, so that no part of it joins the
// next run's first record.
bool RoomForMessage(size_t len);

// Why RoomHold let no read be made, or kHeld where it held room.
enum class HoldEnd {
  kHeld,
  kFull,          // no room can be had: error is ENOSPC, EDQUOT, or EFBIG
                  // past RLIMIT_FSIZE; what the stream holds has its room
  kNothingReady,  // no room, but the input had nothing ready: its read
                  // would have waited
  kAtEnd,         // no room, but the input had nothing more: at its end
};

struct HoldResult {
  HoldEnd end;
  int error;
};

// Holds room on standard output, with fallocate's FALLOC_FL_KEEP_SIZE,
// past what the stream will write, for what input fd has ready, before a
// read of up to read_size bytes: the file's size stays, and what the read
// brings can always be written. A block at a time, where the input has
// that much; where fd will not tell what it has, which untold keeps for
// the copy, a few blocks. Where whole is true, every read needs room for
// read_size bytes. A file system that holds no room, as some FUSE and
// network ones do, or a step that fails otherwise, leaves the copy as it
// was without: reads are then bounded by RLIMIT_FSIZE alone.
HoldResult RoomHold(int fd, size_t read_size, bool whole, bool& untold);

#endif  // EAGERREAD_ROOM_H_
