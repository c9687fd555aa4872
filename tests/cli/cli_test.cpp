#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifndef _WIN32
#include <termios.h>
#endif

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "app/upgrade_screen.h"
#include "build_settings.h"
#include "cli/fwupdate.h"
#include "emulator/emulator.h"
#include "e2e/e2e_rig.h"
#include "emulator/firmware_file.h"
#include "support/wait.h"

namespace orbitrack {
namespace {

using testing::CliRig;

emu::ReceiverConfig receiver() { return testing::upgradeReceiver(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A path as a JSON string's contents: Windows paths carry backslashes, which JSON doubles.
std::string jsonText(const std::string& path) {
  std::string text;
  for (const char c : path) {
    if (c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return text;
}

TEST(CommandLine, OptionsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {{{"status"}, true},           {{"upgrade", "--json"}, true},   {{"--help"}, true},
                        {{}, false},                  {{"flash"}, false},              {{"status", "--wait"}, false},
                        {{"status", "--wait", "0"}, false}, {{"status", "--wait", "3x"}, false},
                        {{"upgrade", "--firmware-dir"}, false},    {{"upgrade", "--firmware-dir", ""}, false},
                        {{"--version"}, true},        {{"status", "--verbose"}, true}};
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
  EXPECT_EQ(rig.err, "No firmware file for this model in " + rig.temp.path() + "\n");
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
  // Off a terminal one line per tenth, in order, ending at 100 %.
  std::vector<int> tenths;
  for (std::size_t at = rig.out.find("progress "); at != std::string::npos; at = rig.out.find("progress ", at + 1)) {
    tenths.push_back(std::stoi(rig.out.substr(at + 9)));
  }
  ASSERT_FALSE(tenths.empty()) << rig.out;
  EXPECT_EQ(tenths.back(), 100);
  for (std::size_t i = 0; i < tenths.size(); ++i) {
    EXPECT_EQ(tenths[i] % 10, 0) << rig.out;
    if (i > 0) {
      EXPECT_GT(tenths[i], tenths[i - 1]) << rig.out;
    }
  }
  EXPECT_TRUE(contains(rig.out, "Upgrade complete.")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Dongle firmware: 1.0.1.3")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.4.7")) << rig.out;
}

// Files as make-firmware writes them and an emulated receiver with its defaults: the targets come
// back with the files' versions and the upgrade verifies.
TEST(CommandLine, UpgradeWithMadeFirmwareAndADefaultEmulatorVerifies) {
  CliRig rig;
  rig.emulator.addReceiver(emu::ReceiverConfig{});
  ASSERT_TRUE(emu::writeMarkedFirmwareFile(rig.temp.file("trackball.bin"), kTargetDevice, {1, 2, 4, 7}, 2500, 1));
  ASSERT_TRUE(emu::writeMarkedFirmwareFile(rig.temp.file("receiver.bin"), kTargetDongle, {1, 0, 1, 3}, 1200, 2));
  ASSERT_EQ(rig.run({"upgrade"}), cli::kOk) << rig.err << rig.out;
  EXPECT_TRUE(contains(rig.out, "Upgrade complete.")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Dongle firmware: 1.0.1.3")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.4.7")) << rig.out;
}

#ifndef _WIN32
// A pseudo-terminal for the command line's standard output, as a user's terminal: what the
// program writes to it is collected until it is closed.
class Terminal {
 public:
  Terminal() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const int side = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
    if (side < 0) return;
    termios mode{};
    ::tcgetattr(side, &mode);
    ::cfmakeraw(&mode);  // the bytes as written: no "\r" added before "\n"
    ::tcsetattr(side, TCSANOW, &mode);
    stream_ = ::fdopen(side, "w");
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) text_.append(buf, static_cast<std::size_t>(n));
    });
  }
  ~Terminal() { close(); }
  std::FILE* stream() const { return stream_; }
  // Closes the program's side; everything written to it.
  std::string close() {
    if (stream_ != nullptr) std::fclose(stream_);
    stream_ = nullptr;
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    return text_;
  }

 private:
  int master_ = -1;
  std::FILE* stream_ = nullptr;
  std::thread reader_;
  std::string text_;
};

// The finish commands are out: one line says what the tool waits for, after the last progress
// (on a terminal, on a line of its own after the bar) and before the result.
TEST(CommandLine, SaysOnceThatItWaitsForTheTargetsToRestart) {
  struct Case {
    const char* name;
    bool both;
    bool terminal;
    std::string waiting;
  };
  const Case cases[] = {
      {"both", true, false, "Waiting for the receiver to restart (up to 30 s)..."},
      {"trackball only", false, false, "Waiting for the trackball to restart (up to 30 s)..."},
      {"both, on a terminal", true, true, "Waiting for the receiver to restart (up to 30 s)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    if (c.both) rig.firmware(kTargetDongle, 1, 0, 1, 3, 1200);
    Terminal terminal;
    ASSERT_TRUE(!c.terminal || terminal.stream() != nullptr);
    ASSERT_EQ(rig.run({"upgrade"}, c.terminal ? terminal.stream() : nullptr), cli::kOk) << rig.err;
    const std::string out = c.terminal ? terminal.close() : rig.out;
    const std::size_t at = out.find(c.waiting + "\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find(c.waiting, at + 1), std::string::npos) << "said twice: " << out;
    const std::size_t lastProgress = out.rfind(c.terminal ? "Writing " : "progress ");
    ASSERT_NE(lastProgress, std::string::npos) << out;
    EXPECT_LT(lastProgress, at) << out;
    EXPECT_EQ(out[at - 1], '\n') << out;
    const std::size_t result = out.find("Upgrade complete.");
    EXPECT_TRUE(result != std::string::npos && at < result) << out;
  }
}

// A failure says how far the transfer got as the program's own bar showed it: on a terminal the
// target's bytes of the last bar drawn, elsewhere the percentage whose tenth the last line printed.
TEST(CommandLine, AFailureQuotesWhereItsOwnBarStopped) {
  for (const bool onTerminal : {true, false}) {
    SCOPED_TRACE(onTerminal ? "terminal" : "no terminal");
    CliRig rig;
    emu::ReceiverConfig config = receiver();
    config.faults.refuseCommits = {{kTargetDongle, 1}};
    rig.emulator.addReceiver(config);
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    rig.firmware(kTargetDongle, 1, 0, 1, 3, 3000);
    Terminal terminal;
    ASSERT_TRUE(terminal.stream() != nullptr);
    ASSERT_EQ(rig.run({"upgrade"}, onTerminal ? terminal.stream() : nullptr), cli::kTransferFailed) << rig.err;
    const std::string out = onTerminal ? terminal.close() : rig.out;
    if (onTerminal) {
      const std::size_t bar = out.rfind("Writing ");
      ASSERT_NE(bar, std::string::npos) << out;
      const std::string line = out.substr(bar, out.find('\033', bar) - bar);
      const std::size_t from = line.find("] ") + 2;
      const std::string bytes = line.substr(from, line.find(" KiB") + 4 - from);
      EXPECT_TRUE(contains(line, "Writing receiver firmware")) << line;
      EXPECT_TRUE(contains(rig.err, "refused a firmware block it had received (at " + bytes + " of the receiver firmware)."))
          << rig.err << "\nlast bar: " << line;
    } else {
      const std::size_t line = out.rfind("progress ");
      ASSERT_NE(line, std::string::npos) << out;
      const int tenth = std::stoi(out.substr(line + 9));
      const std::size_t at = rig.err.find("(at ");
      ASSERT_NE(at, std::string::npos) << rig.err;
      const int percent = std::stoi(rig.err.substr(at + 4));
      EXPECT_EQ(percent / 10 * 10, tenth) << rig.err << out;
      EXPECT_TRUE(contains(rig.err, "(at " + std::to_string(percent) + " %).")) << rig.err;
    }
  }
}
#endif

TEST(CommandLine, TransferFailuresEndWithTheirExitCodes) {
  struct Case {
    std::string name;
    std::function<void(emu::ReceiverConfig&)> fault;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {"refused commit", [](emu::ReceiverConfig& c) { c.faults.refuseCommits = {{kTargetDevice, 1}}; },
       cli::kTransferFailed, "refused a firmware block"},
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

// The JSON results: per target whether an update is available and the file usable, what an
// upgrade did with the versions before and after, and on failure the error beside what was known.
TEST(CommandLine, JsonSaysPerTargetWhatIsAvailableWhatWasDoneAndWhatFailed) {
  {
    SCOPED_TRACE("status");
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    rig.firmware(kTargetDongle, 1, 0, 0, 1);  // the dongle's own version
    ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk) << rig.err;
    EXPECT_TRUE(contains(rig.out, "\"firmwareFolder\":\"" + jsonText(rig.temp.path()) + "\"")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"device\":{\"version\":\"1.2.4.7\",\"path\":\"" + jsonText(rig.temp.file("device.bin")) +
                                      "\",\"problem\":\"\",\"size\":2532,\"usable\":true,\"updateAvailable\":true}"))
        << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"usable\":true,\"updateAvailable\":false}}")) << rig.out;
    EXPECT_FALSE(contains(rig.out, "\"error\"")) << rig.out;
  }
  {
    SCOPED_TRACE("upgrade of the trackball only");
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    ASSERT_EQ(rig.run({"upgrade", "--json"}), cli::kOk) << rig.err;
    EXPECT_TRUE(contains(rig.out, "\"upgrade\":{\"device\":{\"action\":\"upgraded\",\"before\":\"1.2.3.1\",\"after\":\"1.2.4.7\"},"
                                  "\"dongle\":{\"action\":\"noFile\",\"before\":\"1.0.0.1\",\"after\":\"1.0.0.1\"}}"))
        << rig.out;
    EXPECT_EQ(rig.out.find("progress"), std::string::npos) << rig.out;
  }
  {
    SCOPED_TRACE("a refused upgrade");
    CliRig rig;
    emu::ReceiverConfig config = receiver();
    config.faults.refuseCommits = {{kTargetDevice, 1}};
    rig.emulator.addReceiver(config);
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    rig.firmware(kTargetDongle, 1, 0, 1, 3);
    ASSERT_EQ(rig.run({"upgrade", "--json"}), cli::kTransferFailed) << rig.err;
    EXPECT_TRUE(contains(rig.out, "\"device\":{\"action\":\"failed\",\"before\":\"1.2.3.1\"")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"dongle\":{\"action\":\"notCompleted\"")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"error\":{\"code\":3,\"message\":\"Upgrade failed: ")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "refused a firmware block")) << rig.out;
  }
  {
    SCOPED_TRACE("no receiver");
    CliRig rig;
    rig.firmware(kTargetDevice, 1, 2, 4, 7);
    ASSERT_EQ(rig.run({"status", "--json", "--wait", "1"}), cli::kNoReceiver);
    EXPECT_TRUE(contains(rig.out, "\"connected\":false")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"updateAvailable\":false")) << rig.out;  // the target's version is unknown
    EXPECT_TRUE(contains(rig.out, "\"error\":{\"code\":2,\"message\":\"No receiver found within 1 s.\"}")) << rig.out;
  }
}

// --verbose: each step on standard error, before the result; the result itself is unchanged.
TEST(CommandLine, VerboseWritesEachStepToStandardError) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  rig.firmware(kTargetDevice, 1, 2, 4, 7);
  ASSERT_EQ(rig.run({"status", "--verbose"}), cli::kOk) << rig.err;
  for (const char* step : {"opened ", "dongle version query", "answer: dongle version 1.0.0.1",
                           "answer: trackball version 1.2.3.1", "offering the upgrade"}) {
    EXPECT_TRUE(contains(rig.err, step)) << step << "\n" << rig.err;
  }
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.3.1")) << rig.out;
  EXPECT_FALSE(contains(rig.out, "dongle version query")) << rig.out;
  // Without it, nothing of the kind.
  ASSERT_EQ(rig.run({"status"}), cli::kOk);
  EXPECT_EQ(rig.err, "");
}

TEST(CommandLine, ProgressBarNamesTheTargetWithBytesRateAndTimeLeft) {
  struct Case {
    const char* target;
    std::int64_t done, total;
    double rate;
    std::string text;
  };
  const Case cases[] = {
      {"trackball", 0, 65536, 0.0, "Writing trackball firmware [........................] 0.0/64.0 KiB"},
      {"trackball", 16384, 65536, 2048.0,
       "Writing trackball firmware [######..................] 16.0/64.0 KiB  2.0 KiB/s  0:24 left"},
      {"receiver", 40000, 32768, 1024.0,  // clamped to the image
       "Writing receiver firmware [########################] 32.0/32.0 KiB  1.0 KiB/s  0:00 left"},
      {"receiver", 0, 0, 0.0, "Writing receiver firmware [........................] 0.0/0.0 KiB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::progressBarText(c.target, c.done, c.total, c.rate), c.text) << c.target << " " << c.done;
  }
}

// status says why it could not report, and exits with that cause.
TEST(CommandLine, StatusEndsWithTheCauseWhenTheReceiverCannotReport) {
  struct Case {
    const char* name;
    std::function<void(emu::ReceiverConfig&)> setUp;
    int code;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"access denied", [](emu::ReceiverConfig& c) { c.faults.refuseOpen = OpenFailure::accessDenied; },
       cli::kAccessDenied,
#ifdef _WIN32
       {"Permission denied", "Windows refused to open it", screentext::kAccessAdvice}},
#else
       {"Permission denied", "70-orbitrack-receiver.rules", "udevadm control --reload",
        "udevadm trigger --subsystem-match=hidraw"}},
#endif
      {"busy", [](emu::ReceiverConfig& c) { c.faults.refuseOpen = OpenFailure::busy; }, cli::kNoReceiver,
       {"No receiver found"}},
      // A receiver whose firmware holds another key hears nothing the tool says.
      {"no versions", [](emu::ReceiverConfig& c) { c.key = {9, 9, 9, 9}; }, cli::kNotVerified,
       {"did not report its firmware versions"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRig rig;
    emu::ReceiverConfig config = receiver();
    c.setUp(config);
    rig.emulator.addReceiver(config);
    rig.firmware(kTargetDevice, 1, 2, 4, 7);
    EXPECT_EQ(rig.run({"status", "--wait", "2"}), c.code) << rig.out << rig.err;
    for (const std::string& w : c.words) EXPECT_TRUE(contains(rig.err, w)) << w << " in: " << rig.err;
  }
}

// Access granted while the tool waits (the udev rule installed): it gets in by itself.
TEST(CommandLine, StatusGetsInOnceAccessIsGranted) {
  CliRig rig;
  emu::ReceiverConfig config = receiver();
  config.faults.refuseOpen = OpenFailure::accessDenied;
  const int id = rig.emulator.addReceiver(config);
  rig.firmware(kTargetDevice, 1, 2, 4, 7);
  std::thread grant([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rig.emulator.setOpenRefusal(id, OpenFailure::none);
  });
  EXPECT_EQ(rig.run({"status", "--wait", "15"}), cli::kOk) << rig.err;
  grant.join();
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.3.1")) << rig.out;
}

// Device and dongle firmware are a pair: an unusable file of either stops the upgrade before
// anything is sent, and both status and upgrade name the file and the reason.
TEST(CommandLine, AnUnusableFileIsNamedAndNothingIsSent) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  rig.firmware(kTargetDevice, 1, 2, 4, 7);
  ASSERT_TRUE(emu::writeFirmwareFile(rig.temp.file("dongle.bin"), kTargetDongle, 1, 0, 1, 3, {}));
  ASSERT_EQ(rig.run({"status"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "unusable: its header declares an empty firmware body")) << rig.out;
  ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk);
  EXPECT_TRUE(contains(rig.out, "\"problem\":\"its header declares an empty firmware body\"")) << rig.out;

  EXPECT_EQ(rig.run({"upgrade"}), cli::kTransferFailed) << rig.out;
  EXPECT_TRUE(contains(rig.err, "dongle.bin: its header declares an empty firmware body")) << rig.err;
  EXPECT_TRUE(contains(rig.err, "Nothing was sent")) << rig.err;
  EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeStart), 0u);
}

#ifndef _WIN32  // a console control event needs a console, which the tests under Wine lack
// While the firmware is written the first Ctrl+C only warns; a second within 5 s stops.
TEST(CommandLine, InterruptDuringTheTransferWarnsFirstAndStopsOnTheSecond) {
  CliRig rig;
  emu::ReceiverConfig config = receiver();
  config.faults.latencyMs = 20;  // a transfer long enough to interrupt
  rig.emulator.addReceiver(config);
  rig.firmware(kTargetDevice, 1, 2, 4, 7, 20000);
  auto result = std::async(std::launch::async, [&] { return rig.run({"upgrade"}); });
  ASSERT_TRUE(testing::waitUntil([&] { return rig.emulator.counters(0).count(emu::RequestKind::upgradeData) > 0; },
                                 20000));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "one Ctrl+C stopped it";
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), cli::kInterrupted);
  EXPECT_TRUE(contains(rig.err, "press Ctrl+C again within 5 s")) << rig.err;
  EXPECT_TRUE(contains(rig.err, "Stopped during the upgrade")) << rig.err;
}

#endif

}  // namespace
}  // namespace orbitrack
