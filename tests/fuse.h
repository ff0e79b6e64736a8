// A FUSE file system whose files wait as a slow or hung server's would:
// one holds a write, the other a read past what it has, and each answers
// once the caller is interrupted, and never otherwise.
#ifndef EAGERREAD_TESTS_FUSE_H_
#define EAGERREAD_TESTS_FUSE_H_

#include <linux/fuse.h>
#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "fixtures.h"

namespace eagerread_test {

// Mounted at a folder in the test's own mounts, it has two files. On
// "out", a write through a description opened with O_DIRECT takes whole
// pages only, as a disk's would, and is refused with EINVAL otherwise; a
// write through any other is held until the kernel asks for it to be
// interrupted, and then refused with EINTR. "in" holds kReadyData, and
// more is to come: a read past it is refused with EAGAIN where the
// description is non-blocking, and otherwise held as such a write is.
class HeldWriteFs {
 public:
  // Made() is false, with errno set, where no FUSE file system can be
  // mounted here.
  explicit HeldWriteFs(const std::string& mountpoint);
  ~HeldWriteFs();
  HeldWriteFs(const HeldWriteFs&) = delete;
  HeldWriteFs& operator=(const HeldWriteFs&) = delete;

  static constexpr char kReadyData[] = "0123456789";

  bool Made() const { return mounted_; }
  std::string file() const { return mountpoint_ + "/out"; }
  std::string waiting_file() const { return mountpoint_ + "/in"; }
  // Waits until a write or read is held; false after timeout_ms.
  bool WaitHeld(int timeout_ms);
  // What the file holds.
  std::string Data();

 private:
  void Serve();
  // What the kernel is told of the root folder, or of the file.
  fuse_attr Attributes(uint64_t node);
  void Answer(uint64_t unique, int error, const void* body, size_t size);
  void Read(const fuse_in_header& in, const char* arg);

  std::string mountpoint_;
  Fd device_;
  Fd stop_;  // an eventfd that tells the server to stop
  bool mounted_ = false;
  std::thread server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string data_;
  uint64_t held_ = 0;  // the unique of the write or read held, or 0
};

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_FUSE_H_
