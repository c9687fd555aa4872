// Seeds of emulator_requests: what the tool itself sends a receiver. Each recorded exchange of
// connection_input is run again on a connection, its output reports are deciphered back into
// messages, and the finish commands and a status round follow, so the fuzzer starts from whole
// upgrades of each variant. A few more start from one with the receiver's faults on, from other
// report lengths, and from raw reports (the same requests unenciphered, another report ID, none).
#include <algorithm>
#include <string>

#include "build_settings.h"
#include "fuzz/connection_script.h"
#include "fuzz/emulator_requests.h"
#include "fuzz/seeds.h"
#include "protocol/report_framing.h"

namespace orbitrack::fuzz {

namespace {

using namespace orbitrack::fuzz::requests;

// The message without its trailing zeros, which the target puts back: the same request in fewer
// input bytes, so that a whole upgrade fits the run's max_len.
void addMessage(SeedWriter& seed, const Message& m, int outputLength) {
  std::size_t carried = std::min(m.size(), static_cast<std::size_t>(outputLength - 1));  // one output report's
  while (carried > 0 && m[carried - 1] == 0) --carried;
  seed.u8(static_cast<std::uint8_t>(Op::message)).u8(static_cast<std::uint8_t>(carried)).bytes({m.data(), carried});
}

void addStatus(SeedWriter& seed, int code) {
  for (std::size_t i = 0; i < std::size(kStatusCodes); ++i) {
    if (kStatusCodes[i] == code) seed.u8(static_cast<std::uint8_t>(Op::status)).u8(static_cast<std::uint8_t>(i));
  }
}

std::vector<std::uint8_t> exchange(const std::vector<Message>& messages, std::uint8_t setup, std::uint8_t faults) {
  SeedWriter seed;
  seed.u8(setup).u8(faults);
  const int outputLength = setupOf(setup).lengths.output;
  for (const Message& m : messages) addMessage(seed, m, outputLength);
  for (const int code : {cmdcode::kDeviceFinish, cmdcode::kDongleFinish, cmdcode::kLinkStateQuery,
                         cmdcode::kDongleVersionQuery, cmdcode::kDevicePreamble, cmdcode::kDeviceVersionQuery}) {
    addStatus(seed, code);
  }
  return seed.data();
}

}  // namespace

void emulatorRequestsSeeds(const SeedSink& sink) {
  const auto& scripts = connectionScripts();
  for (const ConnectionScript& script : scripts) {
    const std::vector<Message> messages = toolMessages(script);
    const std::string name = "v" + std::to_string(script.variant) + (script.withDevice ? "-both" : "-dongle");
    sink(name, exchange(messages, setupByte(script.variant, 0), 0));
    if (script.variant == 0 && script.withDevice) {
      sink(name + "-faults", exchange(messages, setupByte(0, 0),
                                      faultbit::kDrop | faultbit::kCorrupt | faultbit::kRefuse | faultbit::kDuplicate));
      sink(name + "-lossy",
           exchange(messages, setupByte(0, 0), faultbit::kLoss | faultbit::kNoise | faultbit::kSilence));
      sink(name + "-unlinked", exchange(messages, setupByte(0, 0), faultbit::kLinkDown));
      sink(name + "-logged", exchange(messages, setupByte(0, 0, true), faultbit::kDrop | faultbit::kRefuse));
      sink(name + "-short-reports", exchange(messages, setupByte(0, 1), 0));
    }
    if (script.variant == 1 && !script.withDevice)
      sink(name + "-shared-lengths", exchange(messages, setupByte(1, 2), 0));
  }

  // The first requests of an upgrade written raw: enciphered, then the same unenciphered, with
  // another report ID, and empty.
  const std::vector<Message> first = toolMessages(scripts.front());
  SeedWriter raw;
  raw.u8(setupByte(0, 0)).u8(0);
  for (std::size_t i = 0; i < std::min<std::size_t>(first.size(), 4); ++i) {
    const auto report = framing::buildOutputReport(first[i], 0, 65, settings::kReportKey);
    raw.u8(static_cast<std::uint8_t>(Op::raw)).u8(static_cast<std::uint8_t>(report.size())).bytes(report);
    raw.u8(static_cast<std::uint8_t>(Op::raw)).u8(65).u8(0).bytes({first[i].data(), 64});
  }
  raw.u8(static_cast<std::uint8_t>(Op::raw)).u8(3).u8(framing::kVariant1ReportId).u8(1).u8(2);
  raw.u8(static_cast<std::uint8_t>(Op::raw)).u8(0);
  sink("raw", raw.data());
}

// emulator_request starts from every state of every recorded exchange, with the message the tool
// sent next; every eighth state also with the faults on, with the short reports, and with the
// message written raw (unenciphered, so the receiver reads it as something else).
void emulatorRequestSeeds(const SeedSink& sink) {
  const auto& scripts = connectionScripts();
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    const std::vector<Message> messages = toolMessages(scripts[s]);
    const int variant = scripts[s].variant;
    for (std::size_t k = 0; k < messages.size(); ++k) {
      const auto seed = [&](std::uint8_t setup, std::uint8_t faults) {
        SeedWriter w;
        w.u8(setup).u8(faults).u8(static_cast<std::uint8_t>(s)).u8(static_cast<std::uint8_t>(k));
        return w;
      };
      const std::string name = "s" + std::to_string(s) + "-" + std::to_string(k);
      SeedWriter next = seed(setupByte(variant, 0), 0);
      addMessage(next, messages[k], setupOf(setupByte(variant, 0)).lengths.output);
      sink(name, next.data());
      if (k % 8 != 0) continue;
      SeedWriter faulty = seed(setupByte(variant, 0, true), faultbit::kDrop | faultbit::kCorrupt | faultbit::kRefuse |
                                                                faultbit::kDuplicate | faultbit::kNoise);
      addMessage(faulty, messages[k], setupOf(setupByte(variant, 0)).lengths.output);
      sink(name + "-faults", faulty.data());
      SeedWriter shorter = seed(setupByte(variant, 1), 0);
      addMessage(shorter, messages[k], setupOf(setupByte(variant, 1)).lengths.output);
      sink(name + "-short-reports", shorter.data());
      SeedWriter raw = seed(setupByte(variant, 0), 0);
      raw.u8(static_cast<std::uint8_t>(Op::raw))
          .u8(33)
          .u8(variantRules(variant).reportId)
          .bytes({messages[k].data(), 32});
      sink(name + "-raw", raw.data());
    }
    // Past the last message: the finish commands and a status round, as at the end of an upgrade.
    SeedWriter end;
    end.u8(setupByte(variant, 0)).u8(0).u8(static_cast<std::uint8_t>(s)).u8(static_cast<std::uint8_t>(messages.size()));
    for (const int code : {cmdcode::kDeviceFinish, cmdcode::kDongleFinish, cmdcode::kLinkStateQuery})
      addStatus(end, code);
    sink("s" + std::to_string(s) + "-end", end.data());
  }
}

}  // namespace orbitrack::fuzz
