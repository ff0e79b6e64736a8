#include "fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace eagerread_test {
namespace {

constexpr uint64_t kFileNode = 2;
constexpr uint64_t kInNode = 3;
constexpr uint64_t kDirectHandle = 1;
constexpr uint64_t kPlainHandle = 2;
// The size "in" shows: reads must reach the server, which the kernel
// would answer itself past the end.
constexpr uint64_t kInSize = uint64_t{1} << 20;
constexpr uint32_t kMaxWrite = 64 * 1024;
// A request is its header, its arguments and at most kMaxWrite of data.
constexpr size_t kRequestRoom = kMaxWrite + 4096;
constexpr uint32_t kBlock = 4096;

}  // namespace

HeldWriteFs::HeldWriteFs(const std::string& mountpoint)
    : mountpoint_(mountpoint),
      device_(open("/dev/fuse", O_RDWR | O_CLOEXEC)),
      stop_(eventfd(0, EFD_CLOEXEC)) {
  if (device_.get() == -1 || stop_.get() == -1)
    return;
  std::string options = "fd=" + std::to_string(device_.get()) +
                        ",rootmode=40000,user_id=0,group_id=0";
  if (mount("held-write", mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV,
            options.c_str()) == -1)
    return;
  mounted_ = true;
  server_ = std::thread([this] { Serve(); });
}

HeldWriteFs::~HeldWriteFs() {
  if (mounted_)
    umount2(mountpoint_.c_str(), MNT_DETACH);
  if (server_.joinable()) {
    uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof one) == sizeof one)
      server_.join();
    else
      server_.detach();
  }
}

bool HeldWriteFs::WaitHeld(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return held_ != 0; });
}

std::string HeldWriteFs::Data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

void HeldWriteFs::Answer(uint64_t unique, int error, const void* body,
                         size_t size) {
  fuse_out_header header{};
  header.unique = unique;
  header.error = -error;
  std::vector<char> reply(sizeof header + (error == 0 ? size : 0));
  header.len = static_cast<uint32_t>(reply.size());
  std::memcpy(reply.data(), &header, sizeof header);
  if (error == 0 && size > 0)
    std::memcpy(reply.data() + sizeof header, body, size);
  // A reply to a request the kernel has given up on is refused; nothing
  // waits for it then.
  (void)write(device_.get(), reply.data(), reply.size());
}

fuse_attr HeldWriteFs::Attributes(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = 1;
  attr.blksize = kBlock;
  attr.mode = S_IFDIR | 0755;
  if (node == kFileNode) {
    std::lock_guard<std::mutex> lock(mutex_);
    attr.mode = S_IFREG | 0644;
    attr.size = data_.size();
  } else if (node == kInNode) {
    attr.mode = S_IFREG | 0644;
    attr.size = kInSize;
  }
  return attr;
}

void HeldWriteFs::Read(const fuse_in_header& in, const char* arg) {
  fuse_read_in read_in;
  std::memcpy(&read_in, arg, sizeof read_in);
  const std::string ready = kReadyData;
  if (read_in.offset < ready.size()) {
    std::string part = ready.substr(read_in.offset, read_in.size);
    Answer(in.unique, 0, part.data(), part.size());
  } else if ((read_in.flags & O_NONBLOCK) != 0) {
    Answer(in.unique, EAGAIN, nullptr, 0);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = in.unique;
    changed_.notify_all();
  }
}

void HeldWriteFs::Serve() {
  std::vector<char> request(kRequestRoom);
  for (;;) {
    pollfd fds[] = {{device_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) == -1) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP)) != 0)
      return;
    ssize_t n = read(device_.get(), request.data(), request.size());
    if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
      continue;
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
      return;
    fuse_in_header in;
    std::memcpy(&in, request.data(), sizeof in);
    const char* arg = request.data() + sizeof in;

    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init;
        std::memcpy(&init, arg, sizeof init);
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        out.minor = FUSE_KERNEL_MINOR_VERSION;
        out.max_readahead = init.max_readahead;
        out.max_write = kMaxWrite;
        out.max_background = 1;
        out.congestion_threshold = 1;
        Answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_LOOKUP: {
        bool is_in = std::strcmp(arg, "in") == 0;
        if (in.nodeid != FUSE_ROOT_ID ||
            (!is_in && std::strcmp(arg, "out") != 0)) {
          Answer(in.unique, ENOENT, nullptr, 0);
          break;
        }
        fuse_entry_out out{};
        out.nodeid = is_in ? kInNode : kFileNode;
        out.attr = Attributes(out.nodeid);
        Answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_GETATTR:
      case FUSE_SETATTR: {
        fuse_attr_out out{};
        out.attr = Attributes(in.nodeid);
        Answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_OPEN: {
        fuse_open_in open_in;
        std::memcpy(&open_in, arg, sizeof open_in);
        fuse_open_out out{};
        out.fh = (open_in.flags & O_DIRECT) != 0 ? kDirectHandle : kPlainHandle;
        // Every read of "in" is the server's to answer, as a pipe's would be.
        if (in.nodeid == kInNode)
          out.open_flags = FOPEN_DIRECT_IO;
        Answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_READ:
        Read(in, arg);
        break;
      case FUSE_WRITE: {
        fuse_write_in write_in;
        std::memcpy(&write_in, arg, sizeof write_in);
        if (write_in.fh == kDirectHandle) {
          if (write_in.size % kBlock != 0 || write_in.offset % kBlock != 0) {
            Answer(in.unique, EINVAL, nullptr, 0);
            break;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            data_.resize(write_in.offset);
            data_.append(arg + sizeof write_in, write_in.size);
          }
          fuse_write_out out{};
          out.size = write_in.size;
          Answer(in.unique, 0, &out, sizeof out);
          break;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = in.unique;
        changed_.notify_all();
        break;
      }
      case FUSE_INTERRUPT: {
        fuse_interrupt_in interrupt;
        std::memcpy(&interrupt, arg, sizeof interrupt);
        uint64_t held = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (held_ == interrupt.unique)
            held = held_;
        }
        if (held != 0)
          Answer(held, EINTR, nullptr, 0);
        break;
      }
      case FUSE_STATFS: {
        fuse_statfs_out out{};
        out.st.bsize = kBlock;
        out.st.frsize = kBlock;
        out.st.namelen = 255;
        Answer(in.unique, 0, &out, sizeof out);
        break;
      }
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;
      case FUSE_FLUSH:
      case FUSE_RELEASE:
      case FUSE_FSYNC:
        Answer(in.unique, 0, nullptr, 0);
        break;
      default:
        Answer(in.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

}  // namespace eagerread_test
