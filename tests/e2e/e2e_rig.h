#pragma once
// The device manager against the in-process emulated receiver, with real threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "build_settings.h"
#include "devices/device_manager.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "support/recording_listener.h"
#include "support/wait.h"

namespace orbitrack::testing {

// Records transfer failures the way a front end that reports them would see them.
class RecordingFailures : public DeviceManager::FailureObserver {
 public:
  void onUpgradeFailed(FirmwareTarget target, std::int32_t errorCode) override {
    log.add(std::string(target == kTargetDevice ? "device" : "dongle") + " failed " + std::to_string(errorCode));
  }
  EventLog log;
};

// A receiver at dongle 1.0.0.1 and device 1.2.3.1 that comes back from an upgrade as a.b.c.3
// (dongle) and a.b.c.7 (device), with short restarts.
inline emu::ReceiverConfig upgradeReceiver() {
  emu::ReceiverConfig config;
  config.newDongleFourth = 3;
  config.newDeviceFourth = 7;
  config.restartDelayMs = 300;
  config.deviceRestartMs = 100;
  return config;
}

struct E2eRig {
  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  RecordingUiListener ui;
  RecordingFailures failures;
  std::unique_ptr<DeviceManager> manager;
  std::filesystem::path folder;

  E2eRig() {
    char pattern[] = "/tmp/orbitrack-e2e-XXXXXX";
    folder = mkdtemp(pattern);
  }
  ~E2eRig() {
    if (manager) manager->stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void start(Clock* clock = nullptr) {
    Platform p;
    p.transport = backend.get();
    p.clock = clock != nullptr ? clock : &steadyClock();
    p.reportKey = settings::kReportKey;
    p.supportedDevices = buildSupportedDevices();
    manager = std::make_unique<DeviceManager>(&ui, p);
    manager->setFailureObserver(&failures);
  }

  // Writes a firmware file and returns its path and body.
  std::pair<std::string, std::vector<std::uint8_t>> firmware(const std::string& name, FirmwareTarget target, int a,
                                                             int b, int c, int d, std::size_t size, std::uint32_t seed) {
    auto body = emu::makeBody(size, seed);
    const std::string path = (folder / name).string();
    EXPECT_TRUE(emu::writeFirmwareFile(path, target, a, b, c, d, body));
    return {path, body};
  }
};

}  // namespace orbitrack::testing
