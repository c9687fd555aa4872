// The connection targets' run of one input (fuzz/connection_input.h).
//
// Checked after every step: no handler completes a command that is not in flight; progress counts
// within the images' blocks; an upgrade ends at most once, and in order; every request written
// stays within its image.
#include "fuzz/connection_input.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "build_settings.h"
#include "fuzz/connection_script.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "protocol/report_framing.h"
#include "protocol/tea.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;

namespace {

// The upgrade's events, checked as they come.
class Watch final : public DeviceMessageListener {
 public:
  Watch(bool withDevice, std::int32_t totalBlocks) : withDevice_(withDevice), totalBlocks_(totalBlocks) {}

  void onOpened(std::string, std::int32_t) override {}
  void onOpenFailed(std::string, std::int32_t, OpenError) override { violated("open failed"); }
  void onDongleVersion(std::string, bool, std::string, std::string) override {}
  void onDeviceVersion(std::string, bool, std::string, std::string) override {}
  void onLinkState(std::string, std::int32_t, std::int32_t) override {}
  void onDongleFinished(std::string) override {}
  void onDeviceFinished(std::string) override {}

  void onDeviceUpgradeDone(std::string) override {
    if (!begun || !withDevice_ || deviceDone_ || ended_) violated("device done out of turn");
    deviceDone_ = true;
  }
  void onDongleUpgradeDone(std::string) override {
    if (!begun || ended_ || (withDevice_ && !deviceDone_)) violated("dongle done out of turn");
    end();
  }
  void onDeviceUpgradeFailed(std::string, std::int32_t code) override {
    if (!begun || !withDevice_ || deviceDone_ || ended_) violated("device failed out of turn");
    checkCode(code);
    end();
  }
  void onDongleUpgradeFailed(std::string, std::int32_t code) override {
    if (!begun || ended_ || (withDevice_ && !deviceDone_)) violated("dongle failed out of turn");
    checkCode(code);
    end();
  }
  void onUpgradeProgress(std::string, std::int32_t total, std::int32_t progress) override {
    if (!begun || ended_) violated("progress outside an upgrade");
    if (total != totalBlocks_ || progress < 0 || progress > total) {
      violated("progress " + std::to_string(progress) + " of " + std::to_string(total));
    }
  }

  bool begun = false;
  bool endedNow = false;  // during the current step

 private:
  void end() {
    ended_ = true;
    endedNow = true;
  }
  static void checkCode(std::int32_t code) {
    if (code != upgradeerror::kRefused && code != upgradeerror::kNoAnswer)
      violated("failure code " + std::to_string(code));
  }

  bool withDevice_;
  std::int32_t totalBlocks_;
  bool deviceDone_ = false;
  bool ended_ = false;
};

// Whether `after` starts with the codes of `before` from `skip` on; with `upgradeEnded`, leaving
// out the upgrade requests among them past the first `keep`, which the ended upgrade dropped.
bool keepsQueue(const std::vector<std::int32_t>& after, const std::vector<std::int32_t>& before, std::size_t skip,
                bool upgradeEnded, std::size_t keep) {
  std::size_t at = 0;
  for (std::size_t i = skip; i < before.size(); ++i) {
    if (upgradeEnded && i - skip >= keep && upgradecode::isUpgradeCode(before[i])) continue;
    if (at >= after.size() || after[at] != before[i]) return false;
    ++at;
  }
  return true;
}

// The lists every input fills, kept for the run so that their memory serves again.
std::shared_ptr<WrittenReports> runWrites() {
  static const auto writes = std::make_shared<WrittenReports>();
  return writes;
}
std::vector<std::int32_t>& queueBefore() {
  static std::vector<std::int32_t> codes;
  return codes;
}
std::vector<std::int32_t>& queueAfter() {
  static std::vector<std::int32_t> codes;
  return codes;
}

struct Harness {
  const ConnectionScript* script;  // null: idle
  int variant;
  ScriptBackend backend{runWrites()};
  ManualClock clock;
  Watch watch;
  std::unique_ptr<DeviceConnection> connection;
  std::size_t nextStep = 0;

  Harness(const ConnectionScript* s, int v, std::int32_t totalBlocks)
      : script(s), variant(v), watch(s == nullptr || s->withDevice, totalBlocks) {
    connection = openDriven("fuzz", variant, backend, clock, &watch);
    if (!connection->isOpen()) violated("not opened");
  }

  // A step that hands over input only completes the command in flight, if any; a send cycle may
  // take the first queued command and complete it. An upgrade that ends drops its queued requests.
  template <typename Step>
  void checked(bool cycle, Step&& step) {
    std::vector<std::int32_t>& before = queueBefore();
    std::vector<std::int32_t>& after = queueAfter();
    connection->queuedCodes(before);
    const bool inFlight = cycle ? !before.empty() : connection->commandInFlight() != -1;
    watch.endedNow = false;
    step();
    connection->queuedCodes(after);
    // The queue as it was (the command in flight, if any, still at its front), or without the
    // command in flight; matched in place, as the check runs after every step.
    const bool ok = keepsQueue(after, before, 0, watch.endedNow, inFlight ? 1 : 0) ||
                    (inFlight && !before.empty() && keepsQueue(after, before, 1, watch.endedNow, 0));
    if (!ok) violated(std::string("a command left the queue that was not in flight") + (cycle ? " (send cycle)" : ""));
    checkWrites();
  }

  void deliverChecked(const std::vector<std::uint8_t>& delivered) {
    checked(false, [&] { deliver(*connection, delivered); });
  }

  // A message as the reader hands it over once it deciphered a whole input report: the report's
  // bytes after its ID.
  void dispatchChecked(const Message& m) {
    const auto length = static_cast<std::size_t>(connection->inputReportLength() - 1);
    checked(false, [&] { connection->dispatchMessage(m.data(), length); });
  }

  // The recorded steps up to `prefix` as they were recorded, whose checks held then: the
  // checkpoint the input starts from.
  void enter(std::size_t prefix) {
    backend.writes->keeping = false;
    for (; nextStep < prefix; ++nextStep) {
      if (script->steps[nextStep].beginUpgrade) watch.begun = true;
      runStep(*connection, clock, *script, nextStep);
    }
    backend.writes->keeping = true;
  }

  void runScriptStep(std::size_t end) {
    if (script == nullptr || nextStep >= end) return;
    const ScriptStep& step = script->steps[nextStep++];
    if (step.beginUpgrade) begin();
    clock.advance(kStepMs);
    checked(true, [&] { connection->runSendCycle(); });
    for (const auto& report : step.reports) deliverChecked(report);
  }

  void begin() {
    watch.begun = true;
    if (!beginScriptUpgrade(*connection, *script)) violated("images unusable");
  }

  // The first 8 bytes of the message a whole output report carries, all that the checks read: its
  // first enciphered block alone is deciphered.
  std::array<std::uint8_t, 8> messageHead(std::span<const std::uint8_t> report) const {
    std::array<std::uint8_t, 8> head{};
    std::copy_n(report.begin() + 1, head.size(), head.begin());
    if (framing::cipherBlocks(variant, static_cast<int>(report.size())) > 0) {
      tea::decipher(head.data(), 1, settings::kReportKey);
    }
    return head;
  }

  // Every request written: one whole output report, and an upgrade request within its image.
  void checkWrites() {
    const WrittenReports& writes = *backend.writes;
    for (std::size_t w = 0; w < writes.size(); ++w) {
      const std::span<const std::uint8_t> report = writes[w];
      if (report.size() != static_cast<std::size_t>(ScriptBackend::kReportLength)) violated("short output report");
      const std::array<std::uint8_t, 8> m = messageHead(report);
      const int type = m[0] & msgtype::kMask;
      if (type != msgtype::kDeviceUpgrade && type != msgtype::kDongleUpgrade) continue;
      const FirmwareTarget target = type == msgtype::kDeviceUpgrade ? kTargetDevice : kTargetDongle;
      if (script == nullptr || (target == kTargetDevice && !script->withDevice))
        violated("request for a target not upgraded");
      const int index = m[2] | m[3] << 8;
      if (m[1] == upgrademsg::kData) {
        const int size = packetSizeOfVariant(variant);
        const int length = m[4];
        if (length < 1 || length > size || index * size + length > kBlockSize) violated("packet outside its block");
      } else if (m[1] == upgrademsg::kBlockCommit) {
        if (index >= scriptImage(variant, target).blockCount()) violated("commit of a block the image does not have");
      }
    }
    backend.writes->clear();
  }
};

Message messageFrom(std::span<const std::uint8_t> bytes) {
  Message m{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), m.size()), m.begin());
  return m;
}

}  // namespace

namespace orbitrack::fuzz {

void runConnectionInput(const std::uint8_t* data, std::size_t size, Reach reach) {
  const auto& scripts = connectionScripts();
  InputReader in(data, size);
  const std::size_t pick = in.u8() % (scripts.size() + 1);
  const ConnectionScript* script = pick < scripts.size() ? &scripts[pick] : nullptr;
  const int variant = script != nullptr ? script->variant : 0;
  const std::int32_t total =
      scriptImage(variant, kTargetDongle).blockCount() +
      (script == nullptr || script->withDevice ? scriptImage(variant, kTargetDevice).blockCount() : 0);
  Harness h(script, variant, total);

  // The steps the input may take: all, or those before the upgrade begins.
  const std::size_t steps = script == nullptr               ? 0
                            : reach == Reach::wholeExchange ? script->steps.size()
                                                            : script->upgradeStep;
  const std::size_t prefix = script != nullptr ? in.u16() % (steps + 1) : 0;
  if (script != nullptr) queueStatusQueries(*h.connection);
  if (script != nullptr) h.enter(prefix);

  const int inputLength = h.connection->inputReportLength();
  // The whole exchange's target hands its messages over enciphered, through the reader's steps;
  // the other hands them to the handlers as the reader would (its raw reports still go through
  // the reader), leaving out the cipher's round trip, which took most of its time.
  const bool enciphered = reach == Reach::wholeExchange;
  while (!in.empty()) {
    switch (static_cast<FuzzOp>(in.u8() % static_cast<std::uint8_t>(FuzzOp::count))) {
      case FuzzOp::message: {
        const Message m = messageFrom(in.bytes(in.u8()));
        const std::uint8_t cut = in.u8();
        if (!enciphered) {
          h.dispatchChecked(m);
          break;
        }
        auto report = asDelivered(framing::buildInputReport(m, variant, inputLength, settings::kReportKey));
        if (cut != 0) report.resize(cut % (report.size() + 1));
        h.deliverChecked(report);
        break;
      }
      case FuzzOp::raw: {
        const auto bytes = in.bytes(in.u8());
        h.deliverChecked({bytes.begin(), bytes.end()});
        break;
      }
      case FuzzOp::cycle:
        h.clock.advance(kClockJumps[in.u8() % std::size(kClockJumps)]);
        h.checked(true, [&] { h.connection->runSendCycle(); });
        break;
      case FuzzOp::nextStep: h.runScriptStep(steps); break;
      case FuzzOp::upgradeAnswer: {
        static constexpr std::uint8_t kKinds[] = {upgrademsg::kStartAck, upgrademsg::kBlockStatus,
                                                  upgrademsg::kCommitAck, upgrademsg::kImageTotal,
                                                  upgrademsg::kUpgradeDone};
        Message m{};
        m[0] = (in.u8() & 1) != 0 ? msgtype::kDeviceUpgrade : msgtype::kDongleUpgrade;
        m[1] = kKinds[in.u8() % std::size(kKinds)];
        const auto rest = in.bytes(in.u8());
        std::copy_n(rest.begin(), std::min(rest.size(), m.size() - 2), m.begin() + 2);
        if (!enciphered) {
          h.dispatchChecked(m);
        } else {
          h.deliverChecked(asDelivered(framing::buildInputReport(m, variant, inputLength, settings::kReportKey)));
        }
        break;
      }
      case FuzzOp::count: break;
    }
  }
  h.connection->close();
}

}  // namespace orbitrack::fuzz
