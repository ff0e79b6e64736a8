// Small file systems of a test's own, made and mounted in its own mounts:
// a tmpfs, or ext4, XFS or btrfs on a loop device.
#ifndef EAGERREAD_TESTS_SMALL_FS_H_
#define EAGERREAD_TESTS_SMALL_FS_H_

#include <stddef.h>

#include <optional>
#include <string>

#include "fixtures.h"

namespace eagerread_test {

enum class Fs { kTmpfs, kExt4, kXfs, kBtrfs };

const char* FsName(Fs fs);

// A small file system of the test's own, in mounts of its own, at
// dir/fs: a tmpfs of 2 MiB, or ext4 (8 MiB), XFS (300 MB, sparse) or
// btrfs (64 MiB) on a loop device over an image in dir, with no blocks
// kept for root. why() says why not where it cannot be made.
class SmallFs {
 public:
  SmallFs(Fs fs, const TempDir& dir);

  // Empty where it was made, else why not.
  const std::string& why() const { return why_; }
  std::string operator/(const std::string& name) const {
    return path_ + "/" + name;
  }

  // Fills it with a file of its own but for keep bytes, as near as the
  // file system lets it: XFS and btrfs spend blocks of their own on a
  // large file's records, which a single fallocate of all that is free
  // would lack, so the filler grows in steps that halve where refused.
  void FillBut(size_t keep);
  // Takes the filler away.
  void Free() const;

 private:
  std::string path_;
  std::string why_;
  std::optional<LoopDevice> loop_;
  std::optional<Mount> mount_;
};

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_SMALL_FS_H_
