// A FUSE file system whose files wait as a slow or hung server's would,
// or make their data as servers do: one holds a write, another a read
// past what it has, and each answers once the caller is interrupted, and
// never otherwise; the others give what they hold, each in a way of its
// own, told by the server's counts.
#ifndef EAGERREAD_TESTS_FUSE_H_
#define EAGERREAD_TESTS_FUSE_H_

#include <linux/fuse.h>
#include <stdint.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"

namespace eagerread_test {

// Mounted at a folder in the test's own mounts, it has these files. On
// "out", a write through a description opened with O_DIRECT takes whole
// pages only, as a disk's would, and is refused with EINVAL otherwise; a
// write through any other is held until the kernel asks for it to be
// interrupted, and then refused with EINTR. "in" holds kReadyData, and
// more is to come: a read past it is refused with EAGAIN where the
// description is non-blocking, and otherwise held as such a write is.
// Neither implements poll: each is answered with the mask the kernel
// gives a server that implements none, so that the one connection keeps
// asking the server for "polled".
//
// Beside them, files made as servers make theirs, each read of which
// but kWritable's is the server's to answer:
// - kNonseekable, opened FOPEN_NONSEEKABLE: no lseek, no pread, each
//   read at the kernel's offset;
// - kOwnCursor, read from a cursor of each open's own, which starts at 0:
//   the kernel's offset is ignored, as some servers ignore it;
// - kMadeAtOpen, whose data is made anew at each open and numbered by it,
//   as /proc's files are;
// - kPolled, which answers FUSE_POLL: ready where the open has not read
//   all that Feed gave, or where Feed said it ended; a read past what it
//   holds is refused with EAGAIN where the description is non-blocking,
//   and otherwise held until Feed gives more or the kernel interrupts it.
//   A poll that asked for FUSE_POLL_SCHEDULE_NOTIFY is woken by the next
//   Feed with FUSE_NOTIFY_POLL;
// - kWritable, read and written at the kernel's offset, through the page
//   cache, as a disk file system's file is.
class HeldWriteFs {
 public:
  // Made() is false, with errno set, where no FUSE file system can be
  // mounted here.
  explicit HeldWriteFs(const std::string& mountpoint);
  ~HeldWriteFs();
  HeldWriteFs(const HeldWriteFs&) = delete;
  HeldWriteFs& operator=(const HeldWriteFs&) = delete;

  static constexpr char kReadyData[] = "0123456789";
  static constexpr char kNonseekable[] = "nonseekable";
  static constexpr char kOwnCursor[] = "own-cursor";
  static constexpr char kMadeAtOpen[] = "made-at-open";
  static constexpr char kPolled[] = "polled";
  static constexpr char kWritable[] = "writable";
  // "in", which waits and implements no poll.
  static constexpr char kWaiting[] = "in";

  bool Made() const { return mounted_; }
  std::string file() const { return mountpoint_ + "/out"; }
  std::string waiting_file() const { return mountpoint_ + "/in"; }
  // Any of the files above, by its name.
  std::string Path(const std::string& name) const {
    return mountpoint_ + "/" + name;
  }
  // Waits until a write or read is held; false after timeout_ms.
  bool WaitHeld(int timeout_ms);
  // What "out" holds.
  std::string Data();

  // What the named file gives its open-th open, counted from 1 since the
  // mount: kMadeAtOpen's data as made for that open, kPolled's as Feed
  // gave it so far, kWritable's as it is now, and the same for every
  // open of the others.
  std::string Holds(const std::string& name, unsigned open = 1);
  // How many times the named file was opened, read, or polled.
  unsigned Opens(const std::string& name);
  unsigned Reads(const std::string& name);
  unsigned Polls(const std::string& name);
  // How many held requests the kernel had interrupted.
  unsigned Interrupts();
  // Gives kPolled more data, and an end after it where ends: a held read
  // is answered, and each poll that asked for it notified.
  void Feed(const std::string& data, bool ends);
  // Waits until a poll of kPolled asked to be notified and was found not
  // ready; false after timeout_ms.
  bool WaitPollScheduled(int timeout_ms);

 private:
  // What the server keeps of an open of one of the files beside "out"
  // and "in".
  struct Handle {
    uint64_t node;
    std::string made;  // kMadeAtOpen's data, as made at this open
    uint64_t cursor;   // kOwnCursor's own offset
    uint64_t read_to;  // where its last read of kPolled ended
  };
  // A read of kPolled held for more.
  struct HeldRead {
    uint64_t unique = 0;  // 0: none
    uint64_t fh;
    uint64_t offset;
    uint32_t size;
  };

  void Serve();
  // What the kernel is told of the root folder, or of a file.
  fuse_attr Attributes(uint64_t node);
  void Answer(uint64_t unique, int error, const void* body, size_t size);
  void Read(const fuse_in_header& in, const char* arg);
  // A read of a file beside "out" and "in".
  void ReadServed(const fuse_in_header& in, const char* arg);
  void Open(const fuse_in_header& in, const char* arg);
  void Write(const fuse_in_header& in, const char* arg);
  void Poll(const fuse_in_header& in, const char* arg);
  // kPolled's data past offset, at most size bytes, with the lock held.
  std::string PolledPart(uint64_t fh, uint64_t offset, uint32_t size);

  std::string mountpoint_;
  Fd device_;
  Fd stop_;  // an eventfd that tells the server to stop
  bool mounted_ = false;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  uint64_t held_ = 0;  // the unique of the write or read held, or 0
  std::map<uint64_t, Handle> handles_;
  uint64_t next_handle_;
  std::map<uint64_t, unsigned> opens_, reads_, polls_;
  unsigned interrupts_ = 0;
  std::string writable_;
  std::string polled_;
  bool polled_ended_ = false;
  HeldRead polled_held_;
  std::vector<uint64_t> poll_waiters_;  // kernel handles to notify
  bool poll_scheduled_ = false;
};

// Mounts the server at dir/mnt, in mounts of the test's own; returns
// why not where it cannot.
std::string MountServer(const TempDir& dir, std::optional<HeldWriteFs>& fs);

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_FUSE_H_
