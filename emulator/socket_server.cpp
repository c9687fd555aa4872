#include "emulator/socket_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "core/ascii.h"
#include "transport/notice_source.h"
#include "transport/wake_up.h"

namespace orbitrack::emu {

namespace {

// The served back end's reason for a refusal, as the socket names it.
RefusedReason refusedReasonOf(OpenFailure cause) {
  switch (cause) {
    case OpenFailure::accessDenied: return RefusedReason::accessDenied;
    case OpenFailure::busy: return RefusedReason::busy;
    default: return RefusedReason::unspecified;
  }
}

std::uint16_t clampLength(int length) { return static_cast<std::uint16_t>(std::clamp(length, 0, 0xFFFF)); }

// Collects the back end's notices for a WATCH connection. The notice source may call it with the
// back end's own locks held, so it only queues and wakes the connection thread, which does the
// look-ups and the sending.
class QueuedNotices final : public NoticeSink {
 public:
  struct Notice {
    bool added;
    std::string path;
  };

  explicit QueuedNotices(WakeUp& wake) : wake_(wake) {}

  // Notice source thread.
  void onInterfaceAdded(std::string path) override { push({true, std::move(path)}); }
  void onInterfaceRemoved(std::string path) override { push({false, std::move(path)}); }

  // Connection thread.
  std::deque<Notice> take() {
    std::lock_guard<std::mutex> guard(mutex_);
    return std::exchange(queue_, {});
  }

 private:
  void push(Notice notice) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(notice));
    }
    wake_.signal();
  }

  WakeUp& wake_;
  std::mutex mutex_;
  std::deque<Notice> queue_;
};

}  // namespace

struct SocketServer::Connection {
  UniqueFd socket;  // closed when the Connection is destroyed, after its thread was joined
  WakeUp wake;      // server stop and, on a WATCH connection, queued notices
  std::thread thread;
  std::atomic<bool> finished{false};
};

SocketServer::SocketServer(hid::Backend& backend) : backend_(backend) {}

SocketServer::~SocketServer() { stop(); }

namespace {

// A listening Unix socket at the path; a socket file left behind by a server that died is
// replaced, one that still answers is not.
UniqueFd listenUnix(const std::string& socketPath) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
  struct stat st {};
  if (::lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    if (connectUnix(socketPath).valid()) return {};
    ::unlink(socketPath.c_str());
  }
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return {};
  }
  if (::listen(listener.get(), SOMAXCONN) != 0) {
    ::unlink(socketPath.c_str());
    return {};
  }
  return listener;
}

}  // namespace

bool SocketServer::start(const EmulatorAddress& address) {
  std::lock_guard<std::mutex> guard(lifecycleMutex_);
  if (listener_.valid()) return false;

  EmulatorAddress bound = address;
  UniqueFd listener = bound.tcp ? UniqueFd(listenLoopback(*bound.tcp).release()) : listenUnix(bound.unixPath);
  WakeUp wake;
  if (!listener.valid() || !wake.valid()) {
    if (listener.valid() && !bound.tcp) ::unlink(bound.unixPath.c_str());
    return false;
  }
  address_ = std::move(bound);
  listener_ = std::move(listener);
  acceptWake_ = std::move(wake);
  stopping_ = false;
  acceptThread_ = std::thread(&SocketServer::acceptLoop, this);
  return true;
}

std::string SocketServer::address() const {
  std::lock_guard<std::mutex> guard(lifecycleMutex_);
  return listener_.valid() ? addressText(address_) : std::string();
}

void SocketServer::stop() {
  std::lock_guard<std::mutex> guard(lifecycleMutex_);
  if (!listener_.valid()) return;

  // Order: flag, wake, join: first the accept thread, so that no connection is added meanwhile.
  stopping_ = true;
  acceptWake_.signal();
  if (acceptThread_.joinable()) acceptThread_.join();
  listener_.reset();
  if (!address_.tcp) ::unlink(address_.unixPath.c_str());

  std::list<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& c : connections_) {
      c->wake.signal();
      // Also ends a send that waits for a client that does not read.
      ::shutdown(c->socket.get(), SHUT_RDWR);
    }
    connections.swap(connections_);
  }
  for (const auto& c : connections) {
    if (c->thread.joinable()) c->thread.join();
  }
  connections.clear();
  acceptWake_ = WakeUp();
}

std::size_t SocketServer::activeConnections() const {
  std::lock_guard<std::mutex> lock(connectionsMutex_);
  return static_cast<std::size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](const auto& c) { return !c->finished.load(); }));
}

void SocketServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {acceptWake_.native(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (stopping_.load() || (fds[1].revents & POLLIN)) return;
    if (r <= 0 || !(fds[0].revents & POLLIN)) continue;

    UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    const int acceptError = errno;
    reapFinished();
    if (!socket.valid()) {
      // Out of descriptors or memory: the listener stays readable, so pause (still stoppable)
      // instead of spinning.
      if (acceptError == EMFILE || acceptError == ENFILE || acceptError == ENOBUFS || acceptError == ENOMEM) {
        pollfd wake{acceptWake_.native(), POLLIN, 0};
        ::poll(&wake, 1, 100);
      }
      continue;
    }
    // Every report is a small frame of its own, due at once.
    if (address_.tcp) sendWithoutDelay(socket.get());
    auto conn = std::make_unique<Connection>();
    conn->socket = std::move(socket);
    conn->wake = WakeUp();
    if (!conn->wake.valid()) continue;  // dropping it closes the client's connection

    std::lock_guard<std::mutex> lock(connectionsMutex_);
    Connection* raw = conn.get();
    connections_.push_back(std::move(conn));
    raw->thread = std::thread([this, raw] {
      serve(*raw);
      raw->finished = true;
    });
  }
}

void SocketServer::reapFinished() {
  std::list<std::unique_ptr<Connection>> done;
  {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& c : done) {
    if (c->thread.joinable()) c->thread.join();
  }
}

void SocketServer::serve(Connection& conn) {
  FrameReader reader(conn.socket.get());
  Frame first;
  // The first frame names the connection's purpose; anything else ends it.
  if (reader.next(first, -1, conn.wake.native()) == ReceiveStatus::frame) {
    if (first.kind == FrameKind::watch) {
      serveWatch(conn, reader);
    } else if (first.kind == FrameKind::open) {
      serveOpen(conn, reader, first.path);
    }
  }
  // The client sees the end at once; the descriptor itself is closed when the connection is reaped.
  ::shutdown(conn.socket.get(), SHUT_RDWR);
}

std::pair<std::uint16_t, std::uint16_t> SocketServer::lengthsOf(const std::string& path) {
  if (auto* source = dynamic_cast<ReportLengthSource*>(&backend_)) {
    std::uint16_t in = 0;
    std::uint16_t out = 0;
    if (source->reportLengths(path, in, out)) return {in, out};
  }
  {
    std::lock_guard<std::mutex> lock(lengthsMutex_);
    if (auto it = lengthCache_.find(path); it != lengthCache_.end()) return it->second;
  }
  // The generic way: the device knows its lengths once it is open.
  const std::unique_ptr<hid::Device> device = backend_.openPath(path).device;
  if (!device) return {0, 0};
  const std::pair<std::uint16_t, std::uint16_t> lengths{clampLength(device->inputReportLength()),
                                                        clampLength(device->outputReportLength())};
  std::lock_guard<std::mutex> lock(lengthsMutex_);
  lengthCache_[path] = lengths;
  return lengths;
}

namespace {

Frame arrivalFrame(const hid::DeviceInfo& info, std::pair<std::uint16_t, std::uint16_t> lengths) {
  InterfaceRecord r;
  r.vendorId = info.vendorId;
  r.productId = info.productId;
  r.usagePage = info.usagePage;
  r.hasProduct = info.hasProduct;
  r.product = info.hasProduct ? info.product : std::string();
  r.inputLength = lengths.first;
  r.outputLength = lengths.second;
  return Frame::arrival(info.path, std::move(r));
}

}  // namespace

bool SocketServer::sendArrival(int socket, const std::string& path) {
  // The notice's path may differ in case from the enumerated one; ARRIVAL carries the latter.
  const std::vector<hid::DeviceInfo> present = backend_.enumerate();
  auto match = std::find_if(present.begin(), present.end(), [&](const auto& i) { return i.path == path; });
  if (match == present.end()) {
    const std::string lowered = lowerAscii(path);
    match = std::find_if(present.begin(), present.end(), [&](const auto& i) { return lowerAscii(i.path) == lowered; });
  }
  if (match == present.end()) return true;  // already gone again; its removal follows
  return sendFrame(socket, arrivalFrame(*match, lengthsOf(match->path)));
}

void SocketServer::serveWatch(Connection& conn, FrameReader& reader) {
  const int socket = conn.socket.get();
  // The notice source is started before the enumeration, so that a change in between is rarely
  // missed (a NoticeSource gives no sign when it is ready). A change caught by both is announced
  // twice, which a watcher takes in its stride.
  QueuedNotices notices(conn.wake);
  std::unique_ptr<NoticeSource> source = backend_.createNoticeSource();
  std::thread noticeThread;
  if (source) noticeThread = std::thread([&] { (void)source->run(notices); });

  bool ok = true;
  for (const hid::DeviceInfo& info : backend_.enumerate()) {
    if (!ok) break;
    ok = sendFrame(socket, arrivalFrame(info, lengthsOf(info.path)));
  }
  ok = ok && sendFrame(socket, Frame::simple(FrameKind::synced));

  while (ok) {
    for (QueuedNotices::Notice& n : notices.take()) {
      ok = ok && (n.added ? sendArrival(socket, n.path)
                          : sendFrame(socket, Frame::withPath(FrameKind::removal, std::move(n.path))));
    }
    if (!ok) break;
    Frame f;
    // A client only ever closes a WATCH connection; any frame from it ends the connection too.
    if (reader.next(f, -1, conn.wake.native()) != ReceiveStatus::woken) break;
    conn.wake.consume();
    if (stopping_.load()) break;
  }

  ::shutdown(socket, SHUT_RDWR);
  if (source) source->stop();
  if (noticeThread.joinable()) noticeThread.join();
}

namespace {

// OPEN, first step: opens the interface and answers OPENED, or REFUSED with the back end's reason.
// Null when the client is not to be served further.
std::unique_ptr<hid::Device> openForClient(hid::Backend& backend, int socket, const std::string& path) {
  hid::OpenResult opened = backend.openPath(path);
  if (!opened.device) {
    (void)sendFrame(socket, Frame::refused(refusedReasonOf(opened.error.cause)));
    return nullptr;
  }
  if (!sendFrame(socket, Frame::simple(FrameKind::opened))) return nullptr;
  return std::move(opened.device);
}

// The INPUT frame of a report read into buffer[1..n] by read(), which drops a report ID of 0, or
// into buffer[0..n) whole by readRaw(). read()'s report of exactly the input length kept a
// non-zero ID; any other gets its 0 back in buffer[0].
Frame inputFrame(std::vector<std::uint8_t>& buffer, int n, bool whole, int inputLength) {
  std::size_t start = 0;
  if (!whole) {
    if (n == inputLength) {
      start = 1;
    } else {
      buffer[0] = 0;
      ++n;
    }
  }
  return Frame::report(FrameKind::input,
                       std::vector<std::uint8_t>(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                                 buffer.begin() + static_cast<std::ptrdiff_t>(start + n)));
}

// Pump thread: the device's input reports as INPUT frames, until the device is unplugged, the
// socket fails or `ending` is set. Once OPENED is sent, only this thread writes to the socket.
void pumpInputReports(hid::Device& device, int socket, const std::atomic<bool>& ending) {
  auto* raw = dynamic_cast<RawReportDevice*>(&device);
  const int inputLength = device.inputReportLength();
  std::vector<std::uint8_t> buffer(kMaxReportBytes);
  while (!ending.load()) {
    // buffer[0] is kept free for the report ID that read() drops.
    const int n = raw != nullptr ? raw->readRaw(buffer.data(), buffer.size(), -1)
                                 : device.read(buffer.data() + 1, buffer.size() - 1, -1);
    if (ending.load()) break;
    if (n < 0) break;      // unplugged: the client's connection ends with it
    if (n == 0) continue;  // a wake-up
    if (!sendFrame(socket, inputFrame(buffer, n, raw != nullptr, inputLength))) break;
  }
  // Wakes the connection thread when the pump ends first.
  ::shutdown(socket, SHUT_RDWR);
}

}  // namespace

void SocketServer::forwardOutputReports(Connection& conn, FrameReader& reader, hid::Device& device) {
  for (;;) {
    Frame f;
    const ReceiveStatus status = reader.next(f, -1, conn.wake.native());
    if (status == ReceiveStatus::frame && f.kind == FrameKind::output) {
      // The client does not learn the outcome, except for a device that takes no reports.
      if (device.write(f.bytes.data(), f.bytes.size()) < 0 && device.lastWriteError() == ETIMEDOUT) {
        awaitEndWithoutReading(conn);
        return;
      }
      continue;
    }
    if (status == ReceiveStatus::woken) {
      conn.wake.consume();
      if (!stopping_.load()) continue;
    }
    return;  // client closed, stray or malformed frame, unplug, or the server stops
  }
}

void SocketServer::awaitEndWithoutReading(Connection& conn) {
  const int socket = conn.socket.get();
  short hangUp = 0;
#ifdef POLLRDHUP
  hangUp = POLLRDHUP;  // a TCP client's close; a Unix socket's shows as POLLHUP
#endif
  for (;;) {
    pollfd fds[2] = {{socket, hangUp, 0}, {conn.wake.native(), POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0 && errno != EINTR) return;
    if (fds[1].revents & POLLIN) {
      conn.wake.consume();
      if (stopping_.load()) return;
    }
    // POLLHUP also when the pump shut the socket down (the receiver was unplugged).
    if (fds[0].revents & (hangUp | POLLHUP | POLLERR | POLLNVAL)) return;
  }
}

void SocketServer::serveOpen(Connection& conn, FrameReader& reader, const std::string& path) {
  const int socket = conn.socket.get();
  std::unique_ptr<hid::Device> device = openForClient(backend_, socket, path);
  if (!device) return;

  std::atomic<bool> ending{false};
  std::thread pump([&] { pumpInputReports(*device, socket, ending); });
  forwardOutputReports(conn, reader, *device);

  // Stop flag, wake, join.
  ending = true;
  ::shutdown(socket, SHUT_RDWR);
  device->setEvent();
  pump.join();
  device.reset();
}

}  // namespace orbitrack::emu
