#pragma once
// The emulated receiver link's stream cut into frames in memory, front to back, with decodeFrame,
// every frame checked to encode again to its bytes (what emu_frame checks), or only the frames that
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

inline void checkReencoding(std::span<const std::uint8_t> wire, const Frame& frame) {
  std::vector<std::uint8_t> again;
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

// emu_frame checks every frame's encoding; emu_frame_socket, which only needs the frames that the
// socket readers must give, leaves that to it.
enum class Reencoding { checked, unchecked };

inline Parsed parse(std::span<const std::uint8_t> stream, Reencoding reencoding = Reencoding::checked) {
  Parsed p;
  std::size_t at = 0;
  while (stream.size() - at >= 4) {
    const std::uint32_t n = prefixAt(stream, at);
    if (!emu::frameLengthValid(n)) {
      p.ending = Ending::malformed;
      p.malformedAt = at + 4;
      return p;
    }
    if (stream.size() - at - 4 < n) break;
    Frame f;
    if (!decodeFrame(stream.data() + at + 4, n, f)) {
      p.ending = Ending::malformed;
      p.malformedAt = at + 4 + n;
      return p;
    }
    if (reencoding == Reencoding::checked) checkReencoding(stream.subspan(at, 4 + n), f);
    p.frames.push_back(std::move(f));
    at += 4 + n;
    p.ends.push_back(at);
  }
  p.ending = at == stream.size() ? Ending::clean : Ending::insideFrame;
  return p;
}

}  // namespace orbitrack::fuzz
