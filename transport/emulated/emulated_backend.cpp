// The emulated back end: HID enumeration, hotplug notices and report I/O over the emulator's Unix
// socket or loopback TCP, one connection per purpose (see emu_wire.h for the frames). The same
// code on Linux and Windows; the sockets' system calls are in emu_socket_*.cpp, the receiver lock
// in emulated_lock_*.cpp.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/ascii.h"
#include "transport/emulated/emu_socket.h"
#include "transport/emulated/emu_wire.h"
#include "transport/emulated/emulated_lock.h"
#include "transport/emulated/emulator_address.h"
#include "transport/hid_transport.h"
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
  EmulatedDevice(emu::Socket socket, FrameReader reader, WakeUp wake, std::uint16_t inputLength,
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
    int error = 0;
    const std::size_t sent = emu::sendAllWithin(socket_.get(), frame.data(), frame.size(), kWriteTimeoutMs, &error);
    if (sent == frame.size()) return outputLength_;
    // An emulator that no longer reads (a receiver that takes no reports, or one stopped) times
    // out, as a HID write to a wedged endpoint does.
    writeError_ = error;
    // Half a frame on the wire leaves the stream out of step; only closing recovers from that.
    if (sent > 0) closeConnection();
    return -1;
  }

  int lastWriteError() const override { return writeError_; }

  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    if (closed_.load()) return -1;
    Frame frame;
    switch (reader_.next(frame, timeoutMs, wake_.native())) {
      case ReceiveStatus::frame:
        if (frame.kind != FrameKind::input) break;  // nothing else belongs on an open connection
        return deliver(frame.bytes, buffer, length);
      case ReceiveStatus::woken: wake_.consume(); return 0;
      case ReceiveStatus::timeout: return 0;
      case ReceiveStatus::closed:
      case ReceiveStatus::malformed:
      case ReceiveStatus::failed: break;
    }
    closeConnection();
    return -1;
  }

  // The WakeUp keeps a signal until a wait consumes it, so a wake-up before the wait ends the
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
    emu::shutdownBoth(socket_.get());
  }

  emu::Socket socket_;
  FrameReader reader_;  // reader thread only
  WakeUp wake_;
  const std::uint16_t inputLength_;
  const std::uint16_t outputLength_;
  std::mutex writeMutex_;
  std::atomic<int> writeError_{0};
  std::atomic<bool> closed_{false};
};

// Connects to the emulator; invalid when the address could not be read or reached.
emu::Socket connectToEmulator(const std::optional<emu::EmulatorAddress>& address, int timeoutMs) {
  return address ? emu::connectTo(*address, timeoutMs) : emu::Socket();
}

// Hotplug notices from a WATCH connection that stays open. If the emulator goes away, its
// interfaces go with it: they are reported removed, and the source keeps trying to reach the
// emulator again, reporting what a new connection finds as added.
// Threads: run() on the discovery thread; stop() from any thread.
class EmulatedNoticeSource final : public NoticeSource {
 public:
  EmulatedNoticeSource(std::optional<emu::EmulatorAddress> address, std::shared_ptr<LengthBook> lengths)
      : address_(std::move(address)), lengths_(std::move(lengths)) {}

  bool run(NoticeSink& sink) override {
    if (!wake_.valid()) return false;
    if (stopRequested(0)) return true;
    emu::Socket socket = watch();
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

  // The flag stays set: the source stays stopped, and a stop before run() ends run() at once.
  // The wake-up ends a wait on the socket (on Windows a wait consumes it; the flag remains).
  void stop() override {
    {
      std::lock_guard<std::mutex> guard(stopMutex_);
      stopping_ = true;
    }
    stopChanged_.notify_all();
    if (wake_.valid()) wake_.signal();
  }

 private:
  emu::Socket watch() {
    emu::Socket socket = connectToEmulator(address_, kWatchConnectTimeoutMs);
    if (socket.valid() && !emu::sendFrame(socket.get(), Frame::simple(FrameKind::watch), kHandshakeTimeoutMs)) {
      socket.reset();
    }
    return socket;
  }

  // Waits up to ms for stop(); true when it came.
  bool stopRequested(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    return stopChanged_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
  }

  // One WATCH connection. ARRIVALs before SYNCED are the interfaces already present, announced
  // only after a reconnection. Returns false when stopped, true when the connection was lost.
  bool followWatch(emu::SocketHandle socket, NoticeSink& sink, bool announcePresent) {
    FrameReader reader(socket);
    bool synced = false;
    Frame f;
    for (;;) {
      const ReceiveStatus status = reader.next(f, -1, wake_.native());
      if (status == ReceiveStatus::woken) return false;  // only stop() signals it, after setting the flag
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
        case FrameKind::synced: synced = true; break;
        default: return true;  // not a watcher's frame: the emulator is out of step, drop the connection
      }
    }
  }

  const std::optional<emu::EmulatorAddress> address_;
  const std::shared_ptr<LengthBook> lengths_;
  WakeUp wake_;
  std::mutex stopMutex_;
  std::condition_variable stopChanged_;
  bool stopping_ = false;                       // under stopMutex_
  std::map<std::string, std::string> present_;  // lowered path -> path as ARRIVAL gave it
};

// What every program that reaches the same emulator calls it, for the receiver lock: a socket may
// be named by different paths (the canonical one is taken), localhost is 127.0.0.1 (tried first).
std::string emulatorLockKey(const emu::EmulatorAddress& address) {
  if (address.tcp) {
    emu::TcpEndpoint endpoint = *address.tcp;
    if (endpoint.host == emu::LoopbackHost::localhost) endpoint.host = emu::LoopbackHost::ipv4;
    return emu::addressText(emu::EmulatorAddress::tcpEndpoint(endpoint));
  }
  std::error_code error;
  std::string canonical = std::filesystem::weakly_canonical(address.unixPath, error).string();
  return error || canonical.empty() ? address.unixPath : canonical;
}

// The receiver an interface belongs to: the "N" its path ends with ("#N"), lowered.
std::string receiverOf(const std::string& interfacePath) {
  const std::size_t mark = interfacePath.rfind('#');
  return lowerAscii(mark == std::string::npos ? interfacePath : interfacePath.substr(mark + 1));
}

class EmulatedBackend final : public Backend {
 public:
  explicit EmulatedBackend(std::string value) : value_(std::move(value)), lengths_(std::make_shared<LengthBook>()) {
    emu::AddressParse<emu::EmulatorAddress> parsed = emu::parseEmulatorAddress(value_);
    if (!parsed.value) {
      addressProblem_ = "ORBITRACK_EMULATOR names " + value_ + ", " + parsed.problem + ". " + kTcpAdvice;
    } else if (!parsed.value->tcp && !emu::kUnixSocketsReachable) {
      addressProblem_ = "ORBITRACK_EMULATOR names " + value_ + ", a Unix socket, which programs on this system " +
                        "cannot reach. " + kTcpAdvice;
    } else {
      address_ = std::move(parsed.value);
      lockKey_ = emulatorLockKey(*address_);
    }
  }

  bool init() override { return true; }

  std::vector<DeviceInfo> enumerate() override {
    std::vector<DeviceInfo> list;
    return enumerateInto(list) ? list : std::vector<DeviceInfo>();
  }

  // The emulator states each interface's lengths itself: the report ID has nothing to choose.
  OpenResult openInterface(const std::string& path, std::uint8_t /*reportId*/) override {
    auto lengths = lengths_->find(path);
    if (!lengths) {
      // Not seen yet (opened without an enumeration first): learn its lengths now.
      std::vector<DeviceInfo> ignored;
      if (!enumerateInto(ignored)) return OpenResult::failed(OpenFailure::other);  // no emulator to ask
      lengths = lengths_->find(path);
      if (!lengths) return OpenResult::failed(OpenFailure::notPresent);
    }
    WakeUp wake;
    emu::Socket socket = connectToEmulator(address_, kHandshakeTimeoutMs);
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
    return std::make_unique<EmulatedNoticeSource>(address_, lengths_);
  }

  // This back end is chosen by ORBITRACK_EMULATOR, so that is what the advice names.
  std::optional<BackendProblem> unavailable() override {
    if (!address_) return BackendProblem{EINVAL, addressProblem_};
    const int code = emu::listenerProblem(*address_);
    if (code == 0) return std::nullopt;
    const std::string start =
        address_->tcp ? "--listen " + emu::endpointText(*address_->tcp) : "--socket " + address_->unixPath;
    return BackendProblem{code, "ORBITRACK_EMULATOR names " + value_ +
                                    ", where no emulated receiver listens: " + emu::connectProblemText(code) +
                                    ". Start orbitrack-receiver-emu " + start + ", or unset ORBITRACK_EMULATOR."};
  }

  ReceiverLockResult lockReceiver(const std::string& interfacePath) override {
    if (!address_) return ReceiverLockResult::failed({OpenFailure::notPresent, EINVAL});
    return lockEmulatedReceiver(lockKey_, receiverOf(interfacePath));
  }

 private:
  // What to set instead, for a value that cannot be used.
  static constexpr const char* kTcpAdvice =
      "Start orbitrack-receiver-emu --listen 127.0.0.1:0 and set ORBITRACK_EMULATOR to the tcp:127.0.0.1:PORT it "
      "prints, or unset ORBITRACK_EMULATOR.";

  // One WATCH connection read up to SYNCED; false when it did not get there.
  bool enumerateInto(std::vector<DeviceInfo>& list) {
    emu::Socket socket = connectToEmulator(address_, kHandshakeTimeoutMs);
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

  const std::string value_;                      // ORBITRACK_EMULATOR as given
  std::optional<emu::EmulatorAddress> address_;  // none when the value cannot be used
  std::string addressProblem_;                   // why, when so
  std::string lockKey_;
  const std::shared_ptr<LengthBook> lengths_;
};

}  // namespace

std::unique_ptr<Backend> createEmulatedBackend(const std::string& emulatorAddress) {
  return std::make_unique<EmulatedBackend>(emulatorAddress);
}

}  // namespace orbitrack::hid
