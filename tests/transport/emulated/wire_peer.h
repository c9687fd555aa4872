#pragma once
// Test tools for the emulated receiver link on Linux: a socket peer that plays the emulator and
// condition waits with a deadline, beside the frames of wire_frames.h.
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"
#include "transport/emulated/wire_frames.h"

namespace emutest {

using orbitrack::testing::waitUntil;

inline pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Whether a thread of this process sleeps in the kernel (for instance in poll()).
inline bool threadSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// A private directory for socket files, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/emu-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// One accepted connection, seen from the emulator's side.
class PeerConn {
 public:
  PeerConn() = default;
  explicit PeerConn(int fd) : fd_(fd) {}
  ~PeerConn() { close(); }
  PeerConn(PeerConn&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PeerConn& operator=(PeerConn&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }

  [[nodiscard]] bool valid() const { return fd_ >= 0; }

  bool send(const Bytes& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  // The body (kind first) of the next frame the client sent; nothing on close, time-out or a
  // bad length.
  std::optional<Bytes> readFrame(int timeoutMs = kDeadlineMs) const {
    Bytes prefix(4);
    if (!readExact(prefix, timeoutMs)) return std::nullopt;
    const std::uint32_t n =
        prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (static_cast<std::uint32_t>(prefix[3]) << 24);
    if (n == 0 || n > 65536) return std::nullopt;
    Bytes body(n);
    if (!readExact(body, timeoutMs)) return std::nullopt;
    return body;
  }

  // True when the client closed its end (anything it sent before is skipped).
  bool waitClosed(int timeoutMs = kDeadlineMs) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t scratch[512];
      const ssize_t n = ::recv(fd_, scratch, sizeof scratch, 0);
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    }
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  bool readExact(Bytes& out, int timeoutMs) const {
    std::size_t got = 0;
    while (got < out.size()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeoutMs) <= 0) return false;
      const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
};

// Plays the emulator's listening socket.
class PeerListener {
 public:
  explicit PeerListener(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    listening_ =
        fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
  }
  ~PeerListener() {
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }
  PeerListener(const PeerListener&) = delete;
  PeerListener& operator=(const PeerListener&) = delete;

  [[nodiscard]] bool listening() const { return listening_; }

  // The next connection of the client; invalid when none came in time.
  PeerConn accept(int timeoutMs = kDeadlineMs) const {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return PeerConn();
    return PeerConn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool listening_ = false;
};

}  // namespace emutest
