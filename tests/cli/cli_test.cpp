#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "build_settings.h"
#include "cli/fwupdate.h"
#include "emulator/emulator.h"
#include "e2e/e2e_rig.h"
#include "emulator/firmware_file.h"

namespace orbitrack {
namespace {

// Runs the command line against an in-process emulated receiver, capturing both output streams.
struct CliRig {
  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  std::filesystem::path folder;
  std::string out, err;

  CliRig() {
    char pattern[] = "/tmp/orbitrack-cli-XXXXXX";
    folder = mkdtemp(pattern);
  }
  ~CliRig() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }

  void firmware(FirmwareTarget target, int a, int b, int c, int d, std::size_t size = 1500) {
    const std::string name = target == kTargetDevice ? "device.bin" : "dongle.bin";
    ASSERT_TRUE(emu::writeFirmwareFile((folder / name).string(), target, a, b, c, d, emu::makeBody(size, 9)));
  }

  int run(std::vector<std::string> args) {
    args.push_back("--firmware-dir");
    args.push_back(folder.string());
    cli::Options options;
    std::string error;
    EXPECT_TRUE(cli::parseOptions(args, options, error)) << error;
    Platform platform;
    platform.transport = backend.get();
    platform.clock = &steadyClock();
    platform.reportKey = settings::kReportKey;
    platform.supportedDevices = buildSupportedDevices();
    std::FILE* o = std::tmpfile();
    std::FILE* e = std::tmpfile();
    const int code = cli::run(options, platform, o, e);
    out = slurp(o);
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

emu::ReceiverConfig receiver() { return testing::upgradeReceiver(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(CommandLine, OptionsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {{{"status"}, true},           {{"upgrade", "--json"}, true},   {{"--help"}, true},
                        {{}, false},                  {{"flash"}, false},              {{"status", "--wait"}, false},
                        {{"status", "--wait", "0"}, false}, {{"status", "--wait", "3x"}, false},
                        {{"upgrade", "--firmware-dir"}, false}};
  for (const auto& c : cases) {
    cli::Options options;
    std::string error;
    EXPECT_EQ(cli::parseOptions(c.args, options, error), c.ok) << (c.args.empty() ? "" : c.args[0]) << " " << error;
  }
  EXPECT_TRUE(contains(cli::usageText(), "Exit codes"));
}

TEST(CommandLine, StatusPrintsVersionsAndFiles) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  rig.firmware(kTargetDevice, 1, 2, 4, 7);
  ASSERT_EQ(rig.run({"status"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "Dongle firmware: 1.0.0.1")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.3.1")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Wireless link:   up")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Device file:     1.2.4.7")) << rig.out;
  ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk);
  EXPECT_TRUE(contains(rig.out, "\"dongleVersion\":\"1.0.0.1\"")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "\"device\":{\"version\":\"1.2.4.7\"")) << rig.out;
  EXPECT_EQ(rig.out.find("DeviceFirmwareHelper"), std::string::npos);
}

TEST(CommandLine, NoReceiverEndsWithItsExitCode) {
  CliRig rig;
  rig.firmware(kTargetDevice, 1, 2, 4, 7);
  EXPECT_EQ(rig.run({"status", "--wait", "1"}), cli::kNoReceiver);
  EXPECT_TRUE(contains(rig.err, "No receiver found")) << rig.err;
}

TEST(CommandLine, UpToDateAndMissingFirmware) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  EXPECT_EQ(rig.run({"upgrade", "--wait", "5"}), cli::kNoFirmware);
  rig.firmware(kTargetDevice, 1, 2, 3, 1);
  rig.firmware(kTargetDongle, 1, 0, 0, 1);
  EXPECT_EQ(rig.run({"upgrade"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "Firmware is up to date.")) << rig.out;
}

TEST(CommandLine, UnlinkedTrackballIsNeverReportedUpToDate) {
  CliRig rig;
  emu::ReceiverConfig config = receiver();
  config.linkUp = false;
  rig.emulator.addReceiver(config);
  rig.firmware(kTargetDevice, 1, 2, 4, 7);
  EXPECT_EQ(rig.run({"upgrade", "--wait", "10"}), cli::kNotVerified) << rig.out;
  EXPECT_TRUE(contains(rig.err, "not linked")) << rig.err;
  EXPECT_FALSE(contains(rig.out, "up to date")) << rig.out;
}

TEST(CommandLine, UpgradeInstallsBothAndVerifiesTheVersions) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
  rig.firmware(kTargetDongle, 1, 0, 1, 3, 1200);
  ASSERT_EQ(rig.run({"upgrade"}), cli::kOk) << rig.err << rig.out;
  EXPECT_TRUE(contains(rig.out, "Upgrading device and dongle...")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "progress 100%")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Upgrade complete.")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Dongle firmware: 1.0.1.3")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.4.7")) << rig.out;
}

TEST(CommandLine, TransferFailuresEndWithTheirExitCodes) {
  struct Case {
    std::string name;
    std::function<void(emu::ReceiverConfig&)> fault;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"refused commit", [](emu::ReceiverConfig& c) { c.faults.refuseCommits = {{kTargetDevice, 1}}; },
       cli::kTransferFailed, "the target refused a block"},
      {"receiver gone", [](emu::ReceiverConfig& c) { c.faults.unplugAfterCommit = emu::BlockRef{kTargetDevice, 0}; },
       cli::kReceiverLost, "went away"},
  };
  for (const auto& c : cases) {
    CliRig rig;
    emu::ReceiverConfig config = receiver();
    c.fault(config);
    rig.emulator.addReceiver(config);
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    EXPECT_EQ(rig.run({"upgrade"}), c.code) << c.name << "\n" << rig.out << rig.err;
    EXPECT_TRUE(contains(rig.err, c.message)) << c.name << ": " << rig.err;
  }
}

}  // namespace
}  // namespace orbitrack
