/*
 * Records firmware exchanges against an emulated receiver once per process, then lets callers
 * replay them step by step without the emulator. Recording drives a real connection by hand: queue
 * the status queries, then repeat clock, send cycle and delivery, storing what each step brought
 * back, until the dongle's upgrade reports done. Replay has to make the same calls in the same
 * order, since a stored answer only fits the request that the connection has in flight at that
 * step. Any failure while recording aborts the process, so a script that callers receive is
 * complete.
 */
#include "fuzz/connection_script.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "build_settings.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "firmware/device_firmware_helper.h"
#include "protocol/report_framing.h"
#include "support/test_platform.h"
#include "transport/notice_source.h"
#include "transport/platform.h"

namespace orbitrack::fuzz {

namespace {

// Being noreturn, it lets record() end in a call to it without a return value after the loop.
[[noreturn]] void scriptBroken(const char* what, int variant) {
  std::fprintf(stderr, "recording the exchange of variant %d failed: %s\n", variant, what);
  std::abort();
}

// Counts the transfer's end events; the script ends with the last target's.
class EndWatch final : public DeviceMessageListener {
 public:
  void onOpened(std::string, std::int32_t) override {}
  void onOpenFailed(std::string, std::int32_t, OpenError) override {}
  void onDongleVersion(std::string, bool, std::string, std::string) override { ++versions; }
  void onDeviceVersion(std::string, bool, std::string, std::string) override { ++versions; }
  void onLinkState(std::string, std::int32_t, std::int32_t) override {}
  void onDongleUpgradeFailed(std::string, std::int32_t) override { failed = true; }
  void onDongleUpgradeDone(std::string) override { dongleDone = true; }
  void onDongleFinished(std::string) override {}
  void onDeviceUpgradeFailed(std::string, std::int32_t) override { failed = true; }
  void onDeviceUpgradeDone(std::string) override {}
  void onDeviceFinished(std::string) override {}
  void onUpgradeProgress(std::string, std::int32_t, std::int32_t) override {}

  // Counts dongle and device versions alike; record() only needs it to be above zero before it
  // begins the upgrade.
  int versions = 0;
  bool failed = false;
  bool dongleDone = false;
};

// Passes writes to the emulator's device and collects the answers it has ready right after each
// write (the emulator answers before write() returns), as the reader would have read them.
class TapDevice final : public hid::Device {
 public:
  TapDevice(std::unique_ptr<hid::Device> inner, std::vector<std::vector<std::uint8_t>>& answers)
      : inner_(std::move(inner)), answers_(answers) {}
  int inputReportLength() const override { return inner_->inputReportLength(); }
  int outputReportLength() const override { return inner_->outputReportLength(); }
  // Drains the inner device with a zero timeout until a read gives nothing or fails, so one write
  // may add several answers or none. The result is the inner write's own, whatever the reads
  // returned.
  int write(const std::uint8_t* data, std::size_t length) override {
    const int written = inner_->write(data, length);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(inner_->inputReportLength()));
    for (;;) {
      const int read = inner_->read(buffer.data(), buffer.size(), 0);
      if (read <= 0) break;
      // Keeps only the bytes read, so a short report is recorded with its real length and not
      // padded to the buffer's.
      answers_.emplace_back(buffer.begin(), buffer.begin() + read);
    }
    return written;
  }
  // Nothing is left to read here: write() has already moved the answers to the shared list, from
  // which record() delivers them itself.
  int read(std::uint8_t*, std::size_t, int) override { return 0; }
  void setEvent() override {}

 private:
  std::unique_ptr<hid::Device> inner_;
  // Shared with record(), which empties it after each send cycle; the list must outlive the
  // device.
  std::vector<std::vector<std::uint8_t>>& answers_;
};

class TapBackend final : public hid::Backend {
 public:
  TapBackend(hid::Backend& inner, std::vector<std::vector<std::uint8_t>>& answers) : inner_(inner), answers_(answers) {}
  bool init() override { return true; }
  std::vector<hid::DeviceInfo> enumerate() override { return inner_.enumerate(); }
  // A failed open is passed on as it came; only a device that did open is wrapped, and the wrapper
  // takes ownership of it.
  hid::OpenResult openInterface(const std::string& path, std::uint8_t reportId) override {
    hid::OpenResult opened = inner_.openPath(path, reportId);
    if (!opened.device) return opened;
    return hid::OpenResult::opened(std::make_unique<TapDevice>(std::move(opened.device), answers_));
  }
  std::unique_ptr<NoticeSource> createNoticeSource() override { return nullptr; }

 private:
  hid::Backend& inner_;
  std::vector<std::vector<std::uint8_t>>& answers_;
};

ConnectionScript record(int variant, bool withDevice) {
  ConnectionScript script;
  script.variant = variant;
  script.withDevice = withDevice;

  emu::Emulator emulator;
  emu::ReceiverConfig config;
  config.interfaces[0].usagePage = usagePageOfVariant(variant);
  config.interfaces[0].inputLength = ScriptBackend::kReportLength;
  config.interfaces[0].outputLength = ScriptBackend::kReportLength;
  emulator.addReceiver(config);
  auto emulated = emulator.createBackend();
  // Declared before the backend and the connection, which are therefore destroyed first; the
  // tapped device refers to this list for as long as it exists.
  std::vector<std::vector<std::uint8_t>> answers;
  TapBackend backend(*emulated, answers);
  const auto interfaces = backend.enumerate();
  if (interfaces.empty()) scriptBroken("no interface", variant);

  ManualClock clock;
  EndWatch watch;
  const auto opened = openDriven(interfaces[0].path, variant, backend, clock, &watch);
  if (!opened->isOpen()) scriptBroken("not opened", variant);
  DeviceConnection& connection = *opened;

  queueStatusQueries(connection);
  bool upgradeBegun = false;
  for (int guard = 0; guard < 5000; ++guard) {
    ScriptStep step;
    // An empty queue means the status queries have been completed, so the upgrade begins once, in
    // the first step that finds nothing waiting.
    if (!upgradeBegun && connection.queuedCodes().empty()) {
      if (watch.versions == 0) scriptBroken("no version read", variant);
      step.beginUpgrade = true;
      upgradeBegun = true;
      // Taken before the step is pushed, so it is the index of the step that begins the upgrade:
      // with three status steps recorded (0 to 2) it is 3, and also the number of steps before the
      // upgrade.
      script.upgradeStep = script.steps.size();
      if (!beginScriptUpgrade(connection, script)) scriptBroken("images unusable", variant);
    }
    clock.advance(kStepMs);
    connection.runSendCycle();
    step.reports = std::move(answers);
    // A moved-from vector has no guaranteed content, and the tapped device goes on appending to
    // this same object.
    answers.clear();
    for (const auto& report : step.reports) {
      deliver(connection, report);
      // Stores the deciphered form next to the raw one, so that runStep() can skip the cipher.
      // Reports that do not belong to the variant are delivered but leave no entry here.
      if (auto opened = openedReport(report, variant); !opened.empty()) step.opened.push_back(std::move(opened));
    }
    script.steps.push_back(std::move(step));
    if (watch.failed) scriptBroken("upgrade failed", variant);
    // The dongle's end closes both kinds of script, as the device, where there is one, is upgraded
    // first.
    if (watch.dongleDone) {
      connection.close();
      return script;
    }
  }
  scriptBroken("no end", variant);
}

}  // namespace

// The images are built on the first call and live until the process ends, so the reference stays
// valid. A variant outside 0 to 2 makes at() throw.
const DeviceFirmwareHelper& scriptImage(int variant, FirmwareTarget target) {
  static const auto images = [] {
    // Two blocks each, the second short: every phase of a transfer, in few steps.
    const auto device = emu::firmwareFileBytes(kTargetDevice, 2, 0, 0, 5, emu::makeBody(kBlockSize + 40, 1));
    const auto dongle = emu::firmwareFileBytes(kTargetDongle, 2, 0, 0, 6, emu::makeBody(kBlockSize + 10, 2));
    std::map<std::pair<int, FirmwareTarget>, std::unique_ptr<DeviceFirmwareHelper>> made;
    for (int v = 0; v <= 2; ++v) {
      made[{v, kTargetDevice}] = std::make_unique<DeviceFirmwareHelper>(device, v);
      made[{v, kTargetDongle}] = std::make_unique<DeviceFirmwareHelper>(dongle, v);
      if (!made[{v, kTargetDevice}]->loaded() || !made[{v, kTargetDongle}]->loaded()) {
        scriptBroken("images do not load", v);
      }
    }
    return made;
  }();
  return *images.at({variant, target});
}

// Hands the connection its own copies, leaving the shared images untouched. True means
// beginUpgrade() returned an empty result, which the callers take as accepted.
bool beginScriptUpgrade(DeviceConnection& connection, const ConnectionScript& script) {
  const int variant = connection.protocolVariant();
  auto device =
      script.withDevice ? std::make_unique<DeviceFirmwareHelper>(scriptImage(variant, kTargetDevice)) : nullptr;
  auto dongle = std::make_unique<DeviceFirmwareHelper>(scriptImage(variant, kTargetDongle));
  return connection.beginUpgrade(std::move(device), std::move(dongle)).empty();
}

// Recorded on first use, two per variant with the device first, so index 3 is variant 1 with the
// dongle alone. Fuzz inputs and seeds pick a script by this index; another order would change what
// stored inputs mean.
const std::vector<ConnectionScript>& connectionScripts() {
  static const std::vector<ConnectionScript> scripts = [] {
    std::vector<ConnectionScript> made;
    for (int variant = 0; variant <= 2; ++variant) {
      made.push_back(record(variant, true));
      made.push_back(record(variant, false));
    }
    return made;
  }();
  return scripts;
}

// Acts as the reader would after one read: the buffer has the connection's full report length,
// zeroed past the data, and the count tells how much was read. Longer input is cut to the buffer,
// and an empty report arrives as a read of 0.
void deliver(DeviceConnection& connection, const std::vector<std::uint8_t>& delivered) {
  // One buffer for every delivery: entering a checkpoint takes many of them per input.
  static thread_local std::vector<std::uint8_t> buffer;
  buffer.assign(static_cast<std::size_t>(connection.inputReportLength()), 0);
  const std::size_t read = std::min(delivered.size(), buffer.size());
  std::copy_n(delivered.begin(), read, buffer.begin());
  connection.takeInputReport(buffer.data(), buffer.size(), static_cast<int>(read));
}

// Deciphers a copy and drops the bytes before the message. Empty means nothing was read or the
// report is not one of this variant's.
std::vector<std::uint8_t> openedReport(const std::vector<std::uint8_t>& delivered, int variant) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(ScriptBackend::kReportLength), 0);
  const std::size_t read = std::min(delivered.size(), buffer.size());
  std::copy_n(delivered.begin(), read, buffer.begin());
  if (read == 0 || !framing::inputReportBelongs(variant, buffer.data(), read)) return {};
  const std::size_t offset = framing::openInputBuffer(buffer.data(), buffer.size(), variant, settings::kReportKey);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
  return buffer;
}

// Strips a leading report ID of 0, which a read does not include: {0, 5, 7} becomes {5, 7}, while
// a report starting with another ID stays whole.
std::vector<std::uint8_t> asDelivered(const std::vector<std::uint8_t>& report) {
  if (!report.empty() && report[0] == 0) return {report.begin() + 1, report.end()};
  return report;
}

// With the caller as driver, send cycles and input happen only when the code here or its callers
// ask for them, which keeps a replay in step with its recording.
std::unique_ptr<DeviceConnection> openDriven(const std::string& path, int variant, hid::Backend& backend,
                                             ManualClock& clock, DeviceMessageListener* listener) {
  const Platform platform = testing::testPlatform(backend, clock);
  DeviceEntry entry;
  entry.protocolVariant = variant;
  return std::make_unique<DeviceConnection>(path, entry, listener, platform, DeviceConnection::Driver::caller);
}

// Recording and replay both start from this queue; a query added for one alone would shift every
// later step.
void queueStatusQueries(DeviceConnection& connection) {
  connection.queryInitialStatus();
  if (connection.protocolVariant() == 0) connection.queryDeviceVersion();
}

// Repeats a recorded step in record()'s order, but dispatches the messages already deciphered. An
// index past the end does nothing.
void runStep(DeviceConnection& connection, ManualClock& clock, const ConnectionScript& script, std::size_t index) {
  if (index >= script.steps.size()) return;
  const ScriptStep& step = script.steps[index];
  // The result can be dropped because recording aborts if the same images are refused.
  if (step.beginUpgrade) (void)beginScriptUpgrade(connection, script);
  clock.advance(kStepMs);
  connection.runSendCycle();
  for (const auto& opened : step.opened) connection.dispatchMessage(opened.data(), opened.size());
}

// Replays the whole script against a backend that only collects writes, and returns the deciphered
// requests in the order they were sent.
std::vector<Message> toolMessages(const ConnectionScript& script) {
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
    // Without this, the next step would add the earlier requests again.
    backend.writes->clear();
  }
  connection->close();
  return messages;
}

}  // namespace orbitrack::fuzz
