// Seeds of emu_frame: the streams each side of the emulated receiver link sends, encoded by
// encodeFrame: the tool's (watch, open, output reports) and the emulator's (arrivals with and
// without a product, synced, opened, input reports, removal, each refusal), whole, cut inside a
// frame, and followed by a frame whose length prefix is too large.
#include <string>

#include "build_settings.h"
#include "core/product.h"
#include "fuzz/seeds.h"
#include "protocol/report_framing.h"
#include "protocol/status_messages.h"
#include "transport/emulated/emu_wire.h"

namespace orbitrack::fuzz {

namespace {

using emu::Frame;
using emu::FrameKind;

std::vector<std::uint8_t> streamOf(const std::vector<Frame>& frames) {
  std::vector<std::uint8_t> stream;
  for (const Frame& f : frames) {
    std::vector<std::uint8_t> one;
    if (!encodeFrame(f, one)) continue;
    stream.insert(stream.end(), one.begin(), one.end());
  }
  return stream;
}

emu::InterfaceRecord receiverInterface(int variant) {
  emu::InterfaceRecord r;
  r.vendorId = kProduct.vendorId;
  r.productId = kProduct.productId;
  r.usagePage = usagePageOfVariant(variant);
  r.hasProduct = variant != 2;
  r.product = r.hasProduct ? kProduct.receiverName : "";
  r.inputLength = 65;
  r.outputLength = 65;
  return r;
}

}  // namespace

void emuFrameSeeds(const SeedSink& sink) {
  const std::string path = "emu:vid_1209&pid_5b10&mi_00&col01#0";
  const Message query = status::requestPayload(cmdcode::kDongleVersionQuery);
  const std::vector<Frame> tool = {
      Frame::simple(FrameKind::watch),
      Frame::withPath(FrameKind::open, path),
      Frame::report(FrameKind::output, framing::buildOutputReport(query, 0, 65, settings::kReportKey)),
      Frame::report(FrameKind::output, framing::buildOutputReport(query, 1, 33, settings::kReportKey)),
  };
  const std::vector<Frame> emulator = {
      Frame::arrival(path, receiverInterface(0)),
      Frame::arrival(path + "1", receiverInterface(2)),
      Frame::simple(FrameKind::synced),
      Frame::simple(FrameKind::opened),
      Frame::report(FrameKind::input, framing::buildInputReport(query, 0, 65, settings::kReportKey)),
      Frame::report(FrameKind::input, framing::buildInputReport(query, 1, 17, settings::kReportKey)),
      Frame::withPath(FrameKind::removal, path),
  };
  const std::vector<Frame> refusals = {Frame::refused(emu::RefusedReason::unspecified),
                                       Frame::refused(emu::RefusedReason::accessDenied),
                                       Frame::refused(emu::RefusedReason::busy)};
  struct Stream {
    std::string name;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Stream> streams = {
      {"tool", streamOf(tool)}, {"emulator", streamOf(emulator)}, {"refusals", streamOf(refusals)}};
  std::vector<std::uint8_t> cut = streamOf(emulator);
  cut.resize(cut.size() - 3);
  streams.push_back({"emulator-cut", cut});
  std::vector<std::uint8_t> tooLong = streamOf(tool);
  const std::uint8_t bad[] = {0x01, 0x00, 0x01, 0x00, 0x21};  // N = 65537
  tooLong.insert(tooLong.end(), std::begin(bad), std::end(bad));
  streams.push_back({"tool-then-too-long", tooLong});

  // Mode 0: pieces from seed 0; 0x85: other pieces and a wake-up half way.
  for (const Stream& s : streams) {
    for (const std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{0x85}}) {
      SeedWriter seed;
      seed.u8(mode).bytes(s.bytes);
      sink(s.name + (mode == 0 ? "" : "-woken"), seed.data());
    }
  }
}

}  // namespace orbitrack::fuzz
