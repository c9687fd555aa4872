#include "fuzz/connection_script.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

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
  int write(const std::uint8_t* data, std::size_t length) override {
    const int written = inner_->write(data, length);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(inner_->inputReportLength()));
    for (;;) {
      const int read = inner_->read(buffer.data(), buffer.size(), 0);
      if (read <= 0) break;
      answers_.emplace_back(buffer.begin(), buffer.begin() + read);
    }
    return written;
  }
  int read(std::uint8_t*, std::size_t, int) override { return 0; }
  void setEvent() override {}

 private:
  std::unique_ptr<hid::Device> inner_;
  std::vector<std::vector<std::uint8_t>>& answers_;
};

class TapBackend final : public hid::Backend {
 public:
  TapBackend(hid::Backend& inner, std::vector<std::vector<std::uint8_t>>& answers) : inner_(inner), answers_(answers) {}
  bool init() override { return true; }
  std::vector<hid::DeviceInfo> enumerate() override { return inner_.enumerate(); }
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
    if (!upgradeBegun && connection.queuedCodes().empty()) {
      if (watch.versions == 0) scriptBroken("no version read", variant);
      step.beginUpgrade = true;
      upgradeBegun = true;
      if (!connection.beginUpgrade(imagesOf(script)).empty()) scriptBroken("images unusable", variant);
    }
    clock.advance(kStepMs);
    connection.runSendCycle();
    step.reports = std::move(answers);
    answers.clear();
    for (const auto& report : step.reports) deliver(connection, report);
    script.steps.push_back(std::move(step));
    if (watch.failed) scriptBroken("upgrade failed", variant);
    if (watch.dongleDone) {
      connection.close();
      return script;
    }
  }
  scriptBroken("no end", variant);
}

}  // namespace

const ScriptImages& scriptImages() {
  static const ScriptImages images = [] {
    ScriptImages made;
    char pattern[] = "/tmp/orbitrack-fuzz-XXXXXX";
    const char* folder = mkdtemp(pattern);
    if (folder == nullptr) scriptBroken("no temporary folder", -1);
    const std::filesystem::path root(folder);
    made.devicePath = (root / "device.bin").string();
    made.donglePath = (root / "dongle.bin").string();
    // Two blocks each, the second short: every phase of a transfer, in few steps.
    if (!emu::writeFirmwareFile(made.devicePath, kTargetDevice, 2, 0, 0, 5, emu::makeBody(kBlockSize + 40, 1)) ||
        !emu::writeFirmwareFile(made.donglePath, kTargetDongle, 2, 0, 0, 6, emu::makeBody(kBlockSize + 10, 2))) {
      scriptBroken("images not written", -1);
    }
    made.blocks = {{kTargetDevice, 2}, {kTargetDongle, 2}};
    // The files stay until the process ends; the folder is removed then.
    static const std::string removeAtExit = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return made;
  }();
  return images;
}

UpgradeFiles imagesOf(const ConnectionScript& script) {
  const ScriptImages& images = scriptImages();
  UpgradeFiles paths{{kTargetDongle, images.donglePath}};
  if (script.withDevice) paths.emplace(kTargetDevice, images.devicePath);
  return paths;
}

const std::vector<ConnectionScript>& connectionScripts() {
  static const std::vector<ConnectionScript> scripts = [] {
    // The loader's line per image would flood the fuzzer's output.
    setFirmwareDiagnostics(nullptr);
    std::vector<ConnectionScript> made;
    for (int variant = 0; variant <= 2; ++variant) {
      made.push_back(record(variant, true));
      made.push_back(record(variant, false));
    }
    return made;
  }();
  return scripts;
}

void deliver(DeviceConnection& connection, const std::vector<std::uint8_t>& delivered) {
  // One buffer for every delivery: entering a checkpoint takes many of them per input.
  static thread_local std::vector<std::uint8_t> buffer;
  buffer.assign(static_cast<std::size_t>(connection.inputReportLength()), 0);
  const std::size_t read = std::min(delivered.size(), buffer.size());
  std::copy_n(delivered.begin(), read, buffer.begin());
  connection.takeInputReport(buffer.data(), buffer.size(), static_cast<int>(read));
}

std::vector<std::uint8_t> asDelivered(const std::vector<std::uint8_t>& report) {
  if (!report.empty() && report[0] == 0) return {report.begin() + 1, report.end()};
  return report;
}

std::unique_ptr<DeviceConnection> openDriven(const std::string& path, int variant, hid::Backend& backend,
                                             ManualClock& clock, DeviceMessageListener* listener) {
  const Platform platform = testing::testPlatform(backend, clock);
  DeviceEntry entry;
  entry.protocolVariant = variant;
  return std::make_unique<DeviceConnection>(path, entry, listener, platform, DeviceConnection::Driver::caller);
}

void queueStatusQueries(DeviceConnection& connection) {
  connection.queryInitialStatus();
  if (connection.protocolVariant() == 0) connection.queryDeviceVersion();
}

void runStep(DeviceConnection& connection, ManualClock& clock, const ConnectionScript& script, std::size_t index) {
  if (index >= script.steps.size()) return;
  const ScriptStep& step = script.steps[index];
  if (step.beginUpgrade) (void)connection.beginUpgrade(imagesOf(script));
  clock.advance(kStepMs);
  connection.runSendCycle();
  for (const auto& report : step.reports) deliver(connection, report);
}

std::vector<Message> toolMessages(const ConnectionScript& script) {
  ScriptBackend backend;
  ManualClock clock;
  const auto connection = openDriven("seed", script.variant, backend, clock, nullptr);
  queueStatusQueries(*connection);
  std::vector<Message> messages;
  for (std::size_t i = 0; i < script.steps.size(); ++i) {
    runStep(*connection, clock, script, i);
    for (const auto& report : *backend.writes) {
      messages.push_back(framing::openOutputReport(report.data(), report.size(), script.variant, settings::kReportKey));
    }
    backend.writes->clear();
  }
  connection->close();
  return messages;
}

}  // namespace orbitrack::fuzz
