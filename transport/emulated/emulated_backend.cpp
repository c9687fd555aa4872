// The emulated back end: HID enumeration, hotplug notices and report I/O over the emulator's Unix
// socket, one connection per purpose (see emu_wire.h for the frames).
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/ascii.h"
#include "transport/emulated/emu_wire.h"
#include "transport/hid_transport.h"
#include "transport/lock_holder.h"
#include "transport/notice_source.h"
#include "transport/wake_up.h"

namespace orbitrack::hid {

namespace {

using emu::Frame;
using emu::FrameKind;
using emu::FrameReader;
using emu::InterfaceRecord;
using emu::ReceiveStatus;

// How long enumeration and opening wait for the emulator's answer, so that a stuck emulator cannot
// hold the rescan timer or the connecting thread for ever.
constexpr int kHandshakeTimeoutMs = 5000;
// How long a write may wait for room in the socket, as a HID write waits for its completion.
constexpr int kWriteTimeoutMs = 1000;
// The watcher reconnects in a loop that stop() ends; a shorter connect keeps stop() prompt.
constexpr int kWatchConnectTimeoutMs = 1000;
// Pause between attempts to reach the emulator again after a watch connection was lost.
constexpr int kReconnectPauseMs = 250;

// Report lengths by path, learnt from every ARRIVAL that this back end or its notice sources saw.
// Opening needs them: the socket's OPENED carries none.
class LengthBook {
 public:
  void remember(const std::string& path, const InterfaceRecord& r) {
    std::lock_guard<std::mutex> guard(mutex_);
    lengths_[path] = {r.inputLength, r.outputLength};
  }
  [[nodiscard]] std::optional<std::pair<std::uint16_t, std::uint16_t>> find(const std::string& path) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (auto it = lengths_.find(path); it != lengths_.end()) return it->second;
    const std::string lowered = lowerAscii(path);
    for (const auto& [known, lengths] : lengths_) {
      if (lowerAscii(known) == lowered) return lengths;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> lengths_;
};

OpenFailure causeOf(emu::RefusedReason reason) {
  switch (reason) {
    case emu::RefusedReason::accessDenied: return OpenFailure::accessDenied;
    case emu::RefusedReason::busy: return OpenFailure::busy;
    case emu::RefusedReason::unspecified: break;
  }
  return OpenFailure::other;
}

// Why no emulator listens at the path, as an errno (ENOTSOCK: something else is there), or 0 when
// one does. A listener with a full backlog (EAGAIN) is there all the same.
int listenerProblem(const std::string& socketPath) {
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) return errno;
  if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return 0;
  const int error = errno;
  return error == EAGAIN || error == EINPROGRESS || error == EINTR ? 0 : error;
}

// The cause in a few plain words.
std::string listenerProblemText(int systemCode) {
  switch (systemCode) {
    case ENOENT: return "no such file";
    case ENOTSOCK: return "not a socket";
    case ECONNREFUSED: return "connection refused";
    case EACCES: return "permission denied";
    case ENAMETOOLONG: return "the path is too long for a socket";
    default: return lowerAscii(std::strerror(systemCode));
  }
}

DeviceInfo toDeviceInfo(const Frame& f) {
  DeviceInfo info;
  info.path = f.path;
  info.vendorId = f.record.vendorId;
  info.productId = f.record.productId;
  info.hasProduct = f.record.hasProduct;
  info.product = f.record.hasProduct ? f.record.product : std::string();
  info.usagePage = f.record.usagePage;
  return info;
}

// One open interface: an OPEN connection after OPENED.
// Threads: read() on the reader thread only; write() on any one thread at a time (serialised
// anyway); setEvent() from any thread.
class EmulatedDevice final : public Device {
 public:
  EmulatedDevice(UniqueFd socket, FrameReader reader, WakeUp wake, std::uint16_t inputLength,
                 std::uint16_t outputLength)
      : socket_(std::move(socket)),
        reader_(std::move(reader)),
        wake_(std::move(wake)),
        inputLength_(inputLength),
        outputLength_(outputLength) {}

  int inputReportLength() const override { return inputLength_; }
  int outputReportLength() const override { return outputLength_; }

  int write(const std::uint8_t* data, std::size_t length) override {
    if (data == nullptr || length == 0 || length > outputLength_ || closed_.load()) return -1;
    std::vector<std::uint8_t> report(outputLength_, 0);
    std::memcpy(report.data(), data, length);
    std::vector<std::uint8_t> frame;
    if (!emu::encodeFrame(Frame::report(FrameKind::output, std::move(report)), frame)) return -1;

    std::lock_guard<std::mutex> guard(writeMutex_);
    const std::size_t sent = emu::sendAllWithin(socket_.get(), frame.data(), frame.size(), kWriteTimeoutMs);
    if (sent == frame.size()) return outputLength_;
    // Half a frame on the wire leaves the stream out of step; only closing recovers from that.
    if (sent > 0) closeConnection();
    return -1;
  }

  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    if (closed_.load()) return -1;
    Frame frame;
    switch (reader_.next(frame, timeoutMs, wake_.native())) {
      case ReceiveStatus::frame:
        if (frame.kind != FrameKind::input) break;  // nothing else belongs on an open connection
        return deliver(frame.bytes, buffer, length);
      case ReceiveStatus::woken:
        wake_.consume();
        return 0;
      case ReceiveStatus::timeout:
        return 0;
      case ReceiveStatus::closed:
      case ReceiveStatus::malformed:
      case ReceiveStatus::failed:
        break;
    }
    closeConnection();
    return -1;
  }

  // The eventfd stays readable until a wait consumes it, so a wake-up before the wait ends the
  // next one.
  void setEvent() override { wake_.signal(); }

 private:
  // As a HID read delivers: without a report ID of 0, otherwise whole; cut to the buffer.
  static int deliver(const std::vector<std::uint8_t>& report, std::uint8_t* buffer, std::size_t length) {
    std::size_t skip = (!report.empty() && report[0] == 0) ? 1 : 0;
    const std::size_t count = std::min(report.size() - skip, buffer != nullptr ? length : 0);
    if (count > 0) std::memcpy(buffer, report.data() + skip, count);
    return static_cast<int>(count);
  }

  // Shuts the connection down without releasing the descriptor, which a concurrent write may
  // still be using; the destructor closes it.
  void closeConnection() {
    closed_ = true;
    ::shutdown(socket_.get(), SHUT_RDWR);
  }

  UniqueFd socket_;
  FrameReader reader_;  // reader thread only
  WakeUp wake_;
  const std::uint16_t inputLength_;
  const std::uint16_t outputLength_;
  std::mutex writeMutex_;
  std::atomic<bool> closed_{false};
};

// Hotplug notices from a WATCH connection that stays open. If the emulator goes away, its
// interfaces go with it: they are reported removed, and the source keeps trying to reach the
// emulator again, reporting what a new connection finds as added.
// Threads: run() on the discovery thread; stop() from any thread.
class EmulatedNoticeSource final : public NoticeSource {
 public:
  EmulatedNoticeSource(std::string socketPath, std::shared_ptr<LengthBook> lengths)
      : socketPath_(std::move(socketPath)), lengths_(std::move(lengths)) {}

  bool run(NoticeSink& sink) override {
    if (!stop_.valid()) return false;
    if (stopRequested(0)) return true;
    UniqueFd socket = watch();
    if (!socket.valid()) return false;
    bool reconnected = false;
    for (;;) {
      if (!followWatch(socket.get(), sink, reconnected)) return true;  // stopped
      for (const auto& [lowered, path] : present_) sink.onInterfaceRemoved(path);
      present_.clear();
      reconnected = true;
      do {
        if (stopRequested(kReconnectPauseMs)) return true;
        socket = watch();
      } while (!socket.valid());
    }
  }

  // Never consumed: the source stays stopped, and a stop before run() ends run() at once.
  void stop() override {
    if (stop_.valid()) stop_.signal();
  }

 private:
  UniqueFd watch() {
    UniqueFd socket = emu::connectUnix(socketPath_, kWatchConnectTimeoutMs);
    if (socket.valid() && !emu::sendFrame(socket.get(), Frame::simple(FrameKind::watch), kHandshakeTimeoutMs)) {
      socket.reset();
    }
    return socket;
  }

  // Waits up to ms for stop(); true when it came.
  bool stopRequested(int ms) {
    pollfd p{stop_.native(), POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
  }

  // One WATCH connection. ARRIVALs before SYNCED are the interfaces already present, announced
  // only after a reconnection. Returns false when stopped, true when the connection was lost.
  bool followWatch(int socket, NoticeSink& sink, bool announcePresent) {
    FrameReader reader(socket);
    bool synced = false;
    Frame f;
    for (;;) {
      const ReceiveStatus status = reader.next(f, -1, stop_.native());
      if (status == ReceiveStatus::woken) return false;
      if (status != ReceiveStatus::frame) return true;
      switch (f.kind) {
        case FrameKind::arrival:
          lengths_->remember(f.path, f.record);
          present_[lowerAscii(f.path)] = f.path;
          if (synced || announcePresent) sink.onInterfaceAdded(f.path);
          break;
        case FrameKind::removal:
          present_.erase(lowerAscii(f.path));
          if (synced || announcePresent) sink.onInterfaceRemoved(f.path);
          break;
        case FrameKind::synced:
          synced = true;
          break;
        default:
          return true;  // not a watcher's frame: the emulator is out of step, drop the connection
      }
    }
  }

  const std::string socketPath_;
  const std::shared_ptr<LengthBook> lengths_;
  WakeUp stop_;
  std::map<std::string, std::string> present_;  // lowered path -> path as ARRIVAL gave it
};

// The emulated receiver's lock: a Unix socket in Linux's abstract namespace, bound and listening,
// named after the emulator's socket and the receiver (the "#N" its interface paths end with). Any
// user's program sees the name taken; the kernel frees it with the process, and no file is left.
// No one accepts on it: a program that finds the name taken connects and learns the holder's
// process from the socket's credentials, which the kernel gives from the listening side at once.
class EmulatedReceiverLock final : public ReceiverLock {
 public:
  explicit EmulatedReceiverLock(UniqueFd socket) : socket_(std::move(socket)) {}

 private:
  UniqueFd socket_;
};

// The lock's address for a receiver of the emulator at socketPath (several programs may name the
// same socket differently: the canonical path is hashed).
sockaddr_un receiverLockAddress(const std::string& socketPath, const std::string& interfacePath, socklen_t& length) {
  std::error_code error;
  std::string canonical = std::filesystem::weakly_canonical(socketPath, error).string();
  if (error || canonical.empty()) canonical = socketPath;
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
  for (const unsigned char c : canonical) hash = (hash ^ c) * 0x100000001b3ULL;
  const std::size_t mark = interfacePath.rfind('#');
  const std::string receiver = lowerAscii(mark == std::string::npos ? interfacePath : interfacePath.substr(mark + 1));
  char name[sizeof(sockaddr_un::sun_path)];
  const int n = std::snprintf(name, sizeof name, "orbitrack-receiver-lock/%016llx/%s",
                              static_cast<unsigned long long>(hash), receiver.c_str());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Abstract: a leading zero byte, then the name (not zero-terminated; cut to the room there is).
  const std::size_t size = std::min(static_cast<std::size_t>(std::max(n, 0)), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name, size);
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
  return address;
}

// The holder of a taken lock address; busy with the holder unknown when it does not answer.
OpenError emulatedLockHolder(const sockaddr_un& address, socklen_t length, bool& gone) {
  gone = false;
  OpenError error{OpenFailure::busy, EADDRINUSE};
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!probe.valid()) return error;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    // Refused: the holder has just let go. Anything else (a full queue): busy, holder unknown.
    gone = errno == ECONNREFUSED;
    return error;
  }
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.pid > 0) {
    error.holderPid = credentials.pid;
    error.holderProgram = programNameOf(credentials.pid);
  }
  return error;
}

class EmulatedBackend final : public Backend {
 public:
  explicit EmulatedBackend(std::string socketPath)
      : socketPath_(std::move(socketPath)), lengths_(std::make_shared<LengthBook>()) {}

  bool init() override { return true; }

  std::vector<DeviceInfo> enumerate() override {
    std::vector<DeviceInfo> list;
    return enumerateInto(list) ? list : std::vector<DeviceInfo>();
  }

  OpenResult openPath(const std::string& path) override {
    auto lengths = lengths_->find(path);
    if (!lengths) {
      // Not seen yet (opened without an enumeration first): learn its lengths now.
      std::vector<DeviceInfo> ignored;
      if (!enumerateInto(ignored)) return OpenResult::failed(OpenFailure::other);  // no emulator to ask
      lengths = lengths_->find(path);
      if (!lengths) return OpenResult::failed(OpenFailure::notPresent);
    }
    WakeUp wake;
    UniqueFd socket = emu::connectUnix(socketPath_, kHandshakeTimeoutMs);
    if (!wake.valid() || !socket.valid() ||
        !emu::sendFrame(socket.get(), Frame::withPath(FrameKind::open, path), kHandshakeTimeoutMs)) {
      return OpenResult::failed(OpenFailure::other);
    }
    FrameReader reader(socket.get());
    Frame f;
    if (reader.next(f, kHandshakeTimeoutMs) != ReceiveStatus::frame) return OpenResult::failed(OpenFailure::other);
    if (f.kind == FrameKind::refused) return OpenResult::failed(causeOf(f.refusedReason));
    if (f.kind != FrameKind::opened) return OpenResult::failed(OpenFailure::other);
    // The reader moves along: INPUTs may already be buffered behind OPENED.
    return OpenResult::opened(std::make_unique<EmulatedDevice>(std::move(socket), std::move(reader), std::move(wake),
                                                               lengths->first, lengths->second));
  }

  std::unique_ptr<NoticeSource> createNoticeSource() override {
    return std::make_unique<EmulatedNoticeSource>(socketPath_, lengths_);
  }

  // This back end is chosen by ORBITRACK_EMULATOR, so that is what the advice names.
  std::optional<BackendProblem> unavailable() override {
    const int code = listenerProblem(socketPath_);
    if (code == 0) return std::nullopt;
    return BackendProblem{code, "ORBITRACK_EMULATOR names " + socketPath_ + ", where no emulated receiver listens: " +
                                    listenerProblemText(code) + ". Start orbitrack-receiver-emu --socket " +
                                    socketPath_ + ", or unset ORBITRACK_EMULATOR."};
  }

  ReceiverLockResult lockReceiver(const std::string& interfacePath) override {
    socklen_t length = 0;
    const sockaddr_un address = receiverLockAddress(socketPath_, interfacePath, length);
    // A holder that ends between our bind and our connect frees the name: bind again (twice at most).
    for (int attempt = 0;; ++attempt) {
      UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (!socket.valid()) return ReceiverLockResult::failed(openErrorFromErrno(errno));
      if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
        if (::listen(socket.get(), SOMAXCONN) != 0) return ReceiverLockResult::failed(openErrorFromErrno(errno));
        return ReceiverLockResult::taken(std::make_unique<EmulatedReceiverLock>(std::move(socket)));
      }
      if (errno != EADDRINUSE) return ReceiverLockResult::failed(openErrorFromErrno(errno));
      bool gone = false;
      OpenError busy = emulatedLockHolder(address, length, gone);
      if (!gone || attempt >= 2) return ReceiverLockResult::failed(std::move(busy));
    }
  }

 private:
  // One WATCH connection read up to SYNCED; false when it did not get there.
  bool enumerateInto(std::vector<DeviceInfo>& list) {
    UniqueFd socket = emu::connectUnix(socketPath_, kHandshakeTimeoutMs);
    if (!socket.valid() || !emu::sendFrame(socket.get(), Frame::simple(FrameKind::watch), kHandshakeTimeoutMs)) {
      return false;
    }
    FrameReader reader(socket.get());
    Frame f;
    for (;;) {
      if (reader.next(f, kHandshakeTimeoutMs) != ReceiveStatus::frame) return false;
      if (f.kind == FrameKind::synced) return true;
      if (f.kind != FrameKind::arrival) return false;
      lengths_->remember(f.path, f.record);
      list.push_back(toDeviceInfo(f));
    }
  }

  const std::string socketPath_;
  const std::shared_ptr<LengthBook> lengths_;
};

}  // namespace

std::unique_ptr<Backend> createEmulatedBackend(const std::string& socketPath) {
  return std::make_unique<EmulatedBackend>(socketPath);
}

}  // namespace orbitrack::hid
