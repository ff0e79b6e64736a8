#include "small_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

#include "process.h"

namespace eagerread_test {
namespace {

// How each file system on a loop device is made: the image's size, what
// makes it, and its type for mount.
struct Maker {
  Fs fs;
  off_t size;
  const char* mkfs;
  const char* type;
};
const Maker kMakers[] = {
    {Fs::kExt4, off_t{8} << 20, "mkfs.ext4 -q -F -m 0 -b 4096 -O ^has_journal",
     "ext4"},
    // XFS will not make less than 300 MB; the image is sparse.
    {Fs::kXfs, off_t{300} << 20, "mkfs.xfs -q -f -m reflink=1", "xfs"},
    // Data and metadata mixed, so that a small one fills as the others do.
    {Fs::kBtrfs, off_t{64} << 20, "mkfs.btrfs -q -f --mixed", "btrfs"},
};

}  // namespace

SmallFs::SmallFs(Fs fs, const TempDir& dir) : path_(dir / "fs") {
  if (geteuid() != 0 || !PrivateMounts()) {
    why_ = "mounts of its own need root";
    return;
  }
  EXPECT_EQ(mkdir(path_.c_str(), 0755), 0);
  if (fs == Fs::kTmpfs) {
    mount_.emplace("eagerread-room", path_, "tmpfs", 0, "size=2m");
    return;
  }
  const Maker* maker =
      std::find_if(std::begin(kMakers), std::end(kMakers),
                   [fs](const Maker& m) { return m.fs == fs; });
  std::string image = dir / "image";
  Fd made(open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_EQ(ftruncate(made.get(), maker->size), 0);
  RunOptions mkfs;
  mkfs.program = "/bin/sh";
  mkfs.argv = {"sh", "-c", std::string(maker->mkfs) + " \"$0\"", image};
  mkfs.env = {"PATH=/usr/sbin:/sbin:/usr/bin:/bin"};
  RunResult r = Spawn(mkfs);
  if (r.exit_status != 0) {
    why_ =
        std::string("no ") + maker->type + " image can be made here: " + r.err;
    return;
  }
  loop_.emplace(image, 512);
  if (!loop_->Made()) {
    why_ =
        std::string("no loop device can be made here: ") + std::strerror(errno);
    return;
  }
  try {
    mount_.emplace(loop_->path(), path_, maker->type, 0);
  } catch (const std::system_error& e) {
    why_ =
        std::string("no ") + maker->type + " can be mounted here: " + e.what();
  }
}

void SmallFs::FillBut(size_t keep) {
  Fd filler(
      open((*this / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  off_t size = 0;
  for (;;) {
    struct statvfs vfs;
    ASSERT_EQ(statvfs(path_.c_str(), &vfs), 0);
    size_t free = static_cast<size_t>(vfs.f_bavail) * vfs.f_frsize;
    if (free <= keep)
      return;
    auto step = static_cast<off_t>(free - keep);
    while (step >= static_cast<off_t>(vfs.f_frsize) &&
           fallocate(filler.get(), 0, size, step) == -1) {
      ASSERT_EQ(errno, ENOSPC) << std::strerror(errno);
      step /= 2;
    }
    // A file system that is made full may refuse the last block it
    // needs for its own records of the filler: it is as full all the
    // same.
    if (step < static_cast<off_t>(vfs.f_frsize))
      return;
    size += step;
  }
}

void SmallFs::Free() const {
  ASSERT_EQ(unlink((*this / "filler").c_str()), 0);
}

const char* FsName(Fs fs) {
  switch (fs) {
    case Fs::kTmpfs:
      return "tmpfs";
    case Fs::kExt4:
      return "ext4";
    case Fs::kXfs:
      return "xfs";
    case Fs::kBtrfs:
      return "btrfs";
  }
  return "";
}

}  // namespace eagerread_test
