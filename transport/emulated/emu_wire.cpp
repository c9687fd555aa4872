/*
 * Converts frames to and from their length-prefixed bytes and moves them over sockets whose sends
 * and receives may transfer only part of what was asked. On the way out, encodeFrame builds the
 * body and puts its length in front, and sendAllWithin repeats partial sends. On the way in, the
 * prefix is checked first, then decodeFrame parses the complete body and rejects leftovers.
 * receiveFrame takes exactly one frame's bytes, while FrameReader reads ahead and keeps the
 * surplus in its own buffer. Once a FrameReader has read from a socket, later reads must go
 * through that same reader, or the buffered bytes are missed.
 */
#include "transport/emulated/emu_wire.h"

#include <cstring>
#include <memory>

#include "core/byte_order.h"

namespace orbitrack::emu {

namespace {

// Grows by resize and copy rather than insert: GCC 12 at -O2 reports a false -Warray-bounds for
// inserting into a vector of a known small size.
void appendBytes(std::vector<std::uint8_t>& out, const std::uint8_t* data, std::size_t n) {
  // An empty source may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (n == 0) return;
  const std::size_t at = out.size();
  // The resize may reallocate, so data must not point into out itself.
  out.resize(at + n);
  std::memcpy(out.data() + at, data, n);
}

void putU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  const std::size_t at = out.size();
  out.resize(at + 2);
  le::store16(out.data() + at, v);
}

bool putStr(std::vector<std::uint8_t>& out, const std::string& s) {
  // Checked before anything is appended, because the cast to 16 bits below would silently wrap a
  // longer size.
  if (s.size() > kMaxStringBytes) return false;
  putU16(out, static_cast<std::uint16_t>(s.size()));
  appendBytes(out, reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  return true;
}

// Reads fields front to back; any read past the end marks the frame malformed.
class FieldCursor {
 public:
  // Every read keeps pos_ <= length_, so the unsigned length_ - pos_ in the checks cannot wrap.
  FieldCursor(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

  bool u8(std::uint8_t& v) {
    if (length_ - pos_ < 1) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (length_ - pos_ < 2) return false;
    v = le::load16(data_ + pos_);
    pos_ += 2;
    return true;
  }
  bool str(std::string& v) {
    std::uint16_t n = 0;
    // A failure here can leave the cursor past the count but before the text; decodeFrame then
    // gives up the whole frame, so nothing reads on from there.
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

// decodeFrame relies on this check before its own switch, which has no default: a kind added to
// the enum must be listed here as well as in both codec switches.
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
    case FrameKind::input: return true;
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

// The size is not checked here; encodeFrame refuses a report above 65535 bytes, since the kind
// byte counts towards the 65536 limit.
Frame Frame::report(FrameKind kind, std::vector<std::uint8_t> bytes) {
  Frame f;
  f.kind = kind;
  f.bytes = std::move(bytes);
  return f;
}

// The body is built apart and out is written only after the last check, which is what leaves out
// untouched on failure. OPEN with the path "ab" gives a body of 5 bytes (kind, count 2 0, two
// letters), so out becomes 5 0 0 0 followed by those 5, 9 bytes in all.
bool encodeFrame(const Frame& frame, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> body;
  body.push_back(static_cast<std::uint8_t>(frame.kind));
  switch (frame.kind) {
    case FrameKind::watch:
    case FrameKind::synced:
    case FrameKind::opened: break;
    case FrameKind::refused:
      // The reason is optional on the wire; "unspecified" is sent as no field at all.
      if (frame.refusedReason != RefusedReason::unspecified)
        body.push_back(static_cast<std::uint8_t>(frame.refusedReason));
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
      // Without a product the field is still sent, as a zero count, so the fields after it keep
      // their order; any text left in r.product is dropped.
      if (!putStr(body, r.hasProduct ? r.product : std::string())) return false;
      putU16(body, r.inputLength);
      putU16(body, r.outputLength);
      break;
    }
    case FrameKind::output:
    case FrameKind::input: appendBytes(body, frame.bytes.data(), frame.bytes.size()); break;
    default: return false;
  }
  // Catches what putStr lets through: a path of 65535 bytes passes there, but an OPEN body would
  // then be 1 + 2 + 65535 = 65538 bytes.
  if (body.size() > kMaxFrameLength) return false;
  const auto n = static_cast<std::uint32_t>(body.size());
  // Replaces whatever out held; the four zeros are the room that store32 fills with the length.
  out.assign(4, 0);
  out.reserve(4 + body.size());
  le::store32(out.data(), n);
  appendBytes(out, body.data(), body.size());
  return true;
}

// Parses into a local frame and moves it to out at the very end, so a malformed frame leaves the
// caller's out as it was.
bool decodeFrame(const std::uint8_t* data, std::size_t length, Frame& out) {
  if (length < 1 || length > kMaxFrameLength || !isKnownKind(data[0])) return false;
  Frame f;
  f.kind = static_cast<FrameKind>(data[0]);
  FieldCursor c(data + 1, length - 1);
  switch (f.kind) {
    case FrameKind::watch:
    case FrameKind::synced:
    case FrameKind::opened: break;
    case FrameKind::refused: {
      std::uint8_t reason = 0;
      // An absent reason leaves the 0 set above, which reads as unspecified; a second byte after
      // the reason fails the atEnd check below.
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
      if (!c.str(f.path) || !c.u16(r.vendorId) || !c.u16(r.productId) || !c.u16(r.usagePage) || !c.u8(hasProduct) ||
          !c.str(r.product) || !c.u16(r.inputLength) || !c.u16(r.outputLength)) {
        return false;
      }
      // The presence byte is 0 or 1, and an absent product comes as an empty string, as
      // encodeFrame writes them: a record reads one way only, never as a product with "none".
      if (hasProduct > 1 || (hasProduct == 0 && !r.product.empty())) return false;
      r.hasProduct = hasProduct != 0;
      break;
    }
    case FrameKind::output:
    case FrameKind::input: c.rest(f.bytes); break;
  }
  // Bytes after the kind's last field do not fit its layout.
  if (!c.atEnd()) return false;
  out = std::move(f);
  return true;
}

// ---- Sockets

Socket connectUnix(const std::string& socketPath, int timeoutMs) {
  return connectTo(EmulatorAddress::unixSocket(socketPath), timeoutMs);
}

std::size_t sendAllWithin(SocketHandle socket, const std::uint8_t* data, std::size_t length, int timeoutMs,
                          int* error) {
  // Set once for the whole transfer, so the waits between partial sends share one time limit
  // instead of each starting afresh.
  const Deadline deadline(timeoutMs);
  std::size_t sent = 0;
  int code = 0;
  while (sent < length) {
    std::size_t n = 0;
    const IoStatus status = sendSome(socket, data + sent, length - sent, n);
    if (status == IoStatus::done) {
      sent += n;
      continue;
    }
    if (status != IoStatus::wouldBlock) {
      // The code is fetched straight after the failed send, before another socket call can replace
      // it.
      code = lastSocketError();
      break;
    }
    const WaitStatus waited = waitWritable(socket, deadline.remainingMs());
    if (waited == WaitStatus::ready) continue;
    code = waited == WaitStatus::timeout ? timedOutError() : lastSocketError();
    break;
  }
  if (error != nullptr) *error = sent == length ? 0 : code;
  return sent;
}

bool sendAll(SocketHandle socket, const std::uint8_t* data, std::size_t length) {
  return sendAllWithin(socket, data, length, -1) == length;
}

// False can also mean that part of the frame went out. The peer would then take the next frame's
// bytes as the rest of this one, so the connection cannot carry further frames.
bool sendFrame(SocketHandle socket, const Frame& frame, int timeoutMs) {
  std::vector<std::uint8_t> bytes;
  return encodeFrame(frame, bytes) && sendAllWithin(socket, bytes.data(), bytes.size(), timeoutMs) == bytes.size();
}

namespace {

// Reads exactly length bytes; closed when the peer ended the stream first.
ReceiveStatus readExact(SocketHandle socket, std::uint8_t* data, std::size_t length) {
  std::size_t got = 0;
  while (got < length) {
    std::size_t n = 0;
    switch (receiveSome(socket, data + got, length - got, n)) {
      case IoStatus::done: got += n; break;
      case IoStatus::closed: return ReceiveStatus::closed;
      case IoStatus::failed: return ReceiveStatus::failed;
      case IoStatus::wouldBlock:
        // Waits with no time limit and no wake-up, so receiveFrame can block for as long as a
        // silent peer keeps the connection open.
        if (waitReadable(socket, kNoWake, -1) == WaitStatus::failed) return ReceiveStatus::failed;
        break;
    }
  }
  return ReceiveStatus::frame;
}

std::uint32_t lengthPrefix(const std::uint8_t* p) { return le::load32(p); }

}  // namespace

ReceiveStatus receiveFrame(SocketHandle socket, Frame& out) {
  std::uint8_t prefix[4];
  ReceiveStatus s = readExact(socket, prefix, sizeof prefix);
  if (s != ReceiveStatus::frame) return s;
  const std::uint32_t n = lengthPrefix(prefix);
  // Checked before the allocation, so a peer's prefix can make this reserve at most 65536 bytes.
  if (!frameLengthValid(n)) return ReceiveStatus::malformed;
  std::vector<std::uint8_t> body(n);
  s = readExact(socket, body.data(), body.size());
  if (s != ReceiveStatus::frame) return s;
  return decodeFrame(body.data(), body.size(), out) ? ReceiveStatus::frame : ReceiveStatus::malformed;
}

// ---- FrameReader

FrameReader::Extract FrameReader::extract(Frame& out) {
  const std::size_t held = buffer_.size() - start_;
  if (held < 4) return Extract::needMore;
  const std::uint8_t* at = buffer_.data() + start_;
  const std::uint32_t n = lengthPrefix(at);
  // A bad length is known before the body arrives; no need to wait for it.
  if (!frameLengthValid(n)) return Extract::malformed;
  // held is at least 4 here, so the subtraction cannot wrap. With a prefix of 5 and 7 bytes held,
  // 3 < 5 asks for more; with 9 held the frame is complete.
  if (held - 4 < n) return Extract::needMore;
  const bool ok = decodeFrame(at + 4, n, out);
  // Only the offset moves; next() removes the used bytes at its next receive. A frame of 9 bytes
  // takes start_ from 0 to 9, where a second frame from the same receive begins.
  start_ += 4 + n;
  return ok ? Extract::frame : Extract::malformed;
}

ReceiveStatus FrameReader::next(Frame& out, int timeoutMs, WakeUp::Native wake) {
  const Deadline deadline(timeoutMs);
  for (;;) {
    // Buffered frames are tried before any wait, so several that arrived together are handed out
    // one per call, ahead of a wake-up or a timeout.
    switch (extract(out)) {
      case Extract::frame: return ReceiveStatus::frame;
      case Extract::malformed: return ReceiveStatus::malformed;
      case Extract::needMore: break;
    }
    switch (waitReadable(socket_, wake, deadline.remainingMs())) {
      // A partial frame stays in buffer_ after woken or timeout, and a later call carries on from
      // it.
      case WaitStatus::woken: return ReceiveStatus::woken;
      case WaitStatus::timeout: return ReceiveStatus::timeout;
      case WaitStatus::failed: return ReceiveStatus::failed;
      case WaitStatus::ready: break;
    }
    // Left uninitialised: only the bytes a receive wrote are read.
    if (!chunk_) chunk_.reset(new std::uint8_t[kChunk]);
    std::size_t n = 0;
    // One receive may bring several frames or only part of one: the largest, 4 + 65536 bytes, does
    // not fit the 65536-byte chunk.
    const IoStatus status = receiveSome(socket_, chunk_.get(), kChunk, n);
    // The frames taken so far leave the buffer before the new bytes join what is left of it, so
    // each byte is moved at most once more after it arrived.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
    appendBytes(buffer_, chunk_.get(), n);
    // No whole frame is lost here: a receive happens only after extract() found none, and one that
    // reports closed brings no bytes, so at most an unfinished frame is left.
    if (status == IoStatus::closed) return ReceiveStatus::closed;
    if (status == IoStatus::failed) return ReceiveStatus::failed;
  }
}

}  // namespace orbitrack::emu
