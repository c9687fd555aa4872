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

// The messages of the output reports a connection writes while it runs the script's steps.
std::vector<Message> toolRequests(const ConnectionScript& script) {
  ScriptBackend backend;
  ManualClock clock;
  const auto connection = openDriven("seed", script.variant, backend, clock, nullptr);
  queueStatusQueries(*connection);
  std::vector<Message> messages;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    runStep(*connection, clock, script, i);
    for (std::size_t w = 0; w < backend.writes->size(); ++w) {
      const auto report = (*backend.writes)[w];
      messages.push_back(framing::openOutputReport(report.data(), report.size(), script.variant, settings::kReportKey));
    }
    backend.writes->clear();
  }
  connection->close();
  return messages;
}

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
    const std::vector<Message> messages = toolRequests(script);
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
  const std::vector<Message> first = toolRequests(scripts.front());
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

}  // namespace orbitrack::fuzz
