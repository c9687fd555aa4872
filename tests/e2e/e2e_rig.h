#pragma once
// The device manager against the in-process emulated receiver, with real threads, both on one
// virtual clock (support/virtual_clock.h): restarts, time-outs and the come-back watch pass at once.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/fwupdate.h"
#include "devices/device_manager.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "support/recording_listener.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/upgrade_receiver.h"
#include "support/virtual_clock.h"
#include "support/wait.h"

namespace orbitrack::testing {

// Records transfer failures the way a front end that reports them would see them.
class RecordingFailures : public DeviceManager::FailureObserver {
 public:
  void onUpgradeFailed(const UpgradeFailure& failure) override {
    std::string line = std::string(failure.target == kTargetDevice ? "device" : "dongle") + " failed " +
                       upgradeFailureKindName(failure.kind);
    if (!failure.file.empty() || !failure.reason.empty()) line += " " + failure.file + ": " + failure.reason;
    log.add(line);
  }
  EventLog log;
};

struct E2eRig {
  VirtualClock clock;  // first: every thread below reads it until it is stopped
  emu::Emulator emulator{clock, &clock};
  std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  RecordingUiListener ui;
  RecordingFailures failures;
  std::unique_ptr<DeviceManager> manager;
  TempDir temp{"orbitrack-e2e"};
  const std::filesystem::path& folder = temp.folder();

  ~E2eRig() {
    if (manager) manager->stop();
  }

  // The manager reports to `ui` and `failures` unless a front end takes their place.
  void start(ToUIMessageListener* listener = nullptr, DeviceManager::FailureObserver* observer = nullptr) {
    manager = std::make_unique<DeviceManager>(listener != nullptr ? listener : &ui, testPlatform(*backend, clock));
    manager->setFailureObserver(observer != nullptr ? observer : &failures);
  }

  // Writes a firmware file and returns its path and body.
  std::pair<std::string, std::vector<std::uint8_t>> firmware(const std::string& name, FirmwareTarget target, int a,
                                                             int b, int c, int d, std::size_t size,
                                                             std::uint32_t seed) {
    auto body = emu::makeBody(size, seed);
    const std::string path = temp.file(name);
    EXPECT_TRUE(emu::writeFirmwareFile(path, target, a, b, c, d, body));
    return {path, body};
  }
};

// Runs the command line against an in-process emulated receiver, capturing both output streams.
// Both on the rig's virtual clock, unless what a test shows happens in real time (a user's Ctrl+C
// within the command line's 5 s).
struct CliRig {
  enum class Time { virtualTime, real };
  explicit CliRig(Time time = Time::virtualTime)
      : clock(time == Time::real ? steadyClock() : virtualClock),
        emulator(clock, time == Time::real ? nullptr : &virtualClock) {}

  VirtualClock virtualClock;  // first: every thread below reads it until it is stopped
  Clock& clock;
  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  TempDir temp{"orbitrack-cli"};
  const std::filesystem::path& folder = temp.folder();
  std::string out, err;
  // What --firmware-dir names: the temporary folder unless set; no --firmware-dir at all when empty.
  std::optional<std::string> firmwareDir;

  // Writes the target's firmware file into the folder the command line scans; returns its body,
  // which differs between the targets so that an image sent to the wrong one shows.
  std::vector<std::uint8_t> firmware(FirmwareTarget target, int a, int b, int c, int d, std::size_t size = 1500) {
    const std::string name = target == kTargetDevice ? "device.bin" : "dongle.bin";
    auto body = emu::makeBody(size, target == kTargetDevice ? 9 : 10);
    EXPECT_TRUE(emu::writeFirmwareFile(temp.file(name), target, a, b, c, d, body));
    return body;
  }

  int run(std::vector<std::string> args) {
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    const int code = run(std::move(args), o, e);
    out = slurp(o);
    err = slurp(e);
    return code;
  }

  // Runs with these streams for standard output and error (a terminal, say), which stay open.
  int run(std::vector<std::string> args, std::FILE* o, std::FILE* e) {
    const std::string folder = firmwareDir.value_or(temp.path());
    if (!folder.empty()) {
      args.push_back("--firmware-dir");
      args.push_back(folder);
    }
    cli::Options options;
    std::string error;
    EXPECT_TRUE(cli::parseOptions(args, options, error)) << error;
    return cli::run(options, testPlatform(*backend, clock), o, e);
  }

  // Standard output goes to `terminal` when given (and `out` stays empty); standard error to `err`.
  int run(std::vector<std::string> args, std::FILE* terminal) {
    if (terminal == nullptr) return run(std::move(args));
    std::FILE* e = std::tmpfile();
    const int code = run(std::move(args), terminal, e);
    out.clear();
    err = slurp(e);
    return code;
  }

  static std::string slurp(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    return text;
  }
};

}  // namespace orbitrack::testing
