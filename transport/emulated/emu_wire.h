#pragma once
// Frames of the emulated receiver link, shared by the emulated back end (the tool's side) and the
// emulator's socket server.
//
// A frame is N (unsigned 32-bit little-endian, 1..65536), then N bytes: the kind byte and the
// kind's fields. Field types: u8, u16 little-endian, str (u16 byte count, then UTF-8 without NUL),
// bytes (the rest of the frame). A frame with a bad N, a field that runs past the frame, bytes left
// over after the kind's last field, an unknown kind, or an ARRIVAL whose product presence byte is
// not 0 or 1 (or that is 0 with a product) is malformed: the receiving side closes that connection.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "transport/emulated/emu_socket.h"

namespace orbitrack::emu {

// Largest N, and therefore the most bytes an INPUT or OUTPUT report can carry (N minus the kind).
inline constexpr std::uint32_t kMaxFrameLength = 65536;
inline constexpr std::size_t kMaxReportBytes = kMaxFrameLength - 1;
inline constexpr std::size_t kMaxStringBytes = 0xFFFF;

enum class FrameKind : std::uint8_t {
  watch = 0x01,    // client: enumeration and hotplug (no fields)
  open = 0x02,     // client: path
  arrival = 0x10,  // emulator: path and InterfaceRecord
  removal = 0x11,  // emulator: path as a removal notice gives it
  synced = 0x12,   // emulator: every present interface has been sent (no fields)
  opened = 0x13,   // emulator: no fields
  refused = 0x14,  // emulator: an optional reason (u8); the emulator then closes
  output = 0x20,   // client: one output report, report ID first
  input = 0x21,    // emulator: one input report, report ID first
};

[[nodiscard]] bool isKnownKind(std::uint8_t kind);

// REFUSED's optional reason; a missing field and unknown values read as unspecified.
enum class RefusedReason : std::uint8_t {
  unspecified = 0,
  accessDenied = 1,  // the interface is there, but this user may not open it
  busy = 2,
};

// The ARRIVAL fields after the path.
struct InterfaceRecord {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t usagePage = 0;
  bool hasProduct = false;
  std::string product;
  std::uint16_t inputLength = 0;   // report-ID byte included
  std::uint16_t outputLength = 0;  // report-ID byte included

  friend bool operator==(const InterfaceRecord&, const InterfaceRecord&) = default;
};

// One decoded frame; only the members of its kind are meaningful.
struct Frame {
  FrameKind kind = FrameKind::synced;
  std::string path;                                          // OPEN, ARRIVAL, REMOVAL
  InterfaceRecord record;                                    // ARRIVAL
  std::vector<std::uint8_t> bytes;                           // OUTPUT, INPUT
  RefusedReason refusedReason = RefusedReason::unspecified;  // REFUSED

  static Frame simple(FrameKind kind);
  static Frame withPath(FrameKind kind, std::string path);
  static Frame arrival(std::string path, InterfaceRecord record);
  static Frame report(FrameKind kind, std::vector<std::uint8_t> bytes);
  static Frame refused(RefusedReason reason);
};

// The whole frame, length prefix included. False (out untouched) when a string is longer than
// 65535 bytes or the frame would exceed the largest N.
[[nodiscard]] bool encodeFrame(const Frame& frame, std::vector<std::uint8_t>& out);

// Decodes the N bytes that follow the length prefix (kind byte first). False when malformed.
[[nodiscard]] bool decodeFrame(const std::uint8_t* data, std::size_t length, Frame& out);

// Whether a length prefix value is allowed.
[[nodiscard]] constexpr bool frameLengthValid(std::uint32_t n) { return n >= 1 && n <= kMaxFrameLength; }

// ---- Socket functions, on both systems (emu_socket.h). All continue after partial transfers;
// a closed peer gives an error, never a signal.

// A connected stream socket to a Unix socket path (POSIX only); invalid when it cannot be reached.
// With timeoutMs >= 0 it gives up after that long (a listener whose backlog is full, an emulator
// that accepts nothing) instead of waiting without a limit.
[[nodiscard]] Socket connectUnix(const std::string& socketPath, int timeoutMs = -1);

// Blocks until all of data has been sent. False when the connection failed.
[[nodiscard]] bool sendAll(SocketHandle socket, const std::uint8_t* data, std::size_t length);
// As sendAll, but gives up after timeoutMs (-1: no limit); returns the number of bytes sent. When
// that is not all of them, *error (when given) gets why: timedOutError() when time ran out (a peer
// that does not read), else the socket's code.
[[nodiscard]] std::size_t sendAllWithin(SocketHandle socket, const std::uint8_t* data, std::size_t length,
                                        int timeoutMs, int* error = nullptr);
// Encodes and sends one frame; false when it cannot be encoded or sent.
[[nodiscard]] bool sendFrame(SocketHandle socket, const Frame& frame, int timeoutMs = -1);

enum class ReceiveStatus {
  frame,      // one whole frame was decoded
  woken,      // the wake-up was signalled (POSIX: not consumed; Windows: the wait consumed it)
  timeout,    // nothing whole arrived in time
  closed,     // the peer closed the connection (also in the middle of a frame)
  malformed,  // the peer sent a malformed frame
  failed,     // a socket error
};

// Blocking read of exactly one frame; reads nothing past it.
[[nodiscard]] ReceiveStatus receiveFrame(SocketHandle socket, Frame& out);

// Assembles frames from a socket in the order they arrive and waits on the socket and an optional
// wake-up at once, so a waiting reader can always be woken, even in the middle of a frame.
// One thread reads through a FrameReader at a time.
class FrameReader {
 public:
  explicit FrameReader(SocketHandle socket) : socket_(socket) {}

  // Returns a frame already buffered at once; otherwise waits up to timeoutMs (-1: no limit, 0:
  // only what has arrived) for one. Returns woken when wake (kNoWake for none) is signalled.
  [[nodiscard]] ReceiveStatus next(Frame& out, int timeoutMs, WakeUp::Native wake = kNoWake);

 private:
  enum class Extract { frame, needMore, malformed };
  Extract extract(Frame& out);

  // Each receive lands in the scratch chunk (made at the first) and only what arrived joins the
  // buffer; bytes before start_ belong to frames already given out.
  static constexpr std::size_t kChunk = 64 * 1024;
  SocketHandle socket_;
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::vector<std::uint8_t> buffer_;
  std::size_t start_ = 0;
};

}  // namespace orbitrack::emu
