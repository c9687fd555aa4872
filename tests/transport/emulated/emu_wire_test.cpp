// The frame codec (both systems) and the socket functions (on Linux, over Unix socket pairs; under
// Wine the host emulator tests carry them) of the emulated receiver link.
#include <gtest/gtest.h>

#include "transport/emulated/emu_wire.h"
#include "transport/emulated/wire_frames.h"

#ifndef _WIN32
#include <sys/socket.h>

#include <future>

#include "transport/emulated/wire_peer.h"
#include "transport/wake_up.h"
#endif

namespace orbitrack::emu {
namespace {

using emutest::Bytes;

// One frame in both its forms. The codec test decodes `wire` without its first four bytes and
// expects `expected`, then encodes `expected` and wants `wire` back with the prefix.
struct GoodCase {
  const char* name;
  Bytes wire;  // the whole frame, length prefix included
  Frame expected;
};

// Puts an interface description into the Frame that should come out of the bytes emutest::arrival
// makes from the same description, so one Iface gives both sides of a comparison.
Frame arrivalOf(const emutest::Iface& i) {
  InterfaceRecord r;
  r.vendorId = i.vid;
  r.productId = i.pid;
  r.usagePage = i.usagePage;
  r.hasProduct = i.hasProduct;
  r.product = i.product;
  r.inputLength = i.inLen;
  r.outputLength = i.outLen;
  return Frame::arrival(i.path, r);
}

const emutest::Iface kWithProduct{
    "emu:vid_1209&pid_5b10&mi_00&col01#0", 0x1209, 0x5B10, 0xFFFC, true, "Orbitrack QX510 Receiver", 65, 65};
// Report lengths 20 and 17 differ on purpose in effect: a codec that swapped input and output
// would pass with 65/65 above, but not here.
const emutest::Iface kWithoutProduct{"emu:vid_abcd&pid_0123&mi_01#1", 0xABCD, 0x0123, 0xFFFE, false, "", 20, 17};

// Each wire form is a four-byte little-endian length N, then N bytes: the kind and its fields. In
// the little-endian ARRIVAL, N = 18: kind 1, path 2 + 1, three IDs 6, presence 1, product 2 + 1,
// report lengths 4. Its bytes 0x34 0x12 must read as 0x1234, and 0x00 0x01 as an output length of
// 256.
std::vector<GoodCase> goodCases() {
  // The largest report: with the kind byte in front, the body is exactly kMaxFrameLength long.
  Bytes big(kMaxReportBytes, 0xA5);
  big[0] = 0;
  return {
      {"watch", {1, 0, 0, 0, 0x01}, Frame::simple(FrameKind::watch)},
      {"synced", {1, 0, 0, 0, 0x12}, Frame::simple(FrameKind::synced)},
      {"opened", {1, 0, 0, 0, 0x13}, Frame::simple(FrameKind::opened)},
      {"refused", {1, 0, 0, 0, 0x14}, Frame::simple(FrameKind::refused)},
      {"refused, access denied", {2, 0, 0, 0, 0x14, 1}, Frame::refused(RefusedReason::accessDenied)},
      {"refused, busy", {2, 0, 0, 0, 0x14, 2}, Frame::refused(RefusedReason::busy)},
      {"open", {6, 0, 0, 0, 0x02, 3, 0, 'a', 'b', 'c'}, Frame::withPath(FrameKind::open, "abc")},
      {"open empty path", {3, 0, 0, 0, 0x02, 0, 0}, Frame::withPath(FrameKind::open, "")},
      {"removal", {4, 0, 0, 0, 0x11, 1, 0, 'X'}, Frame::withPath(FrameKind::removal, "X")},
      {"arrival with product", emutest::arrival(kWithProduct), arrivalOf(kWithProduct)},
      {"arrival without product", emutest::arrival(kWithoutProduct), arrivalOf(kWithoutProduct)},
      {"arrival little-endian fields",
       {18, 0, 0, 0, 0x10, 1, 0, 'p', 0x34, 0x12, 0x78, 0x56, 0xFC, 0xFF, 1, 1, 0, 'q', 0x41, 0x00, 0x00, 0x01},
       arrivalOf({"p", 0x1234, 0x5678, 0xFFFC, true, "q", 65, 256})},
      {"output", {4, 0, 0, 0, 0x20, 0, 1, 2}, Frame::report(FrameKind::output, {0, 1, 2})},
      {"input empty", {1, 0, 0, 0, 0x21}, Frame::report(FrameKind::input, {})},
      {"input of the largest N", emutest::withPrefix(kMaxFrameLength, emutest::concat({0x21}, big)),
       Frame::report(FrameKind::input, big)},
  };
}

// Compares every one of these fields whatever the kind, so a value left in a field that the kind
// does not use also counts as a difference. The checks are EXPECTs: one mismatch does not hide the
// next.
void expectSameFrame(const Frame& got, const Frame& want) {
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.path, want.path);
  EXPECT_EQ(got.record, want.record);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.refusedReason, want.refusedReason);
}

// Reasons 1 and 2 have names (access denied, busy); the values here lie beside and far beyond
// them. Such a frame must still decode as a refusal, with the unknown reason folded into
// `unspecified`, and not be rejected as malformed.
TEST(EmuWireCodec, RefusedReasonsThisSideDoesNotKnowReadAsUnspecified) {
  for (const std::uint8_t reason : {0, 3, 0x80, 0xFF}) {
    SCOPED_TRACE(static_cast<int>(reason));
    const Bytes body{0x14, reason};
    // Starts as `busy`, so the test passes only if decoding overwrites the reason; a default frame
    // could hold `unspecified` already.
    Frame decoded = Frame::refused(RefusedReason::busy);
    ASSERT_TRUE(decodeFrame(body.data(), body.size(), decoded));
    EXPECT_EQ(decoded.kind, FrameKind::refused);
    EXPECT_EQ(decoded.refusedReason, RefusedReason::unspecified);
  }
}

TEST(EmuWireCodec, GoodFramesDecodeAndEncodeByteForByte) {
  for (const GoodCase& c : goodCases()) {
    SCOPED_TRACE(c.name);
    Frame decoded;
    // decodeFrame takes the body alone, so the four prefix bytes are skipped: the five bytes of
    // "watch" become a body of one.
    ASSERT_TRUE(decodeFrame(c.wire.data() + 4, c.wire.size() - 4, decoded));
    expectSameFrame(decoded, c.expected);
    Bytes encoded;
    // Encodes the hand-built frame, not the decoded one, so that an error made alike in both
    // directions cannot cancel itself out.
    ASSERT_TRUE(encodeFrame(c.expected, encoded));
    EXPECT_EQ(encoded, c.wire);
  }
}

struct BadCase {
  const char* name;
  Bytes body;  // what follows the length prefix
};

// Every body here must be refused as a whole. A count must fit in what follows it (4 announced
// with three bytes left fails), and the fields must use up the body exactly, so a stray byte at
// the end fails too.
TEST(EmuWireCodec, MalformedBodiesAreRejected) {
  const Bytes arrivalFrame = emutest::arrival(kWithProduct);
  const Bytes arrivalBody(arrivalFrame.begin() + 4, arrivalFrame.end());
  std::vector<BadCase> cases = {
      {"empty", {}},
      {"kind 0x00", {0x00}},
      {"kind 0x03", {0x03}},
      {"kind 0x15", {0x15}},
      {"kind 0x22", {0x22}},
      {"kind 0xff", {0xFF}},
      {"open without path", {0x02}},
      {"open with half a count", {0x02, 5}},
      {"open path past frame", {0x02, 4, 0, 'a', 'b', 'c'}},
      {"removal path past frame", {0x11, 0xFF, 0xFF, 'a'}},
      {"synced with a stray byte", {0x12, 0}},
      {"watch with a stray byte", {0x01, 1}},
      {"opened with a stray byte", {0x13, 1}},
      {"refused with a byte past its reason", {0x14, 1, 0}},
      {"open with trailing bytes", {0x02, 1, 0, 'a', 'b'}},
      {"arrival with trailing byte", emutest::concat(arrivalBody, {0})},
      // Path "p", IDs 1209:5B10, page FFFC, then the product's presence byte, the product "q" and
      // lengths 65/65: a presence byte other than 0 and 1, or a product said to be absent, would
      // decode to a record that encodes otherwise.
      {"arrival with a presence byte of 0xFF",
       {0x10, 1, 0, 'p', 0x09, 0x12, 0x10, 0x5B, 0xFC, 0xFF, 0xFF, 1, 0, 'q', 0x41, 0x00, 0x41, 0x00}},
      {"arrival with a product said to be absent",
       {0x10, 1, 0, 'p', 0x09, 0x12, 0x10, 0x5B, 0xFC, 0xFF, 0x00, 1, 0, 'q', 0x41, 0x00, 0x41, 0x00}},
  };
  // An ARRIVAL cut anywhere inside its fields.
  for (std::size_t cut = 1; cut < arrivalBody.size(); ++cut) {
    // Cuts run from the kind byte alone to one byte short of the whole. Length 0 is the "empty"
    // case above, and the full body is valid.
    cases.push_back(
        {"arrival cut short", Bytes(arrivalBody.begin(), arrivalBody.begin() + static_cast<std::ptrdiff_t>(cut))});
  }
  for (const BadCase& c : cases) {
    // The cut cases share one name; the size tells which cut failed.
    SCOPED_TRACE(c.name + std::string(" size ") + std::to_string(c.body.size()));
    // A recognisable value put in beforehand shows that a failed decode leaves the caller's path
    // as it was, even when the cut comes after a complete path.
    Frame out = Frame::withPath(FrameKind::open, "untouched");
    EXPECT_FALSE(decodeFrame(c.body.data(), c.body.size(), out));
    EXPECT_EQ(out.path, "untouched");
  }
}

TEST(EmuWireCodec, TooLongFramesAreRejected) {
  Bytes body(kMaxFrameLength + 1, 0);
  // 0x21 is a valid kind whose body may be any bytes, so the length is the one thing left to
  // reject.
  body[0] = 0x21;
  Frame out;
  EXPECT_FALSE(decodeFrame(body.data(), body.size(), out));

  Bytes encoded;
  // One byte past the report limit; with the kind byte the body would be kMaxFrameLength + 1.
  EXPECT_FALSE(encodeFrame(Frame::report(FrameKind::input, Bytes(kMaxReportBytes + 1)), encoded));
  EXPECT_FALSE(encodeFrame(Frame::withPath(FrameKind::open, std::string(kMaxStringBytes + 1, 'a')), encoded));
  // The longest path that fits: kind and count leave 65533 bytes of N.
  EXPECT_FALSE(encodeFrame(Frame::withPath(FrameKind::open, std::string(kMaxFrameLength - 2, 'a')), encoded));
  ASSERT_TRUE(encodeFrame(Frame::withPath(FrameKind::open, std::string(kMaxFrameLength - 3, 'a')), encoded));
  EXPECT_EQ(encoded.size(), 4u + kMaxFrameLength);
  // 65536 is 0x00010000, sent low byte first as 00 00 01 00, so the 1 stands in the third byte.
  EXPECT_EQ(encoded[0], 0x00);
  EXPECT_EQ(encoded[2], 0x01);  // N = 65536
}

TEST(EmuWireCodec, ProductIsOmittedWhenAbsent) {
  InterfaceRecord r;
  r.hasProduct = false;
  // The flag alone decides: a text left in `product` must not reach the wire while hasProduct is
  // false. The zeros expected below are the record's own defaults.
  r.product = "ignored";
  Bytes encoded;
  ASSERT_TRUE(encodeFrame(Frame::arrival("p", r), encoded));
  EXPECT_EQ(encoded, emutest::arrival({"p", 0, 0, 0, false, "", 0, 0}));
}

TEST(EmuWireCodec, KnownKinds) {
  int known = 0;
  // The count and the list below work together: nine values known in all, and these nine among
  // them, so no other value can be. `k` is an int because a std::uint8_t would wrap at 255 and
  // never end the loop.
  for (int k = 0; k < 256; ++k) known += isKnownKind(static_cast<std::uint8_t>(k)) ? 1 : 0;
  EXPECT_EQ(known, 9);
  for (std::uint8_t k : {0x01, 0x02, 0x10, 0x11, 0x12, 0x13, 0x14, 0x20, 0x21}) EXPECT_TRUE(isKnownKind(k));
}

#ifndef _WIN32
// A connected pair of stream sockets.
struct SocketPair {
  // Each descriptor passes to a Socket, and resetting that Socket is how the tests close one end.
  // A stream keeps no message boundaries, so the reader has to find the frames by their length
  // prefixes.
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
      near.reset(fds[0]);
      far.reset(fds[1]);
    }
  }
  Socket near;
  Socket far;
};

// The reader has to keep a partial frame between calls: each next() that times out may already
// have taken bytes that belong to the frame completed later.
TEST(EmuWireSocket, FramesSurviveByteByByteDelivery) {
  SocketPair s;
  const Bytes a = emutest::arrival(kWithProduct);
  const Bytes b = emutest::input({0xFB, 1, 2, 3});
  FrameReader reader(s.near.get());
  Frame f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Asked before byte i is sent, when only i bytes have arrived, so even the last round is one
    // byte short of a frame.
    EXPECT_EQ(reader.next(f, 0), ReceiveStatus::timeout) << "byte " << i;
    ASSERT_TRUE(sendAll(s.far.get(), &a[i], 1));
  }
  ASSERT_EQ(reader.next(f, emutest::kDeadlineMs), ReceiveStatus::frame);
  expectSameFrame(f, arrivalOf(kWithProduct));

  // Several frames in one write come out one at a time, in order.
  const Bytes both = emutest::concat(b, emutest::synced());
  ASSERT_TRUE(sendAll(s.far.get(), both.data(), both.size()));
  ASSERT_EQ(reader.next(f, emutest::kDeadlineMs), ReceiveStatus::frame);
  EXPECT_EQ(f.kind, FrameKind::input);
  EXPECT_EQ(f.bytes, (Bytes{0xFB, 1, 2, 3}));
  // No waiting time is needed: both frames went out in one completed send, so the second is
  // already on this side.
  ASSERT_EQ(reader.next(f, 0), ReceiveStatus::frame);
  EXPECT_EQ(f.kind, FrameKind::synced);
}

// Frames longer than one receive, and short ones in the same receive behind them or split
// across two: every frame comes out whole, byte for byte, in order.
TEST(EmuWireSocket, LargestFramesAndShortOnesBesideThemComeOutWhole) {
  SocketPair s;
  Bytes big(kMaxReportBytes);
  // i * 7 alone would repeat every 256 bytes; i / 256 shifts each block, so that a lost or doubled
  // block shows. Byte 0 is 0, while byte 256 is 1793, stored as 1.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  Bytes other = big;
  // Differs from `big` in its last byte alone, which catches a reader that hands out the earlier
  // large frame again or loses the end.
  other.back() ^= 0xFF;
  const std::vector<Bytes> reports = {big, {0xFB, 1}, {2, 3, 4}, other, {5}};
  Bytes stream;
  for (const Bytes& r : reports) stream = emutest::concat(stream, emutest::input(r));
  // More than a socket pair's buffer holds: the peer sends while the reader reads.
  auto sending = std::async(std::launch::async, [&] { return sendAll(s.far.get(), stream.data(), stream.size()); });
  FrameReader reader(s.near.get());
  for (std::size_t i = 0; i < reports.size(); ++i) {
    Frame f;
    ASSERT_EQ(reader.next(f, emutest::kDeadlineMs), ReceiveStatus::frame) << "frame " << i;
    EXPECT_EQ(f.kind, FrameKind::input);
    // Compared inside EXPECT_TRUE so that a failure does not print two reports of this size.
    EXPECT_TRUE(f.bytes == reports[i]) << "frame " << i << " differs";
  }
  EXPECT_TRUE(sending.get());
  Frame f;
  // The sender has finished and its end is still open, so a timeout, not `closed`, shows that no
  // bytes are left over.
  EXPECT_EQ(reader.next(f, 0), ReceiveStatus::timeout);
}

TEST(EmuWireSocket, ReaderReportsEveryEnding) {
  struct Case {
    const char* name;
    Bytes wire;
    // Whether the far end closes after sending `wire`. Where it stays open, the reader must reach
    // its verdict from the bytes it has, as no more come.
    bool closeAfter;
    ReceiveStatus expected;
  };
  // The length above the limit, 1 0 1 0, is 65537, one more than allowed. The field past the frame
  // announces a path of 9 bytes in a body that ends right after the count. The last case announces
  // 9 bytes and delivers two, which counts as `closed`, not `malformed`.
  const std::vector<Case> cases = {
      {"length 0 without waiting for a body", {0, 0, 0, 0}, false, ReceiveStatus::malformed},
      {"length above the limit", {1, 0, 1, 0}, false, ReceiveStatus::malformed},
      {"unknown kind", {1, 0, 0, 0, 0x7F}, false, ReceiveStatus::malformed},
      {"field past the frame", {3, 0, 0, 0, 0x02, 9, 0}, false, ReceiveStatus::malformed},
      {"peer closes", {}, true, ReceiveStatus::closed},
      {"peer closes inside a frame", {9, 0, 0, 0, 0x21, 1}, true, ReceiveStatus::closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair s;
    if (!c.wire.empty()) {
      ASSERT_TRUE(sendAll(s.far.get(), c.wire.data(), c.wire.size()));
    }
    // Bytes sent before the close can still be read, so the reader meets the partial frame first
    // and the end of the stream after it.
    if (c.closeAfter) s.far.reset();
    FrameReader reader(s.near.get());
    Frame f;
    EXPECT_EQ(reader.next(f, emutest::kDeadlineMs), c.expected);
  }
}

TEST(EmuWireSocket, WakeDescriptorEndsAWaitAndStaysSignalledUntilConsumed) {
  SocketPair s;
  WakeUp wake;
  ASSERT_TRUE(wake.valid());
  FrameReader reader(s.near.get());
  Frame f;
  EXPECT_EQ(reader.next(f, 0, wake.native()), ReceiveStatus::timeout);
  wake.signal();
  wake.signal();
  // With -1 there is no time limit and no frame is coming, so the wake-up alone can end these
  // waits. The second call shows that next() does not use it up.
  EXPECT_EQ(reader.next(f, -1, wake.native()), ReceiveStatus::woken);
  EXPECT_EQ(reader.next(f, -1, wake.native()), ReceiveStatus::woken);
  // Two signals leave one wake-up to consume: the first consume() finds it, the second finds
  // nothing, and the next wait times out again.
  EXPECT_TRUE(wake.consume());
  EXPECT_FALSE(wake.consume());
  EXPECT_EQ(reader.next(f, 0, wake.native()), ReceiveStatus::timeout);
}

TEST(EmuWireSocket, BlockingSendAndReceiveRoundTripAndSurviveAClosedPeer) {
  SocketPair s;
  // Small enough for the socket's buffer, so it can be sent before anyone reads, on this same
  // thread.
  ASSERT_TRUE(sendFrame(s.far.get(), Frame::withPath(FrameKind::open, "emu:x")));
  Frame f;
  ASSERT_EQ(receiveFrame(s.near.get(), f), ReceiveStatus::frame);
  EXPECT_EQ(f.kind, FrameKind::open);
  EXPECT_EQ(f.path, "emu:x");

  // A frame bigger than the socket buffer goes out in parts while the other side reads.
  const Bytes report(kMaxReportBytes, 0x5A);
  auto sender =
      std::async(std::launch::async, [&] { return sendFrame(s.far.get(), Frame::report(FrameKind::output, report)); });
  ASSERT_EQ(receiveFrame(s.near.get(), f), ReceiveStatus::frame);
  // Waits for the sending thread to finish, so that the sends below have the far end to
  // themselves.
  EXPECT_TRUE(sender.get());
  EXPECT_EQ(f.bytes, report);

  // A length of 0 is malformed by itself, and receiveFrame returns without waiting for a body.
  const Bytes bad{0, 0, 0, 0};
  ASSERT_TRUE(sendAll(s.far.get(), bad.data(), bad.size()));
  EXPECT_EQ(receiveFrame(s.near.get(), f), ReceiveStatus::malformed);

  // Sending to a closed peer fails instead of raising SIGPIPE.
  s.near.reset();
  EXPECT_FALSE(sendFrame(s.far.get(), Frame::simple(FrameKind::watch)));
  EXPECT_EQ(receiveFrame(s.far.get(), f), ReceiveStatus::closed);
}

TEST(EmuWireSocket, SendWithinGivesUpWhenThePeerDoesNotRead) {
  SocketPair s;
  const Bytes chunk(1 << 20, 1);  // more than a socket buffer holds
  int error = 0;
  // Returns the number of bytes that went out, which may be more than none: the buffer takes a
  // part before the 20 ms limit ends the send.
  const std::size_t sent = sendAllWithin(s.far.get(), chunk.data(), chunk.size(), 20, &error);
  EXPECT_LT(sent, chunk.size());
  EXPECT_EQ(error, timedOutError());
}

// Failure shows as an invalid Socket. The folder is fresh, so nothing listens at the first path;
// the 200 characters of the last exceed the 108 bytes that Linux gives a Unix socket address for
// its path.
TEST(EmuWireSocket, ConnectToNothingFails) {
  emutest::TempDir dir;
  EXPECT_FALSE(connectUnix(dir.file("absent.sock")).valid());
  EXPECT_FALSE(connectUnix("").valid());
  EXPECT_FALSE(connectUnix(std::string(200, 'x')).valid());
}

#endif  // _WIN32

}  // namespace
}  // namespace orbitrack::emu
