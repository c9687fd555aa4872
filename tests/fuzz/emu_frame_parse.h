#pragma once
// The emulated receiver link's stream cut into frames in memory, front to back, with decodeFrame:
// every frame checked to encode again to its bytes (what emu_frame checks), or the frames that
// emu_frame_socket expects the socket readers to give.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "transport/emulated/emu_wire.h"

namespace orbitrack::fuzz {

using emu::Frame;
using emu::FrameKind;

enum class Ending { clean, insideFrame, malformed };

struct Parsed {
  std::vector<Frame> frames;
  std::vector<std::size_t> ends;  // offset just past each frame
  Ending ending = Ending::clean;
  std::size_t malformedAt = 0;  // bytes needed to tell a malformed frame
};

inline bool sameFrame(const Frame& a, const Frame& b) {
  return a.kind == b.kind && a.path == b.path && a.record == b.record && a.bytes == b.bytes &&
         a.refusedReason == b.refusedReason;
}

inline std::uint32_t prefixAt(std::span<const std::uint8_t> s, std::size_t at) {
  return static_cast<std::uint32_t>(s[at]) | static_cast<std::uint32_t>(s[at + 1]) << 8 |
         static_cast<std::uint32_t>(s[at + 2]) << 16 | static_cast<std::uint32_t>(s[at + 3]) << 24;
}

// again: scratch for the encoding, kept by the caller so that its buffer serves every frame.
inline void checkReencoding(std::span<const std::uint8_t> wire, const Frame& frame, std::vector<std::uint8_t>& again) {
  require(encodeFrame(frame, again), "a decoded frame does not encode");
  if (std::equal(again.begin(), again.end(), wire.begin(), wire.end())) return;
  // Only a REFUSED with a reason byte this side reads as unspecified may come out otherwise.
  const std::span<const std::uint8_t> body = wire.subspan(4);
  const bool unknownReason = frame.kind == FrameKind::refused && body.size() == 2 && body[1] != 1 && body[1] != 2;
  require(unknownReason, "a decoded frame encodes to other bytes");
  Frame back;
  require(decodeFrame(again.data() + 4, again.size() - 4, back) && sameFrame(back, frame),
          "a re-encoded frame decodes to another frame");
}

// Cuts the stream front to back, handing each frame that decodes to each(frame, wire, end), wire
// its bytes with the length prefix and end the offset just past it. Stops at the first bad length
// or malformed body; malformedAt is then the bytes needed to tell it.
template <typename Each>
Ending cutFrames(std::span<const std::uint8_t> stream, std::size_t& malformedAt, Each&& each) {
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const std::uint32_t n = prefixAt(stream, at);
    if (!emu::frameLengthValid(n)) {
      malformedAt = at + 4;
      return Ending::malformed;
    }
    if (stream.size() - at - 4 < n) break;
    Frame f;
    if (!decodeFrame(stream.data() + at + 4, n, f)) {
      malformedAt = at + 4 + n;
      return Ending::malformed;
    }
    each(std::move(f), stream.subspan(at, 4 + n), at + 4 + n);
    at += 4 + n;
  }
  return at == stream.size() ? Ending::clean : Ending::insideFrame;
}

// emu_frame: every frame's encoding checked, none kept (a stream of many frames costs no more
// than its frames).
inline Ending checkFrames(std::span<const std::uint8_t> stream) {
  std::size_t malformedAt = 0;
  std::vector<std::uint8_t> again;
  return cutFrames(stream, malformedAt, [&again](const Frame& f, std::span<const std::uint8_t> wire, std::size_t) {
    checkReencoding(wire, f, again);
  });
}

// emu_frame_socket: the frames that the socket readers must give, and where each ends.
inline Parsed parse(std::span<const std::uint8_t> stream) {
  Parsed p;
  p.ending = cutFrames(stream, p.malformedAt, [&p](Frame&& f, std::span<const std::uint8_t>, std::size_t end) {
    p.frames.push_back(std::move(f));
    p.ends.push_back(end);
  });
  return p;
}

}  // namespace orbitrack::fuzz
