// Faults over the phases of an upgrade, end to end: each row injects one fault into the emulated
// receiver, runs the upgrade through the command line or the window's screen logic, and checks
// what that front end ends with, what the receiver and trackball hold afterwards, and that no wait
// runs into its limit. After a re-plug a second upgrade must finish the job. The front end and the
// receiver share the rig's virtual clock: the time-outs, restarts and the 30 s come-back watch
// pass at once.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/os.h"
#include "e2e_rig.h"
#include "window_rig.h"

namespace orbitrack {
namespace {

using emu::RequestKind;
using testing::CliRig;
using testing::E2eRig;
using testing::elapsedMs;
using testing::Window;

// Three device blocks (the middle one is block 1), two dongle blocks.
constexpr std::size_t kDeviceSize = 3000;
constexpr std::size_t kDongleSize = 1500;
constexpr int kReplugMs = 200;
// No single upgrade of a row may take longer; the command line's own limit is above it, so a hang
// shows here and not only in its exit code.
constexpr int kRunLimitMs = 25000;
const char* const kRunLimitArg = "30";

enum class Via { commandLine, window };
enum class Images { device, both };
enum class Outcome { done, refused, noAnswer, gone, notBack, noReceiver, notCompared };

// What the receiver holds: each target's version (old or its file's) and how many leading bytes of
// its file's body it stored in its latest transfer (kAll: the whole body).
constexpr int kAll = -1;
struct Holds {
  bool deviceNew = false;
  bool dongleNew = false;
  int deviceBytes = 0;
  int dongleBytes = 0;
};
constexpr Holds kUntouched{};
constexpr Holds kDeviceInstalled{true, false, kAll, 0};
constexpr Holds kBothInstalled{true, true, kAll, kAll};
constexpr Holds oldWith(int deviceBytes, int dongleBytes = 0) { return {false, false, deviceBytes, dongleBytes}; }
constexpr Holds kDeviceOnlyNew{true, false, kAll, kAll};  // the dongle's transfer done but not installed

using Inject = std::function<void(emu::Faults&)>;
// Runs beside the front end, on the rig's clock, and says whether it could do its part.
using Meanwhile = std::function<bool(emu::Emulator&, testing::VirtualClock&)>;

struct Row {
  const char* phase;
  const char* fault;
  Via via;
  Images images;
  Inject inject;
  Outcome outcome;
  std::optional<FirmwareTarget> failed;  // the target the failure names
  Holds holds;                           // after the first upgrade
  bool upgradeAgain = false;             // after the re-plug, a second upgrade installs everything
  Meanwhile meanwhile = {};
};
void PrintTo(const Row& row, std::ostream* os) { *os << row.phase << " / " << row.fault; }

Inject none() {
  return [](emu::Faults&) {};
}
Inject lose(RequestKind kind, std::optional<FirmwareTarget> target = {}, int nth = 1, int count = 1) {
  return [=](emu::Faults& f) { f.loseRequests.push_back({{kind, target, nth}, count}); };
}
Inject silence(RequestKind kind, std::optional<FirmwareTarget> target = {}) {
  return [=](emu::Faults& f) { f.silent.push_back({kind, target}); };
}
Inject unplugAt(RequestKind kind, std::optional<FirmwareTarget> target, int nth, int replugMs = -1) {
  return [=](emu::Faults& f) {
    f.unplugAtRequest = emu::RequestRef{kind, target, nth};
    f.replugAfterMs = replugMs;
  };
}
// The receiver takes no reports from this request on (a wedged endpoint): every write fails.
Inject stopTaking(RequestKind kind, std::optional<FirmwareTarget> target = {}, int nth = 1) {
  return [=](emu::Faults& f) { f.stopTakingAtRequest = emu::RequestRef{kind, target, nth}; };
}
Inject stopTakingAtDeviceBlock(int block) {
  return [=](emu::Faults& f) { f.stopTakingAtBlock = emu::BlockRef{kTargetDevice, block}; };
}
Inject dropDevicePacket(int block, int packet) {
  return [=](emu::Faults& f) { f.dropPackets.push_back({kTargetDevice, block, packet}); };
}
Inject refuseDeviceCommit(int block) {
  return [=](emu::Faults& f) { f.refuseCommits.push_back({kTargetDevice, block}); };
}
// The dongle is pulled out while it restarts after its finish command; plugged in again backAfterMs
// later unless that is negative.
Meanwhile pullOutWhileRestarting(int backAfterMs) {
  return [=](emu::Emulator& e, testing::VirtualClock& clock) {
    // In steps of 20 ms of virtual time: the dongle is off the bus for 1.5 s of it.
    if (!clock.stepUntil([&] { return e.counters(0).count(RequestKind::dongleFinish) > 0 && !e.pluggedIn(0); }, 20)) {
      return false;
    }
    if (!e.unplug(0)) return false;
    if (backAfterMs < 0) return true;
    clock.let(backAfterMs);
    return e.plug(0);
  };
}

// The fault of a receiver that takes no reports (a wedged endpoint: every write fails).
constexpr const char* kNoReports = "no_reports";

constexpr auto kCli = Via::commandLine;
constexpr auto kWindow = Via::window;
constexpr auto kDevice = Images::device;
constexpr auto kBoth = Images::both;
constexpr std::optional<FirmwareTarget> kNone;
constexpr std::optional<FirmwareTarget> kTrackball = kTargetDevice;
constexpr std::optional<FirmwareTarget> kReceiver = kTargetDongle;

// Left out: a silent middle block (the same retransmission as the first block; the block's index
// does not change it) and a refusal anywhere but the commit (no other answer can refuse). A lost
// report is one of the tool's reports; losing the receiver's answers the emulator cannot do.
// Re-plug rows whose first upgrade already ends well need no second one.
const Row kRows[] = {
    // phase, fault, front end, images, fault injected, outcome, target named, receiver holds, again
    {"status", "lost", kCli, kDevice, lose(RequestKind::dongleVersionQuery), Outcome::done, kNone, kDeviceInstalled},
    {"status", "silence", kCli, kDevice, silence(RequestKind::dongleVersionQuery), Outcome::notCompared, kNone,
     kUntouched},
    {"status", "unplug", kCli, kDevice, unplugAt(RequestKind::dongleVersionQuery, {}, 1), Outcome::noReceiver, kNone,
     kUntouched},
    {"status", "unplug_replug", kCli, kDevice, unplugAt(RequestKind::dongleVersionQuery, {}, 1, kReplugMs),
     Outcome::done, kNone, kDeviceInstalled},
    // Its writes fail: each query expires without a word, as a silent one does.
    {"status", kNoReports, kCli, kDevice, stopTaking(RequestKind::dongleVersionQuery), Outcome::notCompared, kNone,
     kUntouched},

    {"first_block", "lost", kCli, kDevice, dropDevicePacket(0, 3), Outcome::done, kNone, kDeviceInstalled},
    {"first_block",
     "silence",
     kCli,
     kDevice,
     silence(RequestKind::upgradeData, kTargetDevice),
     Outcome::noAnswer,
     kTrackball,
     oldWith(0),
     false,
     {}},
    {"first_block", "unplug", kCli, kDevice, unplugAt(RequestKind::upgradeData, kTargetDevice, 5), Outcome::gone,
     kTrackball, oldWith(0)},
    {"first_block", "unplug_replug", kCli, kDevice, unplugAt(RequestKind::upgradeData, kTargetDevice, 5, kReplugMs),
     Outcome::gone, kTrackball, oldWith(0), true},
    {"first_block", kNoReports, kCli, kDevice, stopTakingAtDeviceBlock(0), Outcome::noAnswer, kTrackball, oldWith(0)},

    {"middle_block", "lost", kCli, kDevice, dropDevicePacket(1, 3), Outcome::done, kNone, kDeviceInstalled},
    // Packet 40 is the eighth of block 1: block 0 has 32.
    {"middle_block", "unplug", kCli, kDevice, unplugAt(RequestKind::upgradeData, kTargetDevice, 40), Outcome::gone,
     kTrackball, oldWith(1024)},
    {"middle_block", "unplug_replug", kCli, kDevice, unplugAt(RequestKind::upgradeData, kTargetDevice, 40, kReplugMs),
     Outcome::gone, kTrackball, oldWith(1024), true},
    {"middle_block", kNoReports, kWindow, kDevice, stopTakingAtDeviceBlock(1), Outcome::noAnswer, kTrackball,
     oldWith(1024), true},

    {"block_check", "lost", kCli, kDevice, lose(RequestKind::blockCheck, kTargetDevice), Outcome::done, kNone,
     kDeviceInstalled},
    {"block_check", "silence", kCli, kDevice, silence(RequestKind::blockCheck, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(0)},
    {"block_check", "unplug", kCli, kDevice, unplugAt(RequestKind::blockCheck, kTargetDevice, 2), Outcome::gone,
     kTrackball, oldWith(1024)},
    {"block_check", "unplug_replug", kCli, kDevice, unplugAt(RequestKind::blockCheck, kTargetDevice, 2, kReplugMs),
     Outcome::gone, kTrackball, oldWith(1024), true},
    {"block_check", kNoReports, kCli, kDevice, stopTaking(RequestKind::blockCheck, kTargetDevice, 2), Outcome::noAnswer,
     kTrackball, oldWith(1024), true},

    {"commit", "lost", kCli, kDevice, lose(RequestKind::blockCommit, kTargetDevice, 2), Outcome::done, kNone,
     kDeviceInstalled},
    {"commit", "silence", kWindow, kDevice, silence(RequestKind::blockCommit, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(0)},
    {"commit", "unplug", kCli, kDevice, unplugAt(RequestKind::blockCommit, kTargetDevice, 2), Outcome::gone, kTrackball,
     oldWith(1024)},
    {"commit", "unplug_replug", kCli, kDevice, unplugAt(RequestKind::blockCommit, kTargetDevice, 2, kReplugMs),
     Outcome::gone, kTrackball, oldWith(1024), true},
    {"commit", "refusal", kWindow, kDevice, refuseDeviceCommit(1), Outcome::refused, kTrackball, oldWith(1024)},
    {"commit", kNoReports, kWindow, kDevice, stopTaking(RequestKind::blockCommit, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(0)},

    {"image_end", "lost", kCli, kDevice, lose(RequestKind::imageEnd, kTargetDevice), Outcome::done, kNone,
     kDeviceInstalled},
    {"image_end", "silence", kWindow, kDevice, silence(RequestKind::imageEnd, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(kAll)},
    {"image_end", "unplug", kCli, kDevice, unplugAt(RequestKind::imageEnd, kTargetDevice, 1), Outcome::gone, kTrackball,
     oldWith(kAll)},
    {"image_end", "unplug_replug", kCli, kDevice, unplugAt(RequestKind::imageEnd, kTargetDevice, 1, kReplugMs),
     Outcome::gone, kTrackball, oldWith(kAll), true},
    {"image_end", kNoReports, kCli, kDevice, stopTaking(RequestKind::imageEnd, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(kAll)},

    {"verdict", "lost", kCli, kDevice, lose(RequestKind::imageVerdict, kTargetDevice), Outcome::done, kNone,
     kDeviceInstalled},
    {"verdict", "silence", kWindow, kDevice, silence(RequestKind::imageVerdict, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(kAll)},
    {"verdict", "unplug", kCli, kDevice, unplugAt(RequestKind::imageVerdict, kTargetDevice, 1), Outcome::gone,
     kTrackball, oldWith(kAll)},
    {"verdict", "unplug_replug", kWindow, kDevice, unplugAt(RequestKind::imageVerdict, kTargetDevice, 1, kReplugMs),
     Outcome::gone, kTrackball, oldWith(kAll), true},
    {"verdict", kNoReports, kWindow, kDevice, stopTaking(RequestKind::imageVerdict, kTargetDevice), Outcome::noAnswer,
     kTrackball, oldWith(kAll)},

    // Both images from here on: the device's finish, then the dongle's, which restarts the dongle.
    {"finish", "lost", kCli, kBoth, lose(RequestKind::dongleFinish), Outcome::done, kNone, kBothInstalled},
    {"finish",
     "silence",
     kWindow,
     kBoth,
     silence(RequestKind::dongleFinish),
     Outcome::notBack,
     kReceiver,
     kDeviceOnlyNew,
     false,
     {}},
    // Gone before the last finish command: the device's transfer is done, so the dongle's is named.
    {"finish", "unplug", kCli, kBoth, unplugAt(RequestKind::deviceFinish, {}, 1), Outcome::gone, kReceiver,
     oldWith(kAll, kAll)},
    {"finish",
     "unplug_replug",
     kWindow,
     kBoth,
     unplugAt(RequestKind::deviceFinish, {}, 1, kReplugMs),
     Outcome::gone,
     kReceiver,
     oldWith(kAll, kAll),
     true,
     {}},
    // The finish commands expire without a word, as silent ones do.
    {"finish", kNoReports, kWindow, kBoth, stopTaking(RequestKind::dongleFinish), Outcome::notBack, kReceiver,
     kDeviceOnlyNew},

    {"restarts", "lost", kCli, kBoth, lose(RequestKind::dongleVersionQuery, {}, 2), Outcome::done, kNone,
     kBothInstalled},
    // Back on the bus, it no longer answers the link-state query, after which the device's version
    // would be asked again: the trackball was already seen back with its new version after its own
    // finish command, before the receiver restarted, so the upgrade is complete.
    {"restarts", "silence", kWindow, kBoth, lose(RequestKind::linkStateQuery, {}, 2, -1), Outcome::done, kNone,
     kBothInstalled},
    {"restarts", "unplug", kWindow, kBoth, none(), Outcome::notBack, kReceiver, kBothInstalled, false,
     pullOutWhileRestarting(-1)},
    {"restarts", "unplug_replug", kWindow, kBoth, none(), Outcome::done, kNone, kBothInstalled, false,
     pullOutWhileRestarting(300)},
    // Back with its new firmware, it takes no reports: its version is never read back.
    {"restarts", kNoReports, kWindow, kBoth, stopTaking(RequestKind::dongleVersionQuery, {}, 2), Outcome::notBack,
     kReceiver, kBothInstalled},
};

std::string versionText(const emu::VersionBlock& block) { return emu::versionNumbersText(block); }

std::vector<std::uint8_t> leading(const std::vector<std::uint8_t>& body, int bytes) {
  if (bytes == kAll) return body;
  return {body.begin(), body.begin() + std::min<std::ptrdiff_t>(bytes, static_cast<std::ptrdiff_t>(body.size()))};
}

struct Bodies {
  std::vector<std::uint8_t> device, dongle;
};

void expectHolds(const emu::Emulator& emulator, const Bodies& bodies, const Holds& holds) {
  EXPECT_EQ(versionText(emulator.deviceVersion(0)), holds.deviceNew ? "1.2.4.7" : "1.2.3.1");
  EXPECT_EQ(versionText(emulator.dongleVersion(0)), holds.dongleNew ? "1.0.1.3" : "1.0.0.1");
  EXPECT_EQ(emulator.receivedImage(0, kTargetDevice), leading(bodies.device, holds.deviceBytes));
  EXPECT_EQ(emulator.receivedImage(0, kTargetDongle), leading(bodies.dongle, holds.dongleBytes));
}

// Upgrade requests and finish commands the receiver has seen.
std::uint64_t upgradeTraffic(const emu::Emulator& emulator) {
  const emu::Counters counters = emulator.counters(0);
  std::uint64_t n = 0;
  for (std::size_t kind = 0; kind < emu::kRequestKindCount; ++kind) {
    const auto k = static_cast<RequestKind>(kind);
    if (emu::isUpgradeRequest(k) || k == RequestKind::deviceFinish || k == RequestKind::dongleFinish) {
      n += counters.count(k);
    }
  }
  return n;
}

// The re-plug the failure asks for before the second upgrade, unless the receiver's leaving
// already counts as one.
bool replugAsAsked(emu::Emulator& emulator, const Row& row) {
  return row.outcome == Outcome::gone || (emulator.unplug(0) && emulator.plug(0));
}

// A transfer that stopped because no write went through says so, with the failed write's code.
bool saysTakesNoReports(const Row& row) {
  return std::string_view(row.fault) == kNoReports && row.outcome == Outcome::noAnswer;
}
void expectTakesNoReports(const Row& row, const std::string& text) {
  if (!saysTakesNoReports(row)) return;
  EXPECT_NE(text.find("stopped answering during its firmware transfer: the receiver takes no reports"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(os::describeSystemError(emu::takesNoReportsError())), std::string::npos) << text;
}

Holds installed(Images images) { return images == kBoth ? kBothInstalled : kDeviceInstalled; }

const char* targetWords(FirmwareTarget target) {
  return target == kTargetDevice ? "trackball (device)" : "receiver (dongle)";
}

// Runs `meanwhile` (if any) on its own thread for the length of a front end's run.
class Beside {
 public:
  Beside(const Meanwhile& meanwhile, emu::Emulator& emulator, testing::VirtualClock& clock) {
    if (meanwhile) {
      result_ = std::async(std::launch::async, [&meanwhile, &emulator, &clock] { return meanwhile(emulator, clock); });
    }
  }
  // Whether it did its part; waits for it.
  bool succeeded() { return !result_.valid() || result_.get(); }

 private:
  std::future<bool> result_;
};

// ---- Command line

struct CommandLineResult {
  int code;
  const char* words;  // in the output for done, else in the error output
};

CommandLineResult commandLineResult(Outcome outcome) {
  switch (outcome) {
    case Outcome::done: return {cli::kOk, "Upgrade complete."};
    case Outcome::refused: return {cli::kTransferFailed, "refused a firmware block"};
    case Outcome::noAnswer: return {cli::kTransferFailed, "stopped answering"};
    case Outcome::gone: return {cli::kReceiverLost, "went away"};
    case Outcome::notBack: return {cli::kNotVerified, "did not report its new version"};
    case Outcome::noReceiver: return {cli::kNoReceiver, "No receiver found"};
    case Outcome::notCompared: return {cli::kNotVerified, "could not be compared"};
  }
  return {-1, ""};
}

int runCommandLine(CliRig& rig) {
  const auto started = std::chrono::steady_clock::now();
  const int code = rig.run({"upgrade", "--wait", "6", "--timeout", kRunLimitArg});
  EXPECT_LT(elapsedMs(started), kRunLimitMs) << "the command line ran into its time limit";
  return code;
}

void runOnCommandLine(const Row& row, const emu::ReceiverConfig& config) {
  CliRig rig;
  rig.emulator.addReceiver(config);
  Bodies bodies;
  bodies.device = rig.firmware(kTargetDevice, 1, 2, 4, 7, kDeviceSize);
  if (row.images == kBoth) bodies.dongle = rig.firmware(kTargetDongle, 1, 0, 1, 3, kDongleSize);

  Beside beside(row.meanwhile, rig.emulator, rig.virtualClock);
  const int code = runCommandLine(rig);
  EXPECT_TRUE(beside.succeeded());
  const CommandLineResult expected = commandLineResult(row.outcome);
  EXPECT_EQ(code, expected.code) << rig.out << rig.err;
  const std::string& text = row.outcome == Outcome::done ? rig.out : rig.err;
  EXPECT_NE(text.find(expected.words), std::string::npos) << text;
  if (row.failed) {
    EXPECT_NE(rig.err.find(targetWords(*row.failed)), std::string::npos) << rig.err;
    const FirmwareTarget other = *row.failed == kTargetDevice ? kTargetDongle : kTargetDevice;
    EXPECT_EQ(rig.err.find(targetWords(other)), std::string::npos) << rig.err;
  }
  expectTakesNoReports(row, rig.err);
  expectHolds(rig.emulator, bodies, row.holds);

  if (!row.upgradeAgain) return;
  SCOPED_TRACE("second upgrade");
  ASSERT_TRUE(replugAsAsked(rig.emulator, row));
  EXPECT_EQ(runCommandLine(rig), cli::kOk) << rig.out << rig.err;
  EXPECT_NE(rig.out.find("Upgrade complete."), std::string::npos) << rig.out;
  expectHolds(rig.emulator, bodies, installed(row.images));
}

// ---- Window

const char* windowText(Outcome outcome) {
  switch (outcome) {
    case Outcome::done: return screentext::kFinished;
    case Outcome::refused: return screentext::kFailedRefused;
    case Outcome::noAnswer: return screentext::kFailedNoAnswer;
    case Outcome::gone: return screentext::kFailedGone;
    case Outcome::notBack: return screentext::kFailedNotBack;
    case Outcome::noReceiver:
    case Outcome::notCompared: break;  // what the command line says before any upgrade
  }
  return "";
}

void runInWindow(const Row& row, const emu::ReceiverConfig& config) {
  E2eRig rig;
  rig.emulator.addReceiver(config);
  Bodies bodies;
  bodies.device = rig.firmware("device.bin", kTargetDevice, 1, 2, 4, 7, kDeviceSize, 11).second;
  if (row.images == kBoth) {
    bodies.dongle = rig.firmware("dongle.bin", kTargetDongle, 1, 0, 1, 3, kDongleSize, 22).second;
  }
  Window window(rig);

  Beside beside(row.meanwhile, rig.emulator, rig.clock);
  const bool ended = window.upgrade(kRunLimitMs);
  EXPECT_TRUE(beside.succeeded());
  ASSERT_TRUE(ended);
  EXPECT_EQ(window.status(), windowText(row.outcome)) << window.screen().statusDetail();
  EXPECT_FALSE(window.screen().upgradeUnderWay());
  const auto& failure = window.screen().upgradeFailure();
  EXPECT_EQ(failure ? std::optional<FirmwareTarget>(failure->cause.target) : std::nullopt, row.failed)
      << window.screen().statusDetail();
  expectTakesNoReports(row, window.screen().statusDetail());
  if (saysTakesNoReports(row) && failure) {
    EXPECT_TRUE(failure->cause.writeFailed);
    EXPECT_EQ(failure->cause.systemCode, emu::takesNoReportsError());
  }
  expectHolds(rig.emulator, bodies, row.holds);

  if (!row.upgradeAgain) return;
  SCOPED_TRACE("second upgrade");
  const std::uint64_t sentByTheFailedUpgrade = upgradeTraffic(rig.emulator);
  ASSERT_TRUE(replugAsAsked(rig.emulator, row));
  ASSERT_TRUE(window.awaitOffer());
  // The failed upgrade is over: nothing of it may reach the receiver that came back.
  EXPECT_EQ(upgradeTraffic(rig.emulator), sentByTheFailedUpgrade);
  ASSERT_TRUE(window.upgrade(kRunLimitMs));
  EXPECT_EQ(window.status(), screentext::kFinished) << window.screen().statusDetail();
  expectHolds(rig.emulator, bodies, installed(row.images));
}

class UpgradeFaults : public ::testing::TestWithParam<Row> {};

TEST_P(UpgradeFaults, FrontEndResultAndWhatTheTargetHolds) {
  const Row& row = GetParam();
  emu::ReceiverConfig config = testing::upgradeReceiver();
  row.inject(config.faults);
  if (row.via == kCli) {
    runOnCommandLine(row, config);
  } else {
    runInWindow(row, config);
  }
}

INSTANTIATE_TEST_SUITE_P(Phases, UpgradeFaults, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.phase) + "_" + info.param.fault; });

}  // namespace
}  // namespace orbitrack
