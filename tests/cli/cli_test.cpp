#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#ifndef _WIN32
#include <termios.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/upgrade_screen.h"
#include "build_settings.h"
#include "cli/fwupdate.h"
#include "core/os.h"
#include "core/product.h"
#include "core/shown_text.h"
#include "devices/device_manager.h"
#include "e2e/e2e_rig.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orbitrack {
namespace {

using testing::CliRig;

emu::ReceiverConfig receiver() { return testing::upgradeReceiver(); }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

using Json = nlohmann::ordered_json;

// The command's JSON result read back; a discarded value (is_discarded()) when it is not JSON.
Json parsedJson(const std::string& text) { return Json::parse(text, nullptr, /*allow_exceptions=*/false); }

// A path as a JSON string's contents: Windows paths carry backslashes, which JSON doubles.
std::string jsonText(const std::string& path) {
  std::string text;
  for (const char c : path) {
    if (c == '\\') text.push_back('\\');
    text.push_back(c);
  }
  return text;
}

bool writeBytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream file(os::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

TEST(CommandLine, OptionsAndUsage) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string error;  // the message of a refusal
  };
  const Case cases[] = {
      {{"status"}, true, ""},
      {{"upgrade", "--json"}, true, ""},
      {{"--help"}, true, ""},
      {{"--version"}, true, ""},
      {{"status", "--verbose"}, true, ""},
      {{"--wait=3", "status"}, true, ""},
      {{}, false, "a command is needed"},
      {{"--json"}, false, "a command is needed"},
      {{"flash"}, false, "unknown argument: flash"},
      {{"status", "upgrade"}, false, "unknown argument: upgrade"},
      {{"status", "--bogus"}, false, "unknown argument: --bogus"},
      {{"status", "--json=no"}, false, "unknown argument: --json=no"},
      {{"--firmware-dir", "--json=x", "--json=y", "status"}, false, "unknown argument: --json=y"},
      {{"--json=x", "command"}, false, "unknown argument: --json=x"},
      // CLI11 would take these two values as none.
      {{"status", "--json=true"}, false, "unknown argument: --json=true"},
      {{"--help={}"}, false, "unknown argument: --help={}"},
      {{"status", "--verbose="}, true, ""},
      // A cluster of short options is only ever -h repeated: CLI11 would read "-h-wait 15" as
      // -h --wait 15.
      {{"-hhh-wait", "15", "status"}, false, "unknown argument: -hhh-wait"},
      {{"status", "-hx"}, false, "unknown argument: -hx"},
      {{"upgrade", "--firmware-dir", "-hx"}, true, ""},
      // "--NAME=" takes the next argument as its value, as "--NAME" does.
      {{"upgrade", "--firmware-dir=", "-hh-x"}, true, ""},
      {{"status", "--wait=", "-h-x"}, false, "bad number of seconds: -h-x"},
      {{"status", "--wait"}, false, "--wait needs a value"},
      {{"status", "--wait", "0"}, false, "bad number of seconds: 0"},
      {{"status", "--wait", "3x"}, false, "bad number of seconds: 3x"},
      {{"status", "--timeout", "86401"}, false, "bad number of seconds: 86401"},
      {{"upgrade", "--firmware-dir"}, false, "--firmware-dir needs a folder"},
      {{"upgrade", "--firmware-dir", ""}, false, "--firmware-dir needs a folder"},
      // The first mistake in the order given.
      {{"status", "--wait", "x", "--timeout", "0"}, false, "bad number of seconds: x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    cli::Options options;
    std::string error;
    EXPECT_EQ(cli::parseOptions(c.args, options, error), c.ok) << error;
    EXPECT_EQ(error, c.error);
  }
  // A value is the next argument whatever it looks like; the last of a repeated option counts.
  cli::Options options;
  std::string error;
  ASSERT_TRUE(cli::parseOptions({"upgrade", "--firmware-dir", "--json", "--wait", "4", "--wait", "9"}, options, error))
      << error;
  EXPECT_EQ(options.firmwareDir, "--json");
  EXPECT_FALSE(options.json);
  EXPECT_EQ(options.waitSeconds, 9);
  EXPECT_EQ(options.command, "upgrade");
  EXPECT_TRUE(contains(cli::usageText(), "Exit codes"));
}

// Every failure kind has its exit code; the codes are what README.md documents.
TEST(CommandLine, FailureKindsDecideTheExitCode) {
  const std::pair<UpgradeFailureKind, int> cases[] = {
      {UpgradeFailureKind::refused, 3},      {UpgradeFailureKind::noAnswer, 3}, {UpgradeFailureKind::imageUnusable, 3},
      {UpgradeFailureKind::receiverGone, 4}, {UpgradeFailureKind::notBack, 5},
  };
  for (const auto& [kind, code] : cases) {
    SCOPED_TRACE(upgradeFailureKindName(kind));
    EXPECT_EQ(cli::exitCodeOf(kind), code);
  }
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

#ifndef _WIN32  // the emulated receiver's socket is POSIX only
// ORBITRACK_EMULATOR naming a path where no emulator listens is said at once, with the path and
// the cause, instead of waiting the whole --wait for a receiver that cannot come.
TEST(CommandLine, EmulatorPathWithoutAnEmulatorIsSaidAtOnce) {
  struct Case {
    const char* name;
    const char* cause;
  };
  const Case cases[] = {{"absent.sock", "no such file"}, {"device.bin", "not a socket"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRig rig;
    rig.firmware(kTargetDevice, 1, 2, 4, 7);
    const std::string path = rig.temp.file(c.name);
    rig.backend = hid::createEmulatedBackend(path);
    EXPECT_EQ(rig.run({"status", "--wait", "2"}), cli::kNoReceiver);
    EXPECT_EQ(rig.err, "ORBITRACK_EMULATOR names " + path + ", where no emulated receiver listens: " + c.cause +
                           ". Start orbitrack-receiver-emu --socket " + path + ", or unset ORBITRACK_EMULATOR.\n");
    EXPECT_EQ(rig.run({"upgrade", "--json", "--wait", "2"}), cli::kNoReceiver);
    EXPECT_TRUE(contains(rig.out, "\"error\":{\"code\":2,")) << rig.out;
  }
}
#endif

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

// Only the receiver's file differs: its restart drops the connection, and the trackball, which was
// not touched, keeps its version to the end: in the final lines, in receiver.deviceVersion and in
// the device's "after", with the action "upToDate".
TEST(CommandLine, ADongleOnlyUpgradeEndsWithTheTrackballsVersionKnown) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "json" : "text");
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 3, 1, 2500);  // the trackball's own version
    rig.firmware(kTargetDongle, 1, 0, 1, 3, 1200);
    ASSERT_EQ(rig.run(json ? std::vector<std::string>{"upgrade", "--json"} : std::vector<std::string>{"upgrade"}),
              cli::kOk)
        << rig.err << rig.out;
    EXPECT_EQ(rig.emulator.transfer(0, kTargetDevice).started, false);
    if (!json) {
      EXPECT_TRUE(contains(rig.out, "Upgrading dongle...\n")) << rig.out;
      const std::size_t complete = rig.out.find("Upgrade complete.\n");
      ASSERT_NE(complete, std::string::npos) << rig.out;
      EXPECT_TRUE(contains(rig.out.substr(complete), "\nDongle firmware: 1.0.1.3\nDevice firmware: 1.2.3.1\n"))
          << rig.out;
      continue;
    }
    const Json result = parsedJson(rig.out);
    ASSERT_FALSE(result.is_discarded()) << rig.out;
    EXPECT_EQ(result["receiver"]["dongleVersion"], "1.0.1.3");
    EXPECT_EQ(result["receiver"]["deviceVersion"], "1.2.3.1");
    EXPECT_EQ(result["upgrade"],
              (Json{{"device", {{"action", "upToDate"}, {"before", "1.2.3.1"}, {"after", "1.2.3.1"}}},
                    {"dongle", {{"action", "upgraded"}, {"before", "1.0.0.1"}, {"after", "1.0.1.3"}}}}))
        << rig.out;
  }
}

#ifndef _WIN32  // a Windows file name cannot hold control characters
// File and folder names are the system's bytes: status, upgrade, their errors and the --verbose
// log write their control characters out, so that a name never acts on the terminal or forges a
// line of its own; the JSON result keeps the names as they are (JSON-escaped).
TEST(CommandLine, HostileFileAndFolderNamesAreWrittenOut) {
  for (const testing::HostileName& name : testing::hostileNames()) {
    SCOPED_TRACE(name.what);
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    const std::string folder = rig.temp.file("fw-" + name.raw);
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    ASSERT_TRUE(
        emu::writeFirmwareFile(folder + "/" + name.raw + ".bin", kTargetDevice, 1, 2, 4, 7, emu::makeBody(2500, 9)));
    ASSERT_TRUE(writeBytes(folder + "/" + name.raw + "-empty.bin", {}));
    rig.firmwareDir = folder;
    const std::string shownFolder = rig.temp.file("fw-" + name.shown);
    const std::string file = shownFolder + "/" + name.shown + ".bin";
    const std::string empty = shownFolder + "/" + name.shown + "-empty.bin";
    const auto safe = [&rig] {
      EXPECT_EQ(testing::unsafeLine(rig.out), "");
      EXPECT_EQ(testing::unsafeLine(rig.err), "");
    };

    ASSERT_EQ(rig.run({"status", "--verbose"}), cli::kOk) << shownText(rig.err);
    EXPECT_TRUE(contains(rig.out, "\nDevice file:     1.2.4.7  " + file + "\n")) << shownText(rig.out);
    EXPECT_TRUE(contains(rig.out, "\nNot used:        " + empty + ": 0 bytes\n")) << shownText(rig.out);
    EXPECT_TRUE(contains(rig.err, " firmware file not used: " + empty + ": 0 bytes\n")) << shownText(rig.err);
    safe();

    // The empty file stops the upgrade before anything is sent, and is named.
    EXPECT_EQ(rig.run({"upgrade", "--verbose"}), cli::kTransferFailed) << shownText(rig.err);
    EXPECT_TRUE(contains(rig.err, "\n  " + empty + ": 0 bytes\n")) << shownText(rig.err);
    EXPECT_TRUE(contains(rig.err, " firmware file for the trackball: " + file + ", version 1.2.4.7\n"))
        << shownText(rig.err);
    safe();

    ASSERT_EQ(rig.run({"upgrade", "--json"}), cli::kTransferFailed);
    const Json json = parsedJson(rig.out);
    ASSERT_FALSE(json.is_discarded()) << shownText(rig.out);
    const std::string jsonFolder = rig.temp.file("fw-" + name.json);
    EXPECT_EQ(json["firmwareFolder"], jsonFolder + "/");
    EXPECT_EQ(json["firmware"]["device"]["path"], jsonFolder + "/" + name.json + ".bin");
    EXPECT_TRUE(std::any_of(json["files"].begin(), json["files"].end(), [&](const Json& entry) {
      return entry["name"] == name.json + "-empty.bin";
    })) << shownText(rig.out);
    // The message beside it is the line standard error shows.
    EXPECT_TRUE(contains(json["error"].value("message", ""), "\n  " + empty + ": 0 bytes\n"));

    // A folder of that name that is not there.
    rig.firmwareDir = folder + "-gone";
    EXPECT_EQ(rig.run({"status"}), cli::kUsage);
    EXPECT_EQ(rig.err, "orbitrack-fwupdate: --firmware-dir " + shownFolder + "-gone: no such folder\nTry --help.\n");
  }
}
#endif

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
// A pseudo-terminal for the command line's standard output and error, as a user's terminal: what
// the program writes to it is collected, on a thread so that the program never waits for room,
// until it is closed.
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
    errorStream_ = ::fdopen(::dup(side), "w");
    stream_ = ::fdopen(side, "w");
    reader_ = std::thread([this] {
      char buf[4096];
      for (ssize_t n; (n = ::read(master_, buf, sizeof buf)) > 0;) {
        std::lock_guard<std::mutex> guard(textLock_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~Terminal() { close(); }
  std::FILE* stream() const { return stream_; }
  std::FILE* errorStream() const { return errorStream_; }
  // Where `text` shows from `from` on so far; npos while it does not.
  std::size_t find(const std::string& text, std::size_t from = 0) const {
    std::lock_guard<std::mutex> guard(textLock_);
    return text_.find(text, from);
  }
  // Closes the program's side; everything written to it.
  std::string close() {
    for (std::FILE** f : {&stream_, &errorStream_}) {
      if (*f != nullptr) std::fclose(*f);
      *f = nullptr;
    }
    // The reader sees the end once every copy of the program's side is closed.
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    std::lock_guard<std::mutex> guard(textLock_);
    return text_;
  }

 private:
  int master_ = -1;
  std::FILE* stream_ = nullptr;
  std::FILE* errorStream_ = nullptr;
  std::thread reader_;
  mutable std::mutex textLock_;
  std::string text_;
};

// Before it waits for the receiver, on a terminal, each command says what for and how long; a
// build with the placeholder IDs adds that only the emulated receiver can answer. Not into a file
// or a pipe, and not with --json, whose readers take the output as data.
TEST(CommandLine, OnATerminalSaysWhatItWaitsForAndHowLong) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool terminal;
    bool said;
  };
  const Case cases[] = {
      {"status on a terminal", {"status", "--wait", "9"}, true, true},
      {"upgrade on a terminal", {"upgrade", "--wait", "9"}, true, true},
      {"status with --json on a terminal", {"status", "--wait", "9", "--json"}, true, false},
      {"upgrade with --json on a terminal", {"upgrade", "--wait", "9", "--json"}, true, false},
      {"status into a file", {"status", "--wait", "9"}, false, false},
      {"upgrade into a file", {"upgrade", "--wait", "9"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 3, 1);  // what the trackball runs: nothing to install
    std::string shown;
    if (c.terminal) {
      Terminal terminal;
      ASSERT_NE(terminal.stream(), nullptr);
      EXPECT_EQ(rig.run(c.args, terminal.stream(), terminal.errorStream()), cli::kOk);
      shown = terminal.close();
    } else {
      EXPECT_EQ(rig.run(c.args), cli::kOk) << rig.err;
      shown = rig.out;
    }
    const std::size_t waiting = shown.find("Waiting for the receiver (up to 9 s)...\n");
    EXPECT_EQ(waiting != std::string::npos, c.said) << shown;
    EXPECT_EQ(contains(shown, "placeholder USB IDs"), c.said && settings::kPlaceholderIds) << shown;
    if (c.said) {
      EXPECT_LT(waiting, shown.find("Receiver:")) << "said after the wait:\n" << shown;
    }
  }
}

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
      // The emulated dongle refuses its block 1 of the image's 3.
      EXPECT_TRUE(contains(rig.err, "refused a firmware block it had received (at " + bytes +
                                        " of the receiver firmware, block 1 of 3)."))
          << rig.err << "\nlast bar: " << line;
    } else {
      const std::size_t line = out.rfind("progress ");
      ASSERT_NE(line, std::string::npos) << out;
      const int tenth = std::stoi(out.substr(line + 9));
      const std::size_t at = rig.err.find("(at ");
      ASSERT_NE(at, std::string::npos) << rig.err;
      const int percent = std::stoi(rig.err.substr(at + 4));
      EXPECT_EQ(percent / 10 * 10, tenth) << rig.err << out;
      EXPECT_TRUE(contains(rig.err, "(at " + std::to_string(percent) + " %, block 1 of 3).")) << rig.err;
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
      {"refused commit",
       [](emu::ReceiverConfig& c) {
         c.faults.refuseCommits = {{kTargetDevice, 1}};
       },
       cli::kTransferFailed, "refused a firmware block"},
      {"receiver gone",
       [](emu::ReceiverConfig& c) {
         c.faults.unplugAfterCommit = emu::BlockRef{kTargetDevice, 0};
       },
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

// A --timeout shorter than the upgrade ends it with its own exit code, naming the target being
// written and where it stopped (its block numbers consistent with the percentage), or, once every
// image is over, the restart it waited for; the JSON result says the same.
TEST(CommandLine, ATimeLimitShorterThanTheUpgradeSaysWhereItStopped) {
  struct Case {
    std::string name;
    std::size_t deviceBytes, dongleBytes;  // 0: no file for that target
    int restartDelayMs;                    // the receiver off the bus after its finish command
    std::string timeout;
    FirmwareTarget cutOff;  // the target being written when the limit ran out; 0: none
  };
  // About 0.2 s of virtual time a block; the limit counts from the start of the transfer.
  const Case cases[] = {
      {"in the trackball's image", 60000, 1500, 300, "3", kTargetDevice},
      {"in the receiver's image, the trackball's done", 1500, 60000, 300, "3", kTargetDongle},
      {"in the receiver's image alone", 0, 60000, 300, "3", kTargetDongle},
      {"while the receiver restarts", 1500, 1500, 60000, "10", 0},
  };
  const auto blocks = [](std::size_t bytes) { return static_cast<int>((bytes + 1023) / 1024); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool json : {false, true}) {
      SCOPED_TRACE(json ? "--json" : "text");
      CliRig rig;
      emu::ReceiverConfig config = receiver();
      config.restartDelayMs = c.restartDelayMs;
      rig.emulator.addReceiver(config);
      std::vector<std::uint8_t> body;
      if (c.deviceBytes > 0) body = rig.firmware(kTargetDevice, 1, 2, 4, 7, c.deviceBytes);
      if (c.dongleBytes > 0) {
        auto dongle = rig.firmware(kTargetDongle, 1, 0, 1, 3, c.dongleBytes);
        if (c.cutOff == kTargetDongle) body = std::move(dongle);
      }
      std::vector<std::string> args = {"upgrade", "--timeout", c.timeout};
      if (json) args.push_back("--json");
      ASSERT_EQ(rig.run(args), cli::kTimedOut) << rig.err << rig.out;
      EXPECT_TRUE(contains(rig.err, "the time limit of " + c.timeout + " s (--timeout) ran out")) << rig.err;
      if (c.cutOff != 0) {
        EXPECT_TRUE(rig.err.starts_with("Upgrade stopped: ")) << rig.err;
        const std::string name = c.cutOff == kTargetDevice ? "trackball (device)" : "receiver (dongle)";
        const std::string word = c.cutOff == kTargetDevice ? "trackball" : "receiver";
        const std::string at = "while the " + name + " was being written (at ";
        const std::size_t from = rig.err.find(at);
        ASSERT_NE(from, std::string::npos) << rig.err;
        int percent = -1, block = -1, count = -1;
        ASSERT_EQ(std::sscanf(rig.err.c_str() + from + at.size(), "%d %%, block %d of %d)", &percent, &block, &count),
                  3)
            << rig.err;
        const int imageBlocks = blocks(c.cutOff == kTargetDevice ? c.deviceBytes : c.dongleBytes);
        EXPECT_EQ(count, imageBlocks);
        EXPECT_GE(block, 0);
        EXPECT_LT(block, count);
        // The percentage is of both images' blocks, the trackball's first.
        const int before = c.cutOff == kTargetDongle ? blocks(c.deviceBytes) : 0;
        EXPECT_EQ(percent, DeviceManager::percentOf(blocks(c.deviceBytes) + blocks(c.dongleBytes), before + block));
        EXPECT_TRUE(contains(rig.err, "The " + word +
                                          "'s firmware may be left part-written: keep the receiver "
                                          "plugged in and run the upgrade again with a longer --timeout"))
            << rig.err;
        // The target really holds part of its image only.
        EXPECT_LT(rig.emulator.receivedImage(0, c.cutOff).size(), body.size());
      } else {
        EXPECT_TRUE(contains(rig.err, "Upgrade not verified: the time limit of " + c.timeout +
                                          " s (--timeout) ran out while waiting for the receiver to restart. The "
                                          "firmware was written in full"))
            << rig.err;
        EXPECT_FALSE(contains(rig.err, "part-written")) << rig.err;
      }
      if (!json) continue;
      const Json result = parsedJson(rig.out);
      ASSERT_FALSE(result.is_discarded()) << rig.out;
      EXPECT_EQ(result["error"]["code"], cli::kTimedOut);
      EXPECT_EQ(result["error"]["timeLimitSeconds"], std::stoi(c.timeout));
      std::string message = rig.err;
      while (!message.empty() && message.back() == '\n') message.pop_back();
      EXPECT_EQ(result["error"]["message"], message);
      for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
        const bool device = target == kTargetDevice;
        const std::string action = (device ? c.deviceBytes : c.dongleBytes) == 0 ? "noFile"
                                   : target == c.cutOff                          ? "timedOut"
                                                                                 : "notCompleted";
        EXPECT_EQ(result["upgrade"][device ? "device" : "dongle"]["action"], action) << rig.out;
      }
    }
  }
}

// The limit without --timeout, for sizes up to the largest body accepted: never below the least
// limit, and at least twice what the blocks take at the slowest pace the transfer keeps (69
// packets a block, each written 5 ms after the last, the block check, and the commit written
// 20 ms after it is taken up: 375 ms a block), with the finish commands and the 30 s come-back wait.
TEST(CommandLine, TheDefaultTimeLimitAllowsForTheImagesSizes) {
  struct Case {
    std::int64_t deviceBytes, dongleBytes;
    double slowestTransferSeconds;  // 375 ms for each block of both images
  };
  constexpr std::int64_t kMiB = 1024 * 1024;
  const Case cases[] = {
      {0, 0, 0.0},
      {12000, 6000, 12 * 0.375 + 6 * 0.375},
      {1, 0, 0.375},
      {2 * kMiB, 0, 2048 * 0.375},
      {0, 2 * kMiB + 1, 2049 * 0.375},
      {64 * kMiB, 0, 65536 * 0.375},              // 6.8 h; at the usual 32 packets a block 3.6 h
      {64 * kMiB, 64 * kMiB, 2 * 65536 * 0.375},  // beyond the day --timeout takes at most
  };
  int previous = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.deviceBytes) + " + " + std::to_string(c.dongleBytes) + " bytes");
    const int seconds = cli::defaultUpgradeSeconds(c.deviceBytes, c.dongleBytes);
    EXPECT_GE(seconds, cli::kLeastUpgradeSeconds);
    EXPECT_GE(seconds, 2 * (c.slowestTransferSeconds + 31));
    // Still a limit: a transfer that stalls is ended within a few times its own length.
    EXPECT_LE(seconds, std::max(3 * (c.slowestTransferSeconds + 31), double{cli::kLeastUpgradeSeconds}));
    EXPECT_GE(seconds, previous) << "a larger image got less time";
    previous = seconds;
  }
  EXPECT_EQ(cli::defaultUpgradeSeconds(-5, 0), cli::kLeastUpgradeSeconds);
}

// The limit without --timeout against the transfer's real pace: upgrades of 200 blocks, in the
// variant with 32 packets a block and in the one with 69, each take a share of the virtual time
// that, scaled up to the largest body accepted, still ends within that body's default limit; and
// the command uses that default, as its support log says.
TEST(CommandLine, TheDefaultTimeLimitCoversTheMeasuredPaceOfTheLargestImage) {
  constexpr std::int64_t kBytes = 200 * 1024, kLargest = std::int64_t{65536} * 1024;
  for (const std::uint16_t page : {kUsagePageVariant0, kUsagePageVariant1}) {
    SCOPED_TRACE(page);
    CliRig rig;
    emu::ReceiverConfig config = receiver();
    config.interfaces[0].usagePage = page;
    rig.emulator.addReceiver(config);
    rig.firmware(kTargetDevice, 1, 2, 4, 7, kBytes);
    const std::int64_t start = rig.clock.nowMs();
    ASSERT_EQ(rig.run({"upgrade", "--verbose"}), cli::kOk) << rig.out;
    // The whole command, the wait for the versions and the restart included.
    const double seconds = static_cast<double>(rig.clock.nowMs() - start) / 1000.0;
    EXPECT_LT(seconds * (kLargest / kBytes), cli::defaultUpgradeSeconds(kLargest, 0)) << seconds << " s";
    EXPECT_TRUE(
        contains(rig.err, "time limit of the upgrade: " + std::to_string(cli::defaultUpgradeSeconds(kBytes, 0)) +
                              " s, from the images' sizes"))
        << rig.err.substr(0, 2000);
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
    const Json json = parsedJson(rig.out);
    ASSERT_FALSE(json.is_discarded()) << rig.out;
    EXPECT_EQ(json["firmwareFolder"], rig.temp.path());
    EXPECT_EQ(json["firmware"]["device"], (Json{{"version", "1.2.4.7"},
                                                {"path", rig.temp.file("device.bin")},
                                                {"problem", ""},
                                                {"size", 2532},
                                                {"usable", true},
                                                {"updateAvailable", true}}));
    EXPECT_EQ(json["firmware"]["dongle"]["usable"], true);
    EXPECT_EQ(json["firmware"]["dongle"]["updateAvailable"], false);
    EXPECT_FALSE(json.contains("error")) << rig.out;
    // The fields in the order the output has always had, without a blank between them.
    EXPECT_TRUE(contains(rig.out,
                         "{\"receiver\":{\"connected\":true,\"protocolVariant\":0,\"dongleVersion\":\"1.0.0.1\","
                         "\"deviceVersion\":\"1.2.3.1\",\"linkUp\":true},\"firmwareFolder\":"))
        << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"device\":{\"version\":\"1.2.4.7\",\"path\":\"" +
                                      jsonText(rig.temp.file("device.bin")) +
                                      "\",\"problem\":\"\",\"size\":2532,\"usable\":true,\"updateAvailable\":true}"))
        << rig.out;
  }
  {
    SCOPED_TRACE("upgrade of the trackball only");
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 4, 7, 2500);
    ASSERT_EQ(rig.run({"upgrade", "--json"}), cli::kOk) << rig.err;
    const Json json = parsedJson(rig.out);
    ASSERT_FALSE(json.is_discarded()) << rig.out;
    EXPECT_EQ(json["upgrade"], (Json{{"device", {{"action", "upgraded"}, {"before", "1.2.3.1"}, {"after", "1.2.4.7"}}},
                                     {"dongle", {{"action", "noFile"}, {"before", "1.0.0.1"}, {"after", "1.0.0.1"}}}}))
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
    const Json json = parsedJson(rig.out);
    ASSERT_FALSE(json.is_discarded()) << rig.out;
    EXPECT_EQ(json["upgrade"]["device"]["action"], "failed");
    EXPECT_EQ(json["upgrade"]["device"]["before"], "1.2.3.1");
    EXPECT_EQ(json["upgrade"]["dongle"]["action"], "notCompleted");
    EXPECT_EQ(json["error"]["code"], 3);
    const std::string message = json["error"].value("message", "");
    EXPECT_TRUE(message.starts_with("Upgrade failed: ")) << message;
    EXPECT_TRUE(contains(message, "refused a firmware block")) << message;
  }
  {
    SCOPED_TRACE("no receiver");
    CliRig rig;
    rig.firmware(kTargetDevice, 1, 2, 4, 7);
    ASSERT_EQ(rig.run({"status", "--json", "--wait", "1"}), cli::kNoReceiver);
    const Json json = parsedJson(rig.out);
    ASSERT_FALSE(json.is_discarded()) << rig.out;
    EXPECT_EQ(json["receiver"]["connected"], false);
    EXPECT_EQ(json["firmware"]["device"]["updateAvailable"], false);  // the target's version is unknown
    EXPECT_EQ(json["error"], (Json{{"code", 2}, {"message", "No receiver found within 1 s."}}));
  }
}

#ifndef _WIN32  // a Windows path is UTF-16, always UTF-8 once converted
// A folder name is bytes, not always UTF-8: such bytes come out as U+FFFD, and the rest of the
// result is still there and right.
TEST(CommandLine, JsonStaysValidForAFolderNameThatIsNotUtf8) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  const std::string folder = rig.temp.file("firmware-\xff\xfe-old");
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_TRUE(emu::writeFirmwareFile(folder + "/device.bin", kTargetDevice, 1, 2, 4, 7, emu::makeBody(2500, 9)));
  rig.firmwareDir = folder;
  ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk) << rig.err;
  const Json json = parsedJson(rig.out);
  ASSERT_FALSE(json.is_discarded()) << rig.out;
  const std::string shown = rig.temp.file("firmware-\uFFFD\uFFFD-old");  // U+FFFD for each byte
  EXPECT_EQ(json["firmwareFolder"], shown + "/");
  EXPECT_EQ(json["firmware"]["device"]["path"], shown + "/device.bin");
  EXPECT_EQ(json["firmware"]["device"]["version"], "1.2.4.7");
  EXPECT_EQ(json["firmware"]["device"]["size"], 2532);
  EXPECT_EQ(json["firmware"]["device"]["updateAvailable"], true);
  EXPECT_EQ(json["receiver"]["deviceVersion"], "1.2.3.1");
  ASSERT_EQ(json["files"].size(), 1u);
  EXPECT_EQ(json["files"][0]["name"], "device.bin");
}
#endif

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

// The bar names the target with its bytes, and the rate and the time left where the terminal has
// room: a narrower one gives up the rate, then the time left, then bar width and words, so that
// the line stays shorter than the terminal is wide and a redraw never wraps onto a new row.
// A failure's message on a terminal: broken at word ends within the width, never inside a word
// that fits, continuation lines indented as their line was.
TEST(CommandLine, MessagesWrapAtWordEndsWithinTheTerminal) {
  struct Case {
    std::string text;
    int columns;
    std::string wrapped;
  };
  const Case cases[] = {
      {"short line\n", 80, "short line\n"},
      {"one two three four\n", 9, "one two\nthree\nfour\n"},
      {"one two three\nfour five six\n", 8, "one two\nthree\nfour\nfive six\n"},
      {"exactly10!", 10, "exactly10!"},
      {"  indented words go on\n", 12, "  indented\n  words go\n  on\n"},
      {"a   b", 3, "a\nb"},                                                      // the blanks at a break go
      {"/a/very/long/path.bin is bad", 8, "/a/very/\nlong/pat\nh.bin is\nbad"},  // cut where nothing fits
      {"/aaaaaaaa\xc3\xa9.bin", 10, "/aaaaaaaa\n\xc3\xa9.bin"},                  // never inside a character
      {"no width", 0, "no width"},
      {"", 80, ""},
  };
  for (const auto& c : cases) {
    const std::string wrapped = cli::wrappedText(c.text, c.columns);
    EXPECT_EQ(wrapped, c.wrapped) << "'" << c.text << "' at " << c.columns;
    if (c.columns > 0) {
      for (const std::string& line : testing::splitLines(wrapped)) {
        EXPECT_LE(static_cast<int>(line.size()), c.columns) << line;
      }
    }
  }
  // A whole failure text at 80 columns keeps every word whole.
  const std::string failure =
      "Upgrade failed: The trackball (device) stopped answering during its firmware transfer: the receiver takes "
      "no reports (at 0.9/11.7 KiB of the trackball firmware, block 1 of 12, error 110: Connection timed out). "
      "Re-plug the receiver, wait until its versions show, then start the upgrade again.\n";
  std::string joined = cli::wrappedText(failure, 80);
  for (char& ch : joined) {
    if (ch == '\n') ch = ' ';
  }
  EXPECT_EQ(joined.substr(0, joined.size() - 1), failure.substr(0, failure.size() - 1));
}

TEST(CommandLine, ProgressBarFitsTheTerminalDroppingRateAndTimeLeftFirst) {
  struct Case {
    const char* target;
    std::int64_t done, total;
    double rate;
    int columns;
    std::string text;
  };
  const Case cases[] = {
      {"trackball", 0, 65536, 0.0, 80, "Writing trackball firmware [........................] 0.0/64.0 KiB"},
      {"trackball", 16384, 65536, 2048.0, 120,
       "Writing trackball firmware [######..................] 16.0/64.0 KiB  2.0 KiB/s  0:24 left"},
      {"trackball", 16384, 65536, 2048.0, 80,
       "Writing trackball firmware [######..................] 16.0/64.0 KiB  0:24 left"},
      // Bytes of four digits leave room for a narrower bar and the time left.
      {"trackball", 524288, 1048576, 2048.0, 80,
       "Writing trackball firmware [###########...........] 512.0/1024.0 KiB  4:16 left"},
      {"receiver", 40000, 32768, 1024.0, 200,  // clamped to the image
       "Writing receiver firmware [########################] 32.0/32.0 KiB  1.0 KiB/s  0:00 left"},
      {"receiver", 0, 0, 0.0, 80, "Writing receiver firmware [........................] 0.0/0.0 KiB"},
      {"trackball", 16384, 65536, 2048.0, 60, "Writing trackball firmware [####............] 16.0/64.0 KiB"},
      {"trackball", 16384, 65536, 2048.0, 40, "trackball [###..........] 16.0/64.0 KiB"},
      {"receiver", 32768, 32768, 2048.0, 30, "receiver [####] 32.0/32.0 KiB"},
      {"trackball", 16384, 65536, 2048.0, 20, "trackball 16.0/64.0"},
      {"trackball", 16384, 65536, 2048.0, 0, "t"},
  };
  for (const auto& c : cases) {
    const std::string text = cli::progressBarText(c.target, c.done, c.total, c.rate, c.columns);
    EXPECT_EQ(text, c.text) << c.target << " " << c.done << " at " << c.columns;
    EXPECT_LT(static_cast<int>(text.size()), std::max(c.columns, 2)) << text;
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
      {"access denied",
       [](emu::ReceiverConfig& c) { c.faults.refuseOpen = OpenFailure::accessDenied; },
       cli::kAccessDenied,
#ifdef _WIN32
       {"Permission denied", "Windows refused to open it", screentext::kAccessAdvice}},
#else
       {"Permission denied", std::string(" 70-orbitrack-receiver.rules into ") + settings::kUdevRulesDir + "/ ",
        "udevadm control --reload", "udevadm trigger --subsystem-match=hidraw",
        "the local seat's active session), not to SSH", "over SSH, run the tool with sudo"}},
#endif
      // Held by a program that the system does not name.
      {"busy",
       [](emu::ReceiverConfig& c) { c.faults.refuseOpen = OpenFailure::busy; },
       cli::kBusy,
       {"The receiver is in use by another program.\nClose it, or wait until it ends, then run this again.\n"}},
      // A receiver whose firmware holds another key hears nothing the tool says.
      {"no versions",
       [](emu::ReceiverConfig& c) {
         c.key = {9, 9, 9, 9};
       },
       cli::kNotVerified,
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
    // A second after the first refusal.
    EXPECT_TRUE(rig.virtualClock.stepUntil([&] { return rig.emulator.counters(id).opensRefused > 0; }, 100));
    rig.virtualClock.let(1000);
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
  EXPECT_TRUE(contains(rig.out, "unusable: header declares an empty body")) << rig.out;
  ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk);
  EXPECT_TRUE(contains(rig.out, "\"problem\":\"header declares an empty body\"")) << rig.out;

  EXPECT_EQ(rig.run({"upgrade"}), cli::kTransferFailed) << rig.out;
  EXPECT_TRUE(contains(rig.err, "dongle.bin: header declares an empty body")) << rig.err;
  EXPECT_TRUE(contains(rig.err, "Nothing was sent")) << rig.err;
  EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeStart), 0u);
}

// Every .bin file of the folder is accounted for, each case beside a receiver file the dongle
// already runs: status names a file not used with its reason; upgrade stops before anything is
// sent when a file is not firmware at all or is this model's and cannot be installed, and neither
// a line nor a JSON field calls a target without a usable file up to date.
TEST(CommandLine, EveryFirmwareFileIsNamedTrulyBesideAGoodReceiverFile) {
  const auto raw = [](std::vector<std::uint8_t> bytes) { return bytes; };
  const auto fw = [](FirmwareTarget target, int d, std::size_t size = 1500,
                     std::array<std::uint8_t, 3> model = kProduct.modelCode) {
    return emu::firmwareFileBytes(target, 1, 2, 3, d, emu::makeBody(size, 9), model);
  };
  std::vector<std::uint8_t> shortBody = fw(kTargetDevice, 7, 12000);
  shortBody.resize(32 + 4968);
  const std::string junk = "This is not a firmware file, really!!!!\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;  // beside receiver.bin
    std::string statusLine;                                                // in `status`, after the folder's path
    int upgradeCode;
    std::string upgradeLine;   // in `upgrade`'s output or errors, after the folder's path
    std::string deviceAction;  // in `upgrade --json`
    std::string dongleAction;
  };
  const Case cases[] = {
      {"0 bytes",
       {{"trackball.bin", raw({})}},
       "Not used:        @trackball.bin: 0 bytes",
       cli::kTransferFailed,
       "  @trackball.bin: 0 bytes\n",
       "noFile",
       "notChecked"},
      {"10 bytes",
       {{"trackball.bin", raw(std::vector<std::uint8_t>(10, 0x5A))}},
       "Not used:        @trackball.bin: shorter than the 32-byte header",
       cli::kTransferFailed,
       "  @trackball.bin: shorter than the 32-byte header\n",
       "noFile",
       "notChecked"},
      {"junk of 40 bytes",
       {{"trackball.bin", raw({junk.begin(), junk.end()})}},
       "Not used:        @trackball.bin: header declares 1634038304 bytes, more than an upgrade can carry",
       cli::kTransferFailed,
       "  @trackball.bin: header declares 1634038304 bytes",
       "noFile",
       "notChecked"},
      {"other model",
       {{"trackball.bin", fw(kTargetDevice, 7, 1500, {0x12, 0x34, 0x56})}},
       "Not used:        @trackball.bin: model code 123456 is not this model's",
       cli::kOk,
       "There is no trackball firmware file; the receiver's firmware is up to date.\n",
       "noFile",
       "upToDate"},
      {"unknown target",
       {{"trackball.bin", fw(7, 7)}},
       "Not used:        @trackball.bin: unknown target 7",
       cli::kTransferFailed,
       "  @trackball.bin: unknown target 7\n",
       "noFile",
       "notChecked"},
      {"short body",
       {{"trackball.bin", shortBody}},
       "Device file:     1.2.3.7  @trackball.bin\n                 unusable: header declares 12000 bytes, file holds 4968",
       cli::kTransferFailed,
       "  @trackball.bin: header declares 12000 bytes, file holds 4968\n",
       "unusable",
       "notChecked"},
      // Name order without case: B1.bin comes after a2.bin and wins, whatever the order written.
      // It holds the trackball's own version; a2.bin would have upgraded it.
      {"two trackball files",
       {{"a2.bin", fw(kTargetDevice, 9)}, {"B1.bin", fw(kTargetDevice, 1)}},
       "Device file:     1.2.3.1  @B1.bin\nDongle file:     1.0.0.1  @receiver.bin\n"
       "Not used:        @a2.bin: another file for the trackball was used",
       cli::kOk,
       "Firmware is up to date.\n",
       "upToDate",
       "upToDate"},
      {"two trackball files written in the other order",
       {{"B1.bin", fw(kTargetDevice, 1)}, {"a2.bin", fw(kTargetDevice, 9)}},
       "Not used:        @a2.bin: another file for the trackball was used",
       cli::kOk,
       "Firmware is up to date.\n",
       "upToDate",
       "upToDate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    ASSERT_TRUE(
        emu::writeFirmwareFile(rig.temp.file("receiver.bin"), kTargetDongle, 1, 0, 0, 1, emu::makeBody(1200, 10)));
    for (const auto& [name, bytes] : c.files) ASSERT_TRUE(writeBytes(rig.temp.file(name), bytes)) << name;
    const auto withFolder = [&rig](std::string text) {
      for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, rig.temp.path());
        at += rig.temp.path().size();
      }
      return text;
    };

    EXPECT_EQ(rig.run({"status"}), cli::kOk) << rig.err;
    EXPECT_TRUE(contains(rig.out, withFolder(c.statusLine))) << rig.out;
    EXPECT_TRUE(contains(rig.out, "Dongle file:     1.0.0.1  " + rig.temp.file("receiver.bin"))) << rig.out;

    EXPECT_EQ(rig.run({"upgrade"}), c.upgradeCode) << rig.out << rig.err;
    EXPECT_TRUE(contains(rig.out + rig.err, withFolder(c.upgradeLine))) << rig.out << rig.err;
    if (c.upgradeCode != cli::kOk) {
      EXPECT_TRUE(contains(rig.err, "Nothing was sent")) << rig.err;
    }
    EXPECT_FALSE(contains(rig.out, "Firmware is up to date") && c.deviceAction != "upToDate") << rig.out;

    EXPECT_EQ(rig.run({"upgrade", "--json"}), c.upgradeCode) << rig.err;
    EXPECT_TRUE(contains(rig.out, "\"upgrade\":{\"device\":{\"action\":\"" + c.deviceAction + "\"")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"dongle\":{\"action\":\"" + c.dongleAction + "\"")) << rig.out;
    // No field contradicts another: an update only from a usable file, and where nothing was
    // looked at the receiver is unknown, not absent.
    EXPECT_FALSE(contains(rig.out, "\"usable\":false,\"updateAvailable\":true")) << rig.out;
    EXPECT_TRUE(contains(rig.out, c.upgradeCode == cli::kOk ? "\"connected\":true" : "\"connected\":null")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\"files\":[")) << rig.out;
    for (const auto& [name, bytes] : c.files) {
      EXPECT_TRUE(contains(rig.out, "{\"name\":\"" + name + "\",\"path\":\"" + jsonText(rig.temp.file(name)) + "\""))
          << name << ": " << rig.out;
    }
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeStart), 0u);
  }
}

// A folder that is not there, a file named as the folder, and a folder without a firmware file
// for this model are told apart; the first two are usage errors for both commands.
TEST(CommandLine, FirmwareFolderMessagesTellTheCasesApart) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  ASSERT_TRUE(writeBytes(rig.temp.file("notes.txt"), {'h', 'i'}));
  const std::string missing = rig.temp.file("absent");
  const std::string file = rig.temp.file("notes.txt");
  for (const char* command : {"status", "upgrade"}) {
    SCOPED_TRACE(command);
    rig.firmwareDir = missing;
    EXPECT_EQ(rig.run({command, "--wait", "1"}), cli::kUsage);
    EXPECT_EQ(rig.err, "orbitrack-fwupdate: --firmware-dir " + missing + ": no such folder\nTry --help.\n");
    rig.firmwareDir = file;
    EXPECT_EQ(rig.run({command, "--wait", "1"}), cli::kUsage);
    EXPECT_EQ(rig.err, "orbitrack-fwupdate: --firmware-dir " + file +
                           ": this is a file, not a folder; name the folder that holds the .bin files\n"
                           "Try --help.\n");
  }
  // An existing folder without a file for this model: status still reports the receiver, and
  // says so; upgrade ends with 6 before it looks for the receiver, which JSON leaves unknown.
  rig.firmwareDir.reset();
  ASSERT_EQ(rig.run({"status"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "Device firmware: 1.2.3.1")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "No firmware file for this model in " + rig.temp.path() + "\n")) << rig.out;
  ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "{\"receiver\":{\"connected\":true,")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "\"firmwareFolder\":\"" + jsonText(rig.temp.path()) + "\"")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "\"files\":[]")) << rig.out;
  ASSERT_EQ(rig.run({"upgrade", "--json"}), cli::kNoFirmware) << rig.err;
  EXPECT_TRUE(contains(rig.out,
                       "{\"receiver\":{\"connected\":null,\"protocolVariant\":null,\"dongleVersion\":null,"
                       "\"deviceVersion\":null,\"linkUp\":null}"))
      << rig.out;
  EXPECT_TRUE(contains(rig.out, "\"upgrade\":{\"device\":{\"action\":\"noFile\",\"before\":null,\"after\":null}"))
      << rig.out;
}

#ifndef _WIN32  // the search folders come from the XDG variables here
// Without --firmware-dir and no folder of the search holding a file for this model, no folder was
// found: JSON says null, and status says where it looked.
TEST(CommandLine, NoFirmwareFolderFoundIsNull) {
  CliRig rig;
  rig.emulator.addReceiver(receiver());
  const std::string dataHome = rig.temp.file("home"), dataDirs = rig.temp.file("system");
  ASSERT_EQ(::setenv("XDG_DATA_HOME", dataHome.c_str(), 1), 0);
  ASSERT_EQ(::setenv("XDG_DATA_DIRS", dataDirs.c_str(), 1), 0);
  rig.firmwareDir = "";
  ASSERT_EQ(rig.run({"status", "--json"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "\"firmwareFolder\":null,")) << rig.out;
  ASSERT_EQ(rig.run({"status"}), cli::kOk) << rig.err;
  EXPECT_TRUE(contains(rig.out, "No firmware file for this model was found. Looked in:\n")) << rig.out;
  EXPECT_TRUE(contains(rig.out, "  " + dataHome + "/orbitrack/firmware/\n")) << rig.out;
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_DATA_DIRS");
}
#endif

#ifndef _WIN32  // FIFOs, links and the XDG variables
// What was checked is what is sent: a file that is no longer what the scan read when the upgrade
// loads it stops the upgrade before anything is sent, naming the file. The receiver's first
// request comes after the scan and long before the load, so the file is changed there. A FIFO in
// its place must not be waited on (the test's time limit ends a load that blocks).
TEST(CommandLine, AFileChangedBetweenTheScanAndTheLoadStopsTheUpgrade) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"another valid version",
       [](const std::string& path) {
         EXPECT_TRUE(emu::writeFirmwareFile(path + ".new", kTargetDevice, 1, 2, 4, 9, emu::makeBody(1500, 3)));
         std::filesystem::rename(path + ".new", path);
       }},
      {"cut short", [](const std::string& path) { std::filesystem::resize_file(path, 700); }},
      {"a FIFO",
       [](const std::string& path) {
         std::filesystem::remove(path);
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    rig.firmware(kTargetDevice, 1, 2, 4, 7);
    const std::string path = rig.temp.file("device.bin");
    std::once_flag changed;
    rig.emulator.setLogger([&](const std::string&) { std::call_once(changed, [&] { c.change(path); }); });

    EXPECT_EQ(rig.run({"upgrade"}), cli::kTransferFailed) << rig.err;
    rig.emulator.setLogger({});
    EXPECT_TRUE(contains(rig.err, "Upgrade failed: " + path + ": it changed since it was read. Nothing was sent"))
        << rig.err;
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeStart), 0u);
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeData), 0u);
  }
}

// A firmware folder that cannot be opened or listed: named, a usage mistake with the system's
// words; in the search, a line of its own while the search goes on to the next folder. Root too
// is refused a link loop and a path too long; permissions refuse only others.
TEST(CommandLine, AFirmwareFolderThatCannotBeReadSaysWhy) {
  // Makes `folder` one that cannot be read, and returns the path that names it then.
  using Make = std::function<std::string(const std::string& folder)>;
  struct Case {
    const char* name;
    Make make;
    int systemCode;
    bool refusedByPermissions;
  };
  const Case cases[] = {
      {"a link to itself",
       [](const std::string& folder) {
         std::filesystem::create_symlink(folder, folder);
         return folder;
       },
       ELOOP, false},
      {"a path longer than PATH_MAX", [](const std::string& folder) { return folder + std::string(PATH_MAX, 'x'); },
       ENAMETOOLONG, false},
      {"no permission",
       [](const std::string& folder) {
         std::filesystem::create_directory(folder);
         std::filesystem::permissions(folder, std::filesystem::perms::none);
         return folder;
       },
       EACCES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case: skipping it ends the test.
    if (c.refusedByPermissions && ::geteuid() == 0) GTEST_SKIP() << c.name << ": permissions do not refuse root";
    CliRig rig;
    rig.emulator.addReceiver(receiver());
    const std::string words = os::systemErrorWords(c.systemCode);
    const std::string named = c.make(rig.temp.file("named"));
    for (const char* command : {"status", "upgrade"}) {
      rig.firmwareDir = named;
      EXPECT_EQ(rig.run({command, "--wait", "1"}), cli::kUsage) << command;
      EXPECT_EQ(rig.err, "orbitrack-fwupdate: --firmware-dir: cannot read " + named + ": " + words + "\nTry --help.\n");
    }

    // The search: the user's folder cannot be read, the system's holds the trackball's file.
    const std::string system = rig.temp.file("system");
    std::filesystem::create_directories(rig.temp.file("home/orbitrack"));
    std::filesystem::create_directories(system + "/orbitrack/firmware");
    ASSERT_TRUE(emu::writeFirmwareFile(system + "/orbitrack/firmware/device.bin", kTargetDevice, 1, 2, 4, 7,
                                       emu::makeBody(1500, 9)));
    const std::string userFolder = c.make(rig.temp.file("home/orbitrack/firmware"));
    const std::string dataHome = userFolder.substr(0, userFolder.size() - std::string("/orbitrack/firmware").size());
    ASSERT_EQ(::setenv("XDG_DATA_HOME", c.systemCode == ENAMETOOLONG ? userFolder.c_str() : dataHome.c_str(), 1), 0);
    ASSERT_EQ(::setenv("XDG_DATA_DIRS", system.c_str(), 1), 0);
    rig.firmwareDir = "";
    EXPECT_EQ(rig.run({"status", "--verbose"}), cli::kOk) << rig.err;
    const std::string searched = c.systemCode == ENAMETOOLONG ? userFolder + "/orbitrack/firmware/" : userFolder + "/";
    const std::string problem = "cannot read " + searched + ": " + words;
    EXPECT_TRUE(contains(rig.out, "\nSkipped:         " + problem + "\n")) << rig.out;
    EXPECT_TRUE(contains(rig.out, "\nDevice file:     1.2.4.7  " + system + "/orbitrack/firmware/device.bin\n"))
        << rig.out;
    // The log cuts a long line, so only its start is compared.
    EXPECT_TRUE(contains(rig.err, " firmware folder not read: " + problem.substr(0, 120))) << rig.err;
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
    std::error_code ignored;  // so that the folders can be removed
    std::filesystem::permissions(userFolder, std::filesystem::perms::owner_all, ignored);
    std::filesystem::permissions(named, std::filesystem::perms::owner_all, ignored);
  }
}
#endif

#ifndef _WIN32  // a console control event needs a console, which the tests under Wine lack
// While the firmware is written the first Ctrl+C only warns; a second within 5 s stops.
TEST(CommandLine, InterruptDuringTheTransferWarnsFirstAndStopsOnTheSecond) {
  CliRig rig{CliRig::Time::real};  // the 5 s between the two are the user's
  emu::ReceiverConfig config = receiver();
  config.faults.latencyMs = 20;  // a transfer long enough to interrupt
  rig.emulator.addReceiver(config);
  rig.firmware(kTargetDevice, 1, 2, 4, 7, 20000);
  auto result = std::async(std::launch::async, [&] { return rig.run({"upgrade"}); });
  ASSERT_TRUE(
      testing::waitUntil([&] { return rig.emulator.counters(0).count(emu::RequestKind::upgradeData) > 0; }, 20000));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout) << "one Ctrl+C stopped it";
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), cli::kInterrupted);
  EXPECT_TRUE(contains(rig.err, "press Ctrl+C again within 5 s")) << rig.err;
  EXPECT_TRUE(contains(rig.err, "Stopped during the upgrade")) << rig.err;
}

// On a terminal the warning is not written onto the progress bar's line: that line is ended
// first, and the bar is drawn again below the warning.
TEST(CommandLine, InterruptWarningStartsOnALineOfItsOwnBelowTheProgressBar) {
  Terminal terminal;
  ASSERT_NE(terminal.stream(), nullptr);
  ASSERT_NE(terminal.errorStream(), nullptr);
  CliRig rig{CliRig::Time::real};  // the 5 s between the two are the user's
  emu::ReceiverConfig config = receiver();
  config.faults.latencyMs = 20;  // a transfer long enough to interrupt
  rig.emulator.addReceiver(config);
  rig.firmware(kTargetDevice, 1, 2, 4, 7, 20000);
  auto result =
      std::async(std::launch::async, [&] { return rig.run({"upgrade"}, terminal.stream(), terminal.errorStream()); });
  auto shown = [&](const std::string& text, std::size_t from = 0) {
    return terminal.find(text, from) != std::string::npos;
  };
  ASSERT_TRUE(testing::waitUntil([&] { return shown("Writing trackball firmware ["); }, 20000));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return shown("press Ctrl+C again"); }, 20000));
  const std::size_t warning = terminal.find("Stopping now");
  ASSERT_NE(warning, std::string::npos);
  EXPECT_TRUE(testing::waitUntil([&] { return shown("Writing trackball firmware [", warning); }, 20000))
      << "the bar is not drawn again below the warning";
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(result.get(), cli::kInterrupted);
  const std::string screen = terminal.close();
  ASSERT_GT(warning, 0u);
  EXPECT_EQ(screen[warning - 1], '\n') << "written onto the bar's line: "
                                       << screen.substr(warning > 80 ? warning - 80 : 0, 120);
}

#endif

}  // namespace
}  // namespace orbitrack
