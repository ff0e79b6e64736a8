// Which file systems do what, by the type that fstatfs() gives them: the
// one place that names them.
#ifndef EAGERREAD_FILESYSTEMS_H_
#define EAGERREAD_FILESYSTEMS_H_

// Whether a file system refuses O_DIRECT, to fcntl() as to open(), so
// that no process can have set it on a description of one of its files.
bool RefusesDirect(unsigned long type);

// Whether a file system makes a regular file's data as it is asked, as a
// trace pipe, /proc/kmsg or a FUSE server does, or passes its reads to
// one that may, as overlayfs over FUSE does: such a read may wait, where
// a disk, network or memory file system holds the data.
bool MakesItsData(unsigned long type);

// Whether a file system shares blocks between files, as cp --reflink
// leaves them, and unshares them when fallocate() asks: XFS. The others
// answer EOPNOTSUPP, or share blocks that no fallocate() can unshare, as
// btrfs.
bool UnsharesBlocks(unsigned long type);

#endif  // EAGERREAD_FILESYSTEMS_H_
