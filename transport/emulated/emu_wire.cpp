#include "transport/emulated/emu_wire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace orbitrack::emu {

namespace {

// Grows by resize and copy rather than insert: GCC 12 at -O2 reports a false -Warray-bounds for
// inserting into a vector of a known small size.
void appendBytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return;
  const std::size_t at = out.size();
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

using SteadyTime = std::chrono::steady_clock::time_point;

// Remaining milliseconds until the deadline for poll(); -1 when there is no limit.
int remainingMs(bool limited, SteadyTime deadline) {
  if (!limited) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

bool putStr(std::vector<std::uint8_t>& out, const std::string& s) {
  if (s.size() > kMaxStringBytes) return false;
  putU16(out, static_cast<std::uint16_t>(s.size()));
  appendBytes(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return true;
}

// Reads fields front to back; any read past the end marks the frame malformed.
class FieldCursor {
 public:
  FieldCursor(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

  bool u8(std::uint8_t& v) {
    if (length_ - pos_ < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (length_ - pos_ < 2) return false;
    v = static_cast<std::uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool str(std::string& v) {
    std::uint16_t n = 0;
    if (!u16(n) || length_ - pos_ < n) return false;
    v.assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }
  void rest(std::vector<std::uint8_t>& v) {
    v.assign(data_ + pos_, data_ + length_);
    pos_ = length_;
  }
  [[nodiscard]] bool atEnd() const { return pos_ == length_; }

 private:
  const std::uint8_t* data_;
  std::size_t length_;
  std::size_t pos_ = 0;
};

}  // namespace

bool isKnownKind(std::uint8_t kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::watch:
    case FrameKind::open:
    case FrameKind::arrival:
    case FrameKind::removal:
    case FrameKind::synced:
    case FrameKind::opened:
    case FrameKind::refused:
    case FrameKind::output:
    case FrameKind::input:
      return true;
  }
  return false;
}

Frame Frame::refused(RefusedReason reason) {
  Frame f = simple(FrameKind::refused);
  f.refusedReason = reason;
  return f;
}

Frame Frame::simple(FrameKind kind) {
  Frame f;
  f.kind = kind;
  return f;
}

Frame Frame::withPath(FrameKind kind, std::string path) {
  Frame f;
  f.kind = kind;
  f.path = std::move(path);
  return f;
}

Frame Frame::arrival(std::string path, InterfaceRecord record) {
  Frame f;
  f.kind = FrameKind::arrival;
  f.path = std::move(path);
  f.record = std::move(record);
  return f;
}

Frame Frame::report(FrameKind kind, std::vector<std::uint8_t> bytes) {
  Frame f;
  f.kind = kind;
  f.bytes = std::move(bytes);
  return f;
}

bool encodeFrame(const Frame& frame, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> body;
  body.push_back(static_cast<std::uint8_t>(frame.kind));
  switch (frame.kind) {
    case FrameKind::watch:
    case FrameKind::synced:
    case FrameKind::opened:
      break;
    case FrameKind::refused:
      // The reason is optional on the wire; "unspecified" is sent as no field at all.
      if (frame.refusedReason != RefusedReason::unspecified) body.push_back(static_cast<std::uint8_t>(frame.refusedReason));
      break;
    case FrameKind::open:
    case FrameKind::removal:
      if (!putStr(body, frame.path)) return false;
      break;
    case FrameKind::arrival: {
      const InterfaceRecord& r = frame.record;
      if (!putStr(body, frame.path)) return false;
      putU16(body, r.vendorId);
      putU16(body, r.productId);
      putU16(body, r.usagePage);
      body.push_back(r.hasProduct ? 1 : 0);
      if (!putStr(body, r.hasProduct ? r.product : std::string())) return false;
      putU16(body, r.inputLength);
      putU16(body, r.outputLength);
      break;
    }
    case FrameKind::output:
    case FrameKind::input:
      appendBytes(body, frame.bytes.data(), frame.bytes.size());
      break;
    default:
      return false;
  }
  if (body.size() > kMaxFrameLength) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.clear();
  out.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  appendBytes(out, body.data(), body.size());
  return true;
}

bool decodeFrame(const std::uint8_t* data, std::size_t length, Frame& out) {
  if (length < 1 || length > kMaxFrameLength || !isKnownKind(data[0])) return false;
  Frame f;
  f.kind = static_cast<FrameKind>(data[0]);
  FieldCursor c(data + 1, length - 1);
  switch (f.kind) {
    case FrameKind::watch:
    case FrameKind::synced:
    case FrameKind::opened:
      break;
    case FrameKind::refused: {
      std::uint8_t reason = 0;
      if (!c.atEnd() && !c.u8(reason)) return false;
      // Values this side does not know count as unspecified.
      f.refusedReason = reason == static_cast<std::uint8_t>(RefusedReason::accessDenied) ? RefusedReason::accessDenied
                        : reason == static_cast<std::uint8_t>(RefusedReason::busy)       ? RefusedReason::busy
                                                                                          : RefusedReason::unspecified;
      break;
    }
    case FrameKind::open:
    case FrameKind::removal:
      if (!c.str(f.path)) return false;
      break;
    case FrameKind::arrival: {
      InterfaceRecord& r = f.record;
      std::uint8_t hasProduct = 0;
      if (!c.str(f.path) || !c.u16(r.vendorId) || !c.u16(r.productId) || !c.u16(r.usagePage) ||
          !c.u8(hasProduct) || !c.str(r.product) || !c.u16(r.inputLength) || !c.u16(r.outputLength)) {
        return false;
      }
      // The presence byte is 0 or 1, and an absent product comes as an empty string, as
      // encodeFrame writes them: a record reads one way only, never as a product with "none".
      if (hasProduct > 1 || (hasProduct == 0 && !r.product.empty())) return false;
      r.hasProduct = hasProduct != 0;
      break;
    }
    case FrameKind::output:
    case FrameKind::input:
      c.rest(f.bytes);
      break;
  }
  // Bytes after the kind's last field do not fit its layout.
  if (!c.atEnd()) return false;
  out = std::move(f);
  return true;
}

// ---- Sockets

UniqueFd connectUnix(const std::string& socketPath, int timeoutMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return {};
  std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());

  const bool limited = timeoutMs >= 0;
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (limited ? SOCK_NONBLOCK : 0), 0));
  if (!fd.valid()) return {};
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EAGAIN && limited) {
      // A Unix listener with a full backlog: no readiness to wait for, so try again shortly.
      if (remainingMs(true, deadline) == 0) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (errno != EINTR && errno != EINPROGRESS) return {};
    // An interrupted connect goes on by itself; wait for its outcome.
    pollfd p{fd.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, remainingMs(limited, deadline));
    } while (r < 0 && errno == EINTR);
    int error = 0;
    socklen_t len = sizeof error;
    if (r != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return {};
    break;
  }
  // The rest of the protocol code expects a blocking socket and sets its own limits.
  if (limited) {
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return {};
  }
  return fd;
}

std::size_t sendAllWithin(int fd, const std::uint8_t* data, std::size_t length, int timeoutMs) {
  const bool limited = timeoutMs >= 0;
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  std::size_t sent = 0;
  while (sent < length) {
    const int flags = MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0);
    const ssize_t n = ::send(fd, data + sent, length - sent, flags);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, remainingMs(limited, deadline));
      if (r < 0 && errno != EINTR) break;
      if (r == 0) break;  // time is up
      continue;
    }
    break;
  }
  return sent;
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t length) {
  return sendAllWithin(fd, data, length, -1) == length;
}

bool sendFrame(int fd, const Frame& frame, int timeoutMs) {
  std::vector<std::uint8_t> bytes;
  return encodeFrame(frame, bytes) && sendAllWithin(fd, bytes.data(), bytes.size(), timeoutMs) == bytes.size();
}

namespace {

// Reads exactly length bytes; closed when the peer ended the stream first.
ReceiveStatus readExact(int fd, std::uint8_t* data, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    const ssize_t n = ::recv(fd, data + got, length - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0) {
      return ReceiveStatus::closed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return ReceiveStatus::failed;
    } else if (errno == ECONNRESET) {
      return ReceiveStatus::closed;
    } else if (errno != EINTR) {
      return ReceiveStatus::failed;
    }
  }
  return ReceiveStatus::frame;
}

std::uint32_t lengthPrefix(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace

ReceiveStatus receiveFrame(int fd, Frame& out) {
  std::uint8_t prefix[4];
  ReceiveStatus s = readExact(fd, prefix, sizeof prefix);
  if (s != ReceiveStatus::frame) return s;
  const std::uint32_t n = lengthPrefix(prefix);
  if (!frameLengthValid(n)) return ReceiveStatus::malformed;
  std::vector<std::uint8_t> body(n);
  s = readExact(fd, body.data(), body.size());
  if (s != ReceiveStatus::frame) return s;
  return decodeFrame(body.data(), body.size(), out) ? ReceiveStatus::frame : ReceiveStatus::malformed;
}

// ---- FrameReader

FrameReader::Extract FrameReader::extract(Frame& out) {
  if (buffer_.size() < 4) return Extract::needMore;
  const std::uint32_t n = lengthPrefix(buffer_.data());
  // A bad length is known before the body arrives; no need to wait for it.
  if (!frameLengthValid(n)) return Extract::malformed;
  if (buffer_.size() - 4 < n) return Extract::needMore;
  const bool ok = decodeFrame(buffer_.data() + 4, n, out);
  buffer_.erase(buffer_.begin(), buffer_.begin() + 4 + n);
  return ok ? Extract::frame : Extract::malformed;
}

ReceiveStatus FrameReader::next(Frame& out, int timeoutMs, int wakeFd) {
  const bool limited = timeoutMs >= 0;
  const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limited ? timeoutMs : 0);
  constexpr std::size_t kChunk = 64 * 1024;
  for (;;) {
    switch (extract(out)) {
      case Extract::frame:
        return ReceiveStatus::frame;
      case Extract::malformed:
        return ReceiveStatus::malformed;
      case Extract::needMore:
        break;
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int r = ::poll(fds, wakeFd >= 0 ? 2 : 1, remainingMs(limited, deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return ReceiveStatus::failed;
    }
    if (wakeFd >= 0 && (fds[1].revents & POLLIN)) return ReceiveStatus::woken;
    if (r == 0) return ReceiveStatus::timeout;
    if (fds[0].revents & POLLNVAL) return ReceiveStatus::failed;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

    const std::size_t old = buffer_.size();
    buffer_.resize(old + kChunk);
    const ssize_t n = ::recv(fd_, buffer_.data() + old, kChunk, MSG_DONTWAIT);
    buffer_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n == 0) return ReceiveStatus::closed;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno == ECONNRESET ? ReceiveStatus::closed : ReceiveStatus::failed;
    }
  }
}

}  // namespace orbitrack::emu
