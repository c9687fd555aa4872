// What arrives on the emulated receiver's socket, fuzzed: a stream of frames, length prefixes
// included, as the tool's back end and the emulator's server both read it from a socket. The
// socket-level half of emu_frame (which checks the same cutting in memory, far faster): every
// input costs a socket pair and a few system calls per piece, so inputs stay short (max_len 512).
// The pair serves both checks, one direction each, since each ends its stream by shutting its
// direction; the wake descriptor serves every input and is left unsignalled after each.
//
// The input: [mode u8][stream]. The mode seeds the sizes of the pieces the stream is sent in, and
// bit 7 sets the wake descriptor part way. The stream is cut into frames in memory as emu_frame
// does (which also checks that each frame encodes again to its bytes, left to it here); then it
// goes through a socket pair to a FrameReader (in pieces, draining what has arrived after each)
// and to receiveFrame (all at once).
//
// Checked:
// - FrameReader gives the frames in order, each as soon as its last byte has arrived and never
//   before, reports a bad length as soon as the prefix is there and a bad body once it is whole,
//   ends with closed when the peer ends the stream, wakes only when woken and loses no bytes by it;
// - receiveFrame gives the same frames and leaves every byte after each in the socket.
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "core/unique_fd.h"
#include "fuzz/emu_frame_parse.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "transport/emulated/emu_wire.h"
#include "transport/wake_up.h"

using namespace orbitrack;
using namespace orbitrack::emu;
using namespace orbitrack::fuzz;

namespace {

// The two ends of one socket pair: each sends to the other until it shuts its sending side.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) violated("no socket pair");
    first.reset(fds[0]);
    second.reset(fds[1]);
  }
  UniqueFd first;
  UniqueFd second;
};

// One direction of a pair: bytes sent on `writer` arrive at `reader`.
struct Direction {
  int reader;
  int writer;
};

WakeUp& wakeUp() {
  static WakeUp wake;
  require(wake.valid(), "no wake descriptor");
  return wake;
}

// Piece sizes: mostly small, now and then a few kilobytes.
class Pieces {
 public:
  explicit Pieces(std::uint8_t seed) : state_(seed * 2654435761u + 1) {}
  std::size_t next() {
    state_ = state_ * 1103515245u + 12345u;
    const std::uint32_t r = state_ >> 16;
    return (r & 7) == 0 ? 1 + r % 4096 : 1 + r % 40;
  }

 private:
  std::uint32_t state_;
};

void checkFrameReader(Direction s, std::span<const std::uint8_t> stream, const Parsed& expected, std::uint8_t mode) {
  WakeUp& wake = wakeUp();
  FrameReader reader(s.reader);
  Pieces pieces(mode);
  const std::size_t wakeAfter = (mode & 0x80) != 0 ? stream.size() / 2 : stream.size() + 1;
  bool wakePending = false;
  std::size_t sent = 0;
  std::size_t taken = 0;

  const auto drain = [&](int timeoutMs) {
    for (;;) {
      Frame f;
      const ReceiveStatus status = reader.next(f, timeoutMs, wake.native());
      if (status == ReceiveStatus::woken) {
        require(wakePending && wake.consume(), "woken without a wake-up");
        wakePending = false;
        continue;
      }
      if (status != ReceiveStatus::frame) return status;
      require(taken < expected.frames.size() && sameFrame(f, expected.frames[taken]), "a frame out of order");
      require(expected.ends[taken] <= sent, "a frame before its last byte was sent");
      ++taken;
    }
  };
  // Frames whose last byte has been sent.
  const auto whole = [&] {
    return static_cast<std::size_t>(std::upper_bound(expected.ends.begin(), expected.ends.end(), sent) -
                                    expected.ends.begin());
  };

  while (sent < stream.size()) {
    const std::size_t n = std::min(pieces.next(), stream.size() - sent);
    require(sendAll(s.writer, stream.data() + sent, n), "cannot send a piece");
    if (sent < wakeAfter && sent + n >= wakeAfter) {
      wake.signal();
      wakePending = true;
    }
    sent += n;
    const ReceiveStatus status = drain(0);
    const bool told = expected.ending == Ending::malformed && sent >= expected.malformedAt;
    if (status == ReceiveStatus::malformed) {
      require(told, "malformed reported before its bytes or for a good stream");
      require(taken == expected.frames.size(), "malformed reported with good frames still to give");
      if (wakePending) require(wake.consume(), "a wake-up lost");
      return;
    }
    require(!told, "a malformed frame went unreported");
    require(status == ReceiveStatus::timeout, "a wait for more bytes did not time out");
    require(!wakePending, "a wake-up went unnoticed");
    require(taken == whole(), "a whole frame was held back");
  }
  ::shutdown(s.writer, SHUT_WR);
  require(drain(10000) == ReceiveStatus::closed, "the end of the stream is not reported as closed");
  require(taken == expected.frames.size(), "frames lost before the end");
}

int bytesWaiting(int fd) {
  int n = 0;
  require(::ioctl(fd, FIONREAD, &n) == 0, "cannot count the bytes waiting");
  return n;
}

void checkReceiveFrame(Direction s, std::span<const std::uint8_t> stream, const Parsed& expected) {
  require(sendAll(s.writer, stream.data(), stream.size()), "cannot send the stream");
  ::shutdown(s.writer, SHUT_WR);
  for (std::size_t i = 0; i < expected.frames.size(); ++i) {
    Frame f;
    require(receiveFrame(s.reader, f) == ReceiveStatus::frame && sameFrame(f, expected.frames[i]),
            "receiveFrame gave another frame");
    require(bytesWaiting(s.reader) == static_cast<int>(stream.size() - expected.ends[i]),
            "receiveFrame read past its frame");
  }
  Frame f;
  const ReceiveStatus status = receiveFrame(s.reader, f);
  if (expected.ending == Ending::malformed) {
    require(status == ReceiveStatus::malformed, "receiveFrame took a malformed frame");
    require(bytesWaiting(s.reader) == static_cast<int>(stream.size() - expected.malformedAt),
            "receiveFrame read past a malformed frame");
  } else {
    require(status == ReceiveStatus::closed, "receiveFrame did not end with closed");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const std::uint8_t mode = in.u8();
  const std::span<const std::uint8_t> stream = in.bytes(in.remaining());
  const Parsed expected = parse(stream);
  const SocketPair pair;
  checkFrameReader({pair.first.get(), pair.second.get()}, stream, expected, mode);
  checkReceiveFrame({pair.second.get(), pair.first.get()}, stream, expected);
  return 0;
}
