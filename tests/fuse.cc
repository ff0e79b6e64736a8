/*
 * Serves a small FUSE file system from a thread of the test process, speaking the kernel's
 * protocol straight over /dev/fuse. The constructor mounts it and starts Serve, which takes one
 * request at a time, hands it on by opcode and replies through Answer, matched by the request's
 * unique number. A read or write that has to wait gets no reply at first: its number is kept, and
 * a later FUSE_INTERRUPT, or Feed for the polled file, answers it. Test threads call the waiting,
 * counting and feeding methods while the server thread runs, so the state they share is guarded by
 * mutex_, and changed_ wakes the waiters.
 */
#include "fuse.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <vector>

namespace eagerread_test {
namespace {

// Node numbers start at 2 because 1 is FUSE_ROOT_ID, the root folder; 0 is left to mean that no
// file has the name.
constexpr uint64_t kFileNode = 2;
constexpr uint64_t kInNode = 3;
constexpr uint64_t kNonseekableNode = 4;
constexpr uint64_t kOwnCursorNode = 5;
constexpr uint64_t kMadeAtOpenNode = 6;
constexpr uint64_t kPolledNode = 7;
constexpr uint64_t kWritableNode = 8;
// Opens of "out" and "in" share these two numbers and have no entry in handles_. The number alone
// tells Write whether the description was opened with O_DIRECT.
constexpr uint64_t kDirectHandle = 1;
constexpr uint64_t kPlainHandle = 2;
// The handles of the opens of the files beside "out" and "in" start here.
constexpr uint64_t kFirstServedHandle = 16;
// The size "in" shows: reads must reach the server, which the kernel
// would answer itself past the end.
constexpr uint64_t kInSize = uint64_t{1} << 20;
// Told to the kernel in the FUSE_INIT reply as the most data one write request may carry; the
// request buffer is sized from it.
constexpr uint32_t kMaxWrite = 64 * 1024;
// A request is its header, its arguments and at most kMaxWrite of data.
constexpr size_t kRequestRoom = kMaxWrite + 4096;
constexpr uint32_t kBlock = 4096;
// What poll() finds of a file whose server implements none.
constexpr uint32_t kDefaultPollMask =
    POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// Each file by its name, and how it is opened.
struct ServedFile {
  const char* name;
  uint64_t node;
  // Goes into the FUSE_OPEN reply as it stands. FOPEN_DIRECT_IO keeps the page cache out of the
  // way, so reads come to the server; with 0, cached pages may answer them.
  uint32_t open_flags;
};
// Every read of all but "out" and kWritable is the server's to answer, as
// a pipe's would be.
constexpr ServedFile kServedFiles[] = {
    {"out", kFileNode, 0},
    {"in", kInNode, FOPEN_DIRECT_IO},
    {HeldWriteFs::kNonseekable, kNonseekableNode,
     FOPEN_NONSEEKABLE | FOPEN_DIRECT_IO},
    {HeldWriteFs::kOwnCursor, kOwnCursorNode, FOPEN_DIRECT_IO},
    {HeldWriteFs::kMadeAtOpen, kMadeAtOpenNode, FOPEN_DIRECT_IO},
    {HeldWriteFs::kPolled, kPolledNode, FOPEN_DIRECT_IO},
    {HeldWriteFs::kWritable, kWritableNode, 0},
};

const ServedFile* FileNamed(const std::string& name) {
  const ServedFile* f =
      std::find_if(std::begin(kServedFiles), std::end(kServedFiles),
                   [&name](const ServedFile& s) { return name == s.name; });
  return f == std::end(kServedFiles) ? nullptr : f;
}

const ServedFile* FileOf(uint64_t node) {
  const ServedFile* f =
      std::find_if(std::begin(kServedFiles), std::end(kServedFiles),
                   [node](const ServedFile& s) { return node == s.node; });
  return f == std::end(kServedFiles) ? nullptr : f;
}

uint64_t NodeNamed(const std::string& name) {
  const ServedFile* f = FileNamed(name);
  return f == nullptr ? 0 : f->node;
}

// n in four digits at least.
std::string FourDigits(unsigned n) {
  // The size test keeps the unsigned subtraction from wrapping: 7 becomes "0007", while 12345 has
  // five digits and stays as it is.
  std::string digits = std::to_string(n);
  return std::string(digits.size() < 4 ? 4 - digits.size() : 0, '0') + digits;
}

// count numbered lines, each "prefix line NNNN\n".
std::string Lines(const std::string& prefix, unsigned count) {
  std::string lines;
  for (unsigned k = 1; k <= count; ++k)
    lines += prefix + " line " + FourDigits(k) + "\n";
  return lines;
}

// Each of these is more than one read of 4096 bytes.
const std::string& NonseekableData() {
  // A line here is 22 bytes, so 300 make 6600: reads of 4096 give 4096 bytes, then 2504, then
  // none. Built once, so each open sees the same bytes.
  static const std::string data = Lines("nonseekable", 300);
  return data;
}

const std::string& OwnCursorData() {
  static const std::string data = Lines("own cursor", 300);
  return data;
}

// Each line tells the open it was made for.
std::string MadeAtOpenData(unsigned open) {
  return Lines("open " + FourDigits(open), 300);
}

const std::string& WritableData() {
  static const std::string data = Lines("writable", 300);
  return data;
}

// At most size bytes of data from offset on.
std::string Part(const std::string& data, uint64_t offset, uint32_t size) {
  // substr throws for an offset past the end, so that case is caught first, and an empty part
  // reads as end of file. With 10 bytes of data, offset 8 and size 4 give the last 2.
  if (offset >= data.size())
    return "";
  return data.substr(offset, size);
}

}  // namespace

// Any failure returns early with mounted_ still false and no thread started, which is what Made()
// reports and the destructor checks.
HeldWriteFs::HeldWriteFs(const std::string& mountpoint)
    : mountpoint_(mountpoint),
      device_(open("/dev/fuse", O_RDWR | O_CLOEXEC)),
      stop_(eventfd(0, EFD_CLOEXEC)),
      next_handle_(kFirstServedHandle),
      writable_(WritableData()) {
  if (device_.get() == -1 || stop_.get() == -1)
    return;
  // rootmode is octal: 40000 is the directory type bit, S_IFDIR. The fd ties the mount to this
  // open of /dev/fuse.
  std::string options = "fd=" + std::to_string(device_.get()) +
                        ",rootmode=40000,user_id=0,group_id=0";
  if (mount("held-write", mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV,
            options.c_str()) == -1)
    return;
  mounted_ = true;
  // The kernel queues FUSE_INIT on the device at mount time, so a thread started afterwards still
  // finds it. Other requests wait until it is answered.
  server_ = std::thread([this] { Serve(); });
}

HeldWriteFs::~HeldWriteFs() {
  // MNT_DETACH takes the mount out of the tree even while a file in it is still open, where a
  // plain unmount would fail with EBUSY.
  if (mounted_)
    umount2(mountpoint_.c_str(), MNT_DETACH);
  if (server_.joinable()) {
    // An eventfd takes exactly eight bytes. Serve never reads the value back, so the descriptor
    // stays readable and the stop can't be missed.
    uint64_t one = 1;
    if (write(stop_.get(), &one, sizeof one) == sizeof one)
      server_.join();
    else
      server_.detach();
  }
}

// The condition is tested under the lock before any waiting, so a request held before this call is
// noticed too.
bool HeldWriteFs::WaitHeld(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return held_ != 0; });
}

std::string HeldWriteFs::Data() {
  std::lock_guard<std::mutex> lock(mutex_);
  return data_;
}

std::string HeldWriteFs::Holds(const std::string& name, unsigned open) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (NodeNamed(name)) {
    case kFileNode:
      return data_;
    case kInNode:
      return kReadyData;
    case kNonseekableNode:
      return NonseekableData();
    case kOwnCursorNode:
      return OwnCursorData();
    case kMadeAtOpenNode:
      return MadeAtOpenData(open);
    case kPolledNode:
      return polled_;
    case kWritableNode:
      return writable_;
    default:
      return "";
  }
}

unsigned HeldWriteFs::Opens(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An unknown name counts under node 0, which is never opened, so the answer is 0.
  return opens_[NodeNamed(name)];
}

unsigned HeldWriteFs::Reads(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return reads_[NodeNamed(name)];
}

unsigned HeldWriteFs::Polls(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  return polls_[NodeNamed(name)];
}

unsigned HeldWriteFs::Interrupts() {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupts_;
}

// Feed clears poll_scheduled_, so after a Feed this waits for a new poll that finds nothing ready.
bool HeldWriteFs::WaitPollScheduled(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [this] { return poll_scheduled_; });
}

std::string HeldWriteFs::PolledPart(uint64_t fh, uint64_t offset,
                                    uint32_t size) {
  std::string part = Part(polled_, offset, size);
  auto handle = handles_.find(fh);
  // read_to is what Poll later compares with the size of polled_. A read at 0 that gets all 10
  // bytes sets it to 10, and the open is not ready again until more is fed or the end is told.
  if (handle != handles_.end())
    handle->second.read_to = offset + part.size();
  return part;
}

void HeldWriteFs::Feed(const std::string& data, bool ends) {
  std::vector<uint64_t> waiters;
  HeldRead held;
  std::string part;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    polled_ += data;
    polled_ended_ = polled_ended_ || ends;
    // The waiters are taken out under the lock and notified after it is released; a poll that
    // comes in meanwhile joins the emptied list for the next Feed.
    waiters.swap(poll_waiters_);
    poll_scheduled_ = false;
    if (polled_held_.unique != 0 &&
        (polled_held_.offset < polled_.size() || polled_ended_)) {
      // Clearing the held read under the lock means an interrupt that arrives now finds nothing to
      // match, so the read is answered once. If it waited at offset 5 and polled_ grows from 5 to
      // 8 bytes, it gets up to 3; if only the end was told, it gets none, which is end of file.
      held = polled_held_;
      polled_held_ = HeldRead();
      held_ = 0;
      part = PolledPart(held.fh, held.offset, held.size);
    }
  }
  if (held.unique != 0)
    Answer(held.unique, 0, part.data(), part.size());
  for (uint64_t kh : waiters) {
    struct {
      fuse_out_header header;
      fuse_notify_poll_wakeup_out wakeup;
    } notify{};
    notify.header.len = sizeof notify;
    // A message whose unique is 0 is a notification rather than a reply, and its error field then
    // carries the notification code.
    notify.header.error = FUSE_NOTIFY_POLL;
    notify.wakeup.kh = kh;
    // A poll that went away has nothing to wake.
    (void)write(device_.get(), &notify, sizeof notify);
  }
}

void HeldWriteFs::Answer(uint64_t unique, int error, const void* body,
                         size_t size) {
  fuse_out_header header{};
  header.unique = unique;
  header.error = -error;
  // Header and body must reach the device in a single write, and an error reply is the header
  // alone. Ten bytes of data make a reply of 26, with 16 for the header.
  std::vector<char> reply(sizeof header + (error == 0 ? size : 0));
  header.len = static_cast<uint32_t>(reply.size());
  std::memcpy(reply.data(), &header, sizeof header);
  if (error == 0 && size > 0)
    std::memcpy(reply.data() + sizeof header, body, size);
  // A reply to a request the kernel has given up on is refused; nothing
  // waits for it then.
  (void)write(device_.get(), reply.data(), reply.size());
}

// Takes mutex_ itself, so it must not be called with the lock held.
fuse_attr HeldWriteFs::Attributes(uint64_t node) {
  fuse_attr attr{};
  attr.ino = node;
  attr.nlink = 1;
  attr.blksize = kBlock;
  attr.mode = node == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
  std::lock_guard<std::mutex> lock(mutex_);
  switch (node) {
    case kFileNode:
      attr.size = data_.size();
      break;
    // Files that are still coming show more than they hold.
    case kInNode:
    case kPolledNode:
      attr.size = kInSize;
      break;
    case kNonseekableNode:
      attr.size = NonseekableData().size();
      break;
    case kOwnCursorNode:
      attr.size = OwnCursorData().size();
      break;
    case kMadeAtOpenNode:
      // Open numbers up to 9999 give the same length, 300 lines of 20 bytes, so the size for open
      // 1 fits them as well.
      attr.size = MadeAtOpenData(1).size();
      break;
    case kWritableNode:
      attr.size = writable_.size();
      break;
    default:
      break;
  }
  return attr;
}

void HeldWriteFs::Read(const fuse_in_header& in, const char* arg) {
  // The arguments are copied out instead of cast, because the request is a plain char buffer; the
  // other handlers do the same.
  fuse_read_in read_in;
  std::memcpy(&read_in, arg, sizeof read_in);
  const std::string ready = kReadyData;
  // Traced for kReadyData's 10 bytes: a read of 4096 at 0 gets all 10, and the next, at 10, falls
  // through to be refused or held.
  if (read_in.offset < ready.size()) {
    std::string part = ready.substr(read_in.offset, read_in.size);
    Answer(in.unique, 0, part.data(), part.size());
  } else if ((read_in.flags & O_NONBLOCK) != 0) {
    Answer(in.unique, EAGAIN, nullptr, 0);
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    // No reply is sent, so the caller stays blocked while the server goes on to other requests.
    // There is one slot: a later hold takes the place of an earlier one.
    held_ = in.unique;
    changed_.notify_all();
  }
}

void HeldWriteFs::ReadServed(const fuse_in_header& in, const char* arg) {
  fuse_read_in read_in;
  std::memcpy(&read_in, arg, sizeof read_in);
  std::string part;
  int error = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = handles_.find(read_in.fh);
    if (found == handles_.end()) {
      error = EBADF;
    } else {
      Handle& handle = found->second;
      switch (in.nodeid) {
        case kNonseekableNode:
          part = Part(NonseekableData(), read_in.offset, read_in.size);
          break;
        case kOwnCursorNode:
          // read_in.offset is left out on purpose: of 6300 bytes, reads of 4096 give 4096, then
          // 2204, then none, whatever offset the kernel sent.
          part = Part(OwnCursorData(), handle.cursor, read_in.size);
          handle.cursor += part.size();
          break;
        case kMadeAtOpenNode:
          part = Part(handle.made, read_in.offset, read_in.size);
          break;
        case kWritableNode:
          part = Part(writable_, read_in.offset, read_in.size);
          break;
        case kPolledNode:
          // Once the end has been told, a read at or past the last byte comes here as well and
          // gets an empty part, the end of the file.
          if (read_in.offset < polled_.size() || polled_ended_) {
            part = PolledPart(read_in.fh, read_in.offset, read_in.size);
          } else if ((read_in.flags & O_NONBLOCK) != 0) {
            error = EAGAIN;
          } else {
            // Both records are needed: polled_held_ lets Feed finish the read later, and held_ is
            // what WaitHeld watches. The return skips the reply below.
            polled_held_ = {in.unique, read_in.fh, read_in.offset,
                            read_in.size};
            held_ = in.unique;
            changed_.notify_all();
            return;
          }
          break;
        default:
          error = EBADF;
      }
    }
  }
  Answer(in.unique, error, part.data(), part.size());
}

void HeldWriteFs::Open(const fuse_in_header& in, const char* arg) {
  fuse_open_in open_in;
  std::memcpy(&open_in, arg, sizeof open_in);
  fuse_open_out out{};
  const ServedFile* served = FileOf(in.nodeid);
  if (served == nullptr) {
    Answer(in.unique, EISDIR, nullptr, 0);
    return;
  }
  out.open_flags = served->open_flags;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the data is made, so the first open of kMadeAtOpen is numbered 1, the same
    // number Holds takes.
    unsigned opens = ++opens_[in.nodeid];
    if (in.nodeid == kFileNode || in.nodeid == kInNode) {
      out.fh = (open_in.flags & O_DIRECT) != 0 ? kDirectHandle : kPlainHandle;
    } else {
      out.fh = next_handle_++;
      handles_[out.fh] = {
          in.nodeid,
          in.nodeid == kMadeAtOpenNode ? MadeAtOpenData(opens) : std::string(),
          0, 0};
    }
  }
  Answer(in.unique, 0, &out, sizeof out);
}

void HeldWriteFs::Write(const fuse_in_header& in, const char* arg) {
  fuse_write_in write_in;
  std::memcpy(&write_in, arg, sizeof write_in);
  fuse_write_out out{};
  out.size = write_in.size;
  if (in.nodeid == kWritableNode) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The file grows first, with zero bytes in any gap, since replace throws when it starts past
      // the end. A write of 10 at 5700 into 5700 bytes makes it 5710.
      uint64_t end = write_in.offset + write_in.size;
      if (writable_.size() < end)
        writable_.resize(end);
      writable_.replace(write_in.offset, write_in.size, arg + sizeof write_in,
                        write_in.size);
    }
    Answer(in.unique, 0, &out, sizeof out);
    return;
  }
  if (write_in.fh == kDirectHandle) {
    // Both must be whole blocks: 4096 bytes at 8192 pass, while 100 bytes at 0 are refused and
    // leave data_ untouched.
    if (write_in.size % kBlock != 0 || write_in.offset % kBlock != 0) {
      Answer(in.unique, EINVAL, nullptr, 0);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      data_.resize(write_in.offset);
      data_.append(arg + sizeof write_in, write_in.size);
    }
    Answer(in.unique, 0, &out, sizeof out);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A write that is held changes nothing in data_, so Data() shows only what direct writes stored.
  held_ = in.unique;
  changed_.notify_all();
}

void HeldWriteFs::Poll(const fuse_in_header& in, const char* arg) {
  fuse_poll_in poll_in;
  std::memcpy(&poll_in, arg, sizeof poll_in);
  fuse_poll_out out{};
  out.revents = kDefaultPollMask;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++polls_[in.nodeid];
    if (in.nodeid == kPolledNode) {
      // Readiness is per open: with 10 bytes fed, an open that read all 10 is not ready, while one
      // that has read nothing is.
      auto handle = handles_.find(poll_in.fh);
      bool ready = polled_ended_ || (handle != handles_.end() &&
                                     handle->second.read_to < polled_.size());
      // Only events the caller asked for are reported, and writing is never reported ready for
      // this file.
      out.revents = ready ? (POLLIN | POLLRDNORM) & poll_in.events : 0;
      if ((poll_in.flags & FUSE_POLL_SCHEDULE_NOTIFY) != 0) {
        // Registered under the same lock as the readiness check, so a Feed can't slip in between
        // and leave this poll without a wake-up.
        poll_waiters_.push_back(poll_in.kh);
        if (!ready) {
          poll_scheduled_ = true;
          changed_.notify_all();
        }
      }
    }
  }
  Answer(in.unique, 0, &out, sizeof out);
}

// The one server thread must never block on a held request, or it could not read the
// FUSE_INTERRUPT that ends it. That is why holding only records a number and returns.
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
    // ENOENT means that a request was withdrawn before it could be read, which is no reason to
    // stop.
    if (n == -1 && (errno == EINTR || errno == EAGAIN || errno == ENOENT))
      continue;
    // Other read errors end the loop here as well, such as ENODEV once the file system is gone.
    // Without the cast, -1 would be compared as a huge unsigned number and pass.
    if (n < static_cast<ssize_t>(sizeof(fuse_in_header)))
      return;
    fuse_in_header in;
    std::memcpy(&in, request.data(), sizeof in);
    const char* arg = request.data() + sizeof in;

    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init;
        std::memcpy(&init, arg, sizeof init);
        // The flags stay 0, so none of the optional features the kernel offered are taken up.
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
        uint64_t node = NodeNamed(arg);
        if (in.nodeid != FUSE_ROOT_ID || node == 0) {
          Answer(in.unique, ENOENT, nullptr, 0);
          break;
        }
        // The validity times stay 0, here and in the attribute reply, so the kernel does not rely
        // on old sizes while the files grow.
        fuse_entry_out out{};
        out.nodeid = node;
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
      case FUSE_OPEN:
        Open(in, arg);
        break;
      case FUSE_READ: {
        {
          // Counted before the read is served, so reads that are refused or held are in Reads()
          // too.
          std::lock_guard<std::mutex> lock(mutex_);
          ++reads_[in.nodeid];
        }
        if (in.nodeid == kFileNode || in.nodeid == kInNode)
          Read(in, arg);
        else
          ReadServed(in, arg);
        break;
      }
      case FUSE_WRITE:
        Write(in, arg);
        break;
      case FUSE_POLL:
        Poll(in, arg);
        break;
      case FUSE_INTERRUPT: {
        fuse_interrupt_in interrupt;
        std::memcpy(&interrupt, arg, sizeof interrupt);
        uint64_t held = 0;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Checked first because a held polled read is also in held_, and both records have to be
          // cleared. An interrupt for any other request matches neither and is ignored; the
          // interrupt itself gets no reply.
          if (polled_held_.unique == interrupt.unique) {
            held = interrupt.unique;
            polled_held_ = HeldRead();
            held_ = 0;
          } else if (held_ == interrupt.unique) {
            held = held_;
          }
          if (held != 0)
            ++interrupts_;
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
      // The kernel expects no reply to either of these.
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
        break;
      case FUSE_RELEASE: {
        fuse_release_in release;
        std::memcpy(&release, arg, sizeof release);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The shared handles 1 and 2 have no entry to drop.
          if (release.fh >= kFirstServedHandle)
            handles_.erase(release.fh);
        }
        Answer(in.unique, 0, nullptr, 0);
        break;
      }
      case FUSE_FLUSH:
      case FUSE_FSYNC:
        Answer(in.unique, 0, nullptr, 0);
        break;
      default:
        Answer(in.unique, ENOSYS, nullptr, 0);
        break;
    }
  }
}

std::string MountServer(const TempDir& dir, std::optional<HeldWriteFs>& fs) {
  if (!PrivateMounts())
    return "mounts of its own need root";
  // An existing folder makes mkdir fail with EEXIST, so a given dir serves for one call.
  if (mkdir((dir / "mnt").c_str(), 0755) == -1)
    return std::string("no mount point: ") + std::strerror(errno);
  // Built in place because the class can't be copied. When the mount fails, fs still holds the
  // object, so callers go by the returned string, which is empty on success.
  fs.emplace(dir / "mnt");
  if (!fs->Made())
    return std::string("no FUSE file system can be mounted here: ") +
           std::strerror(errno);
  return "";
}

}  // namespace eagerread_test
