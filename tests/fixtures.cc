/*
 * Creates the real files, pipes, sockets, terminals, mounts and loop devices that tests hand to a
 * program they run, and reads back what is left in them. Most set-up failures become exceptions
 * that carry errno, so a test stops at the faulty step; LoopDevice instead stays unmade and
 * PrivateMounts returns false, which lets a caller skip. Descriptors are held in Fd, which closes
 * them when it goes out of scope, and they are opened close-on-exec, so a child gets only those
 * passed on purpose. Writes by path, pipe or terminal share one loop that finishes short writes.
 */
#include "fixtures.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <linux/loop.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "process.h"

namespace eagerread_test {
namespace {

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Carries on after short writes and interrupted calls. Any other error throws, including EAGAIN
// from a full non-blocking descriptor, so a test fails instead of hanging.
void WriteAllOrThrow(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n == -1 && errno == EINTR)
      continue;
    if (n <= 0)
      ThrowErrno("write");
    done += static_cast<size_t>(n);
  }
}

// A test may leave a folder that cannot be read or entered.
int OpenUpEntry(const char* path, const struct stat* /*st*/, int type,
                FTW* /*ftw*/) {
  // FTW_DNR marks a folder the walk could not read; FTW_D comes before the folder's entries are
  // visited, so they can be reached once its mode is changed.
  if (type == FTW_D || type == FTW_DNR)
    chmod(path, 0755);
  return 0;
}

int RemoveEntry(const char* path, const struct stat* /*st*/, int /*type*/,
                FTW* /*ftw*/) {
  // A result other than 0 ends the walk, so the first entry that cannot be removed leaves the rest
  // in place.
  return remove(path);
}

}  // namespace

TempDir::TempDir() {
  char templ[] = "/tmp/eagerread-test.XXXXXX";
  if (mkdtemp(templ) == nullptr)
    ThrowErrno("mkdtemp");
  path_ = templ;
  // mkdtemp makes the folder with mode 0700, which would keep out a program run as another user.
  if (chmod(templ, 0755) == -1)
    ThrowErrno("chmod");
}

TempDir::~TempDir() {
  // Two walks are needed: the first meets folders before their contents and opens them up, the
  // second meets contents first, since only an empty folder can be removed. FTW_PHYS keeps both
  // from following symbolic links out of the folder.
  nftw(path_.c_str(), OpenUpEntry, 16, FTW_PHYS);
  nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string TempDir::operator/(const std::string& name) const {
  return path_ + "/" + name;
}

std::string PatternBytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // A small LCG; its high byte runs through every value.
  unsigned state = seed;
  for (size_t i = 0; i < size; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, so a seed gives the same bytes everywhere, and a
    // shorter result is a prefix of a longer one. Seed 1 gives state 1103527590 first, whose high
    // byte is 65.
    state = state * 1103515245U + 12345U;
    s[i] = static_cast<char>(state >> 24);
  }
  return s;
}

void WriteFile(const std::string& path, const std::string& data, int mode) {
  Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() == -1)
    ThrowErrno("open " + path);
  WriteAllOrThrow(fd.get(), data);
  // The umask does not apply to fchmod, so the file gets exactly this mode, even if it existed
  // before. Coming after the write, it may also take away write permission.
  if (fchmod(fd.get(), static_cast<mode_t>(mode)) == -1)
    ThrowErrno("fchmod " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string StageExecutable(const TempDir& dir, const std::string& program) {
  std::string from = program.empty() ? EagerreadPath() : program;
  std::string bytes = ReadFile(from);
  if (bytes.empty())
    throw std::runtime_error("cannot read " + from);
  // "/build/eagerread" gives "eagerread". Without a slash, rfind returns npos, and adding 1 wraps
  // to 0, which keeps the whole name.
  std::string path = dir / from.substr(from.rfind('/') + 1);
  WriteFile(path, bytes, 0755);
  return path;
}

Ends PipeEnds() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) == -1)
    ThrowErrno("pipe2");
  return {Fd(ends[0]), Fd(ends[1])};
}

unsigned TestSeed(unsigned fallback) {
  const char* env = getenv("EAGERREAD_TEST_SEED");
  unsigned seed = env != nullptr
                      ? static_cast<unsigned>(strtoul(env, nullptr, 10))
                      : fallback;
  std::printf("random seed %u (replay with EAGERREAD_TEST_SEED=%u)\n", seed,
              seed);
  return seed;
}

std::string ReadReady(int fd) {
  std::string got;
  char buf[4096];
  pollfd p = {fd, POLLIN, 0};
  // A hang-up with nothing left to read also makes poll return 1, so POLLIN is checked as well.
  while (poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // recv works on sockets alone; a pipe or terminal falls back to read, which does not wait
    // because poll has just reported data.
    if (n == -1 && errno == ENOTSOCK)
      n = read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

Ends UnixSockets(int type) {
  int ends[2];
  if (socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, ends) == -1)
    ThrowErrno("socketpair");
  return {Fd(ends[0]), Fd(ends[1])};
}

Fd BoundLoopback(int type, sockaddr_in* bound) {
  Fd s(socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (s.get() == -1)
    ThrowErrno("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so the kernel picks a free one, and getsockname must follow bind to learn
  // which.
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == -1 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(bound), &len) == -1)
    ThrowErrno("bind");
  return s;
}

Ends TcpSockets() {
  sockaddr_in at{};
  Fd listener = BoundLoopback(SOCK_STREAM, &at);
  if (listen(listener.get(), 1) == -1)
    ThrowErrno("listen");
  Ends e;
  e.tool = Fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (e.tool.get() == -1)
    ThrowErrno("socket");
  // The kernel completes the connection into the listener's backlog, so connect returns before
  // accept4 is called and one thread can do both.
  if (connect(e.tool.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == -1)
    ThrowErrno("connect");
  e.peer = Fd(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (e.peer.get() == -1)
    ThrowErrno("accept4");
  return e;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    // The old descriptor is closed first, then Release empties other, so exactly one object closes
    // the new one. Assigning to itself must skip this, or it would close what it keeps.
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0)
    close(fd_);
  fd_ = -1;
}

NamedPipe::NamedPipe(const std::string& path) : path_(path) {
  if (mkfifo(path.c_str(), 0644) == -1)
    ThrowErrno("mkfifo " + path);
  // O_NONBLOCK lets the reader open before there is any writer. OpenWriter depends on this reader:
  // a non-blocking open for writing fails with ENXIO when nobody reads.
  reader_ = Fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (reader_.get() == -1)
    ThrowErrno("open reader " + path);
}

void NamedPipe::OpenWriter() {
  writer_ = Fd(open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (writer_.get() == -1)
    ThrowErrno("open writer " + path_);
}

void NamedPipe::WritePackets(const std::string& data, size_t packet) {
  constexpr int kCapacity = 1 << 20;
  // O_DIRECT on a pipe's writer makes each write a packet of its own.
  int flags = fcntl(writer_.get(), F_GETFL);
  if (flags == -1 || fcntl(writer_.get(), F_SETFL, flags | O_DIRECT) == -1)
    ThrowErrno("packet mode " + path_);
  // With 4096-byte pages this is 256 pages, and each packet takes up at least one, however small
  // it is.
  if (fcntl(writer_.get(), F_SETPIPE_SZ, kCapacity) == -1)
    ThrowErrno("F_SETPIPE_SZ " + path_);
  // The last packet may be shorter: 10 bytes in packets of 4 go out as 4, 4 and 2. packet must not
  // be 0, or the loop would never advance.
  for (size_t at = 0; at < data.size(); at += packet)
    Write(data.substr(at, packet));
}

void NamedPipe::Write(const std::string& data) {
  // Non-blocking: data beyond the pipe's capacity is a fault of the test.
  WriteAllOrThrow(writer_.get(), data);
}

std::string NamedPipe::ReadAvailable() {
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = read(reader_.get(), buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  // An empty pipe gives EAGAIN while a writer is open and end of file once none is; both simply
  // end the reading.
  if (n == -1 && errno != EAGAIN)
    ThrowErrno("read " + path_);
  return got;
}

Terminal::Terminal(const std::string& ptmx) {
  if (ptmx.empty()) {
    master_ = Fd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    char name[256];
    if (master_.get() == -1 || grantpt(master_.get()) == -1 ||
        unlockpt(master_.get()) == -1 ||
        ptsname_r(master_.get(), name, sizeof name) != 0)
      ThrowErrno("posix_openpt");
    slave_path_ = name;
  } else {
    master_ = Fd(open(ptmx.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    int unlock = 0;
    if (master_.get() == -1 || ioctl(master_.get(), TIOCSPTLCK, &unlock) == -1)
      ThrowErrno("open " + ptmx);
    // The slave lies beside its own ptmx under its index: "/tmp/x/pts/ptmx" with index 3 gives
    // "/tmp/x/pts/3". index() asks the master, so master_ must be set by now.
    slave_path_ = ptmx.substr(0, ptmx.rfind('/') + 1) + std::to_string(index());
  }
  // Held for the object's life, so that the terminal does not hang up, and typed input is not
  // lost, when another program closes the slave. O_NOCTTY keeps it from becoming the test's
  // controlling terminal.
  slave_ =
      Fd(open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (slave_.get() == -1)
    ThrowErrno("open " + slave_path_);
}

unsigned int Terminal::index() const {
  unsigned int n = 0;
  if (ioctl(master_.get(), TIOCGPTN, &n) == -1)
    ThrowErrno("TIOCGPTN");
  return n;
}

void Terminal::MakeRaw(unsigned char vtime) {
  termios t{};
  if (tcgetattr(slave_.get(), &t) == -1)
    ThrowErrno("tcgetattr");
  cfmakeraw(&t);
  // Set after cfmakeraw, which may write VMIN and VTIME itself.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = vtime;
  if (tcsetattr(slave_.get(), TCSANOW, &t) == -1)
    ThrowErrno("tcsetattr");
}

void Terminal::Type(const std::string& text) {
  WriteAllOrThrow(master_.get(), text);
}

bool Terminal::WaitReadable(int timeout_ms) {
  pollfd pfd = {slave_.get(), POLLIN, 0};
  int n;
  do {
    n = poll(&pfd, 1, timeout_ms);
  } while (n == -1 && errno == EINTR);
  return n == 1 && (pfd.revents & POLLIN) != 0;
}

bool Terminal::WaitHolds(size_t size, int timeout_ms) {
  const timespec nap = {0, 1000000};
  // Counts naps of a millisecond, so the wait lasts at least timeout_ms unless a signal cuts a nap
  // short. A timeout of 0 returns false without looking.
  for (int waited = 0; waited < timeout_ms; ++waited) {
    int held = 0;
    if (ioctl(slave_.get(), FIONREAD, &held) == -1)
      return false;
    if (static_cast<size_t>(held) >= size)
      return true;
    nanosleep(&nap, nullptr);
  }
  return false;
}

std::string Terminal::Typed() {
  return ReadReady(slave_.get());
}

std::string Terminal::ReadScreen(size_t size, int timeout_ms) {
  std::string got;
  pollfd pfd = {master_.get(), POLLIN, 0};
  // The timeout starts afresh for each read, and the last read may bring the result past size.
  while (got.size() < size && poll(&pfd, 1, timeout_ms) == 1) {
    char buf[4096];
    ssize_t n = read(master_.get(), buf, sizeof buf);
    if (n <= 0)
      break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool PrivateMounts() {
  // A new mount namespace can still share mount events with the old one; making the whole tree
  // private stops new mounts from spreading back. The change holds for the rest of the process.
  return unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

Mount::Mount(const std::string& source, const std::string& target,
             const char* type, unsigned long flags, const char* data)
    : target_(target) {
  if (mount(source.c_str(), target.c_str(), type, flags, data) == -1)
    ThrowErrno("mount " + target);
}

// Detached, so that a descriptor still open on it cannot hold it.
Mount::~Mount() {
  // A Mount inside a TempDir must be declared after it, so that it is unmounted before the folder
  // is removed.
  umount2(target_.c_str(), MNT_DETACH);
}

// Autoclear: the device lets go of its file when its last descriptor,
// this object's, is closed.
LoopDevice::LoopDevice(const std::string& image, unsigned int block_size) {
  Fd control(open("/dev/loop-control", O_RDWR | O_CLOEXEC));
  Fd backing(open(image.c_str(), O_RDWR | O_CLOEXEC));
  if (control.get() == -1 || backing.get() == -1)
    return;
  // Another test may take the free device first: then ask again.
  for (int tries = 0; tries < 100; ++tries) {
    // This only names a free device and does not reserve it, so LOOP_CONFIGURE below may still
    // find it taken and fail with EBUSY.
    int n = ioctl(control.get(), LOOP_CTL_GET_FREE);
    if (n == -1)
      return;
    std::string device_path = "/dev/loop" + std::to_string(n);
    Fd device(open(device_path.c_str(), O_RDWR | O_CLOEXEC));
    if (device.get() == -1)
      return;
    loop_config config{};
    config.fd = static_cast<unsigned int>(backing.get());
    config.block_size = block_size;
    config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
    if (ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
      path_ = device_path;
      // Keeping this descriptor open is what keeps the device attached; backing may close on
      // return, as the kernel holds its own reference to the file.
      device_ = std::move(device);
      return;
    }
    if (errno != EBUSY)
      return;
  }
}

}  // namespace eagerread_test
