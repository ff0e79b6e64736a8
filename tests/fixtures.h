// Small real objects for the tool to read: files, named pipes, terminals.
#ifndef EAGERREAD_TESTS_FIXTURES_H_
#define EAGERREAD_TESTS_FIXTURES_H_

#include <string>

struct sockaddr_in;

namespace eagerread_test {

// A folder under /tmp that every user may enter, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

// Deterministic bytes that take every value.
std::string PatternBytes(size_t size, unsigned seed = 1);

void WriteFile(const std::string& path, const std::string& data,
               int mode = 0644);
std::string ReadFile(const std::string& path);

// Copies the built program, eagerread unless named, into dir, so that an
// unprivileged user can reach it even when the build tree sits under a
// private folder.
std::string StageExecutable(const TempDir& dir,
                            const std::string& program = "");

// An owned file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  int Release();
  void Reset();

 private:
  int fd_;
};

// The two ends of a pipe or a connected pair of sockets: one handed to
// the tool, the other held by the test.
struct Ends {
  Fd tool;
  Fd peer;
};

// A pipe, its reading end the tool's.
Ends PipeEnds();

// A connected pair of unix sockets of type: SOCK_STREAM, SOCK_DGRAM or
// SOCK_SEQPACKET.
Ends UnixSockets(int type);

// A TCP connection on the loopback address.
Ends TcpSockets();

// The seed of a randomized test: EAGERREAD_TEST_SEED where it is set,
// else fallback; printed, so that a failure can be replayed.
unsigned TestSeed(unsigned fallback);

// Whatever fd, a pipe, socket or terminal, has ready, read without
// waiting.
std::string ReadReady(int fd);

// A socket of type bound to a free port on the loopback address, which
// is stored in bound.
Fd BoundLoopback(int type, struct sockaddr_in* bound);

// A named pipe whose ends the test holds. The test keeps a reader open so
// that written data stays in the pipe after the writer has gone.
class NamedPipe {
 public:
  explicit NamedPipe(const std::string& path);
  void OpenWriter();
  // Writes data in packets of packet bytes, which a read takes one at a
  // time, so that reads come back short; the pipe holds 256 of them.
  void WritePackets(const std::string& data, size_t packet);
  void Write(const std::string& data);
  void CloseWriter() { writer_.Reset(); }
  // What the pipe still holds, read through the test's own reader.
  std::string ReadAvailable();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd reader_;
  Fd writer_;
};

// A pseudo-terminal. The test holds the master and a slave end of its own.
class Terminal {
 public:
  // From the devpts instance whose ptmx is given, or by default the
  // system's.
  explicit Terminal(const std::string& ptmx = "");
  // Switches off canonical mode, with VMIN 0: a read returns what has
  // arrived. When nothing has, it returns 0 at once with VTIME 0, and
  // would wait up to vtime tenths of a second otherwise.
  void MakeRaw(unsigned char vtime = 0);
  // Types text at the keyboard.
  void Type(const std::string& text);
  // Waits until a read of the slave would not block.
  bool WaitReadable(int timeout_ms);
  // Waits until the slave holds size bytes typed, which reach it a part
  // at a time.
  bool WaitHolds(size_t size, int timeout_ms);
  // What the slave holds, read without waiting.
  std::string Typed();
  // What the terminal shows, echo included: reads the master until it has
  // given size bytes or timeout_ms have passed.
  std::string ReadScreen(size_t size, int timeout_ms);
  const std::string& slave_path() const { return slave_path_; }
  int master() const { return master_.get(); }
  // The number of the terminal in its devpts instance.
  unsigned int index() const;

 private:
  Fd master_;
  Fd slave_;
  std::string slave_path_;
};

// Gives the test process mounts of its own, so that what it mounts is
// seen by it and its children alone, and gone when it ends. Returns false
// where it may not.
bool PrivateMounts();

// A file system mounted for the life of the object.
class Mount {
 public:
  Mount(const std::string& source, const std::string& target, const char* type,
        unsigned long flags, const char* data = nullptr);
  ~Mount();
  Mount(const Mount&) = delete;
  Mount& operator=(const Mount&) = delete;

 private:
  std::string target_;
};

// A loop block device over a file, with logical blocks of block_size
// bytes, detached once the object is gone. Made is false, with errno set,
// where one cannot be made here.
class LoopDevice {
 public:
  LoopDevice(const std::string& image, unsigned int block_size);
  bool Made() const { return device_.get() != -1; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Fd device_;
};

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_FIXTURES_H_
