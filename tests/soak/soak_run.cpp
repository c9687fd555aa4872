#include "soak/soak_run.h"

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/unique_fd.h"
#include "devices/device_manager.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "emulator/socket_server.h"
#include "protocol/messages.h"
#include "soak/watchdog.h"
#include "support/test_platform.h"
#include "support/upgrade_receiver.h"
#include "support/wait.h"
#include "transport/emulated/emu_wire.h"
#include "transport/platform.h"

#ifndef ORBITRACK_SOAK_UMOCKDEV
#define ORBITRACK_SOAK_UMOCKDEV 0
#endif
#if ORBITRACK_SOAK_UMOCKDEV
#include "soak/testbed_resources.h"
#include "umockdev/receiver_bridge.h"
#include "umockdev/receiver_descriptions.h"
#endif

namespace orbitrack::soak {

namespace {

using testing::waitUntil;

// Any one wait of a cycle; far above what a step takes, even under ThreadSanitizer.
constexpr int kStepLimitMs = 30000;
// How long the figures after the last cycle may take to come back to the expected ones while the
// last threads end.
constexpr int kSettleLimitMs = 10000;
constexpr int kLogEvery = 10;

// Three device blocks and two dongle blocks of 1024 bytes.
constexpr std::size_t kDeviceSize = 2500;
constexpr std::size_t kDongleSize = 1500;
constexpr std::size_t kBlockSize = 1024;
const std::string kOldDongle = "1.0.0.1";
const std::string kOldDevice = "1.2.3.1";
const std::string kNewDongle = "1.0.1.3";  // the dongle file's version, as the receiver comes back
const std::string kNewDevice = "1.2.4.7";
constexpr double kLossProbability = 0.05;

// ---- What the manager tells a front end -----------------------------------------------------------

struct Failure {
  FirmwareTarget target;
  UpgradeFailureKind kind;
  friend bool operator==(const Failure&, const Failure&) = default;
};

std::string describe(const std::vector<Failure>& failures) {
  if (failures.empty()) return "none";
  std::string text;
  for (const Failure& f : failures) {
    if (!text.empty()) text += ", ";
    text += std::string(targetWord(f.target)) + " " + upgradeFailureKindName(f.kind);
  }
  return text;
}

// The manager's events of one cycle. A new connection reads both versions again, so the versions
// are forgotten when one opens.
struct Seen {
  int opened = 0;
  int closed = 0;
  bool connected = false;
  std::string dongle;
  std::string device;
  int finished = 0;
  std::vector<Failure> failures;

  [[nodiscard]] std::string text() const {
    std::ostringstream out;
    out << "connected " << (connected ? "yes" : "no") << ", opened " << opened << ", closed " << closed << ", dongle '"
        << dongle << "', trackball '" << device << "', finished " << finished << ", failures " << describe(failures);
    return out.str();
  }
};

class CycleEvents final : public ToUIMessageListener, public DeviceManager::FailureObserver {
 public:
  void reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    const bool connected = seen_.connected;
    seen_ = Seen{};
    seen_.connected = connected;
  }
  [[nodiscard]] Seen seen() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
  }
  bool waitFor(const std::function<bool(const Seen&)>& done, int ms) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done(seen_); });
  }

  void onConnectionChanged(bool opened, std::int32_t) override {
    change([&](Seen& s) {
      s.connected = opened;
      if (opened) {
        ++s.opened;
        s.dongle.clear();
        s.device.clear();
      } else {
        ++s.closed;
      }
    });
  }
  void onLinkStateChanged(std::int32_t) override {}
  void onDongleVersionChanged(std::string text) override {
    change([&](Seen& s) { s.dongle = std::move(text); });
  }
  void onDeviceVersionChanged(std::string text) override {
    change([&](Seen& s) { s.device = std::move(text); });
  }
  void onProgress(std::int32_t) override {}
  void onUpgradeFinished() override {
    change([](Seen& s) { ++s.finished; });
  }
  void onUpgradeFailed(const UpgradeFailure& failure) override {
    change([&](Seen& s) { s.failures.push_back({failure.target, failure.kind}); });
  }

 private:
  void change(const std::function<void(Seen&)>& edit) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      edit(seen_);
    }
    cv_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Seen seen_;
};

// ---- Where the receivers come from --------------------------------------------------------------

class Bench {
 public:
  virtual ~Bench() = default;
  [[nodiscard]] virtual hid::Backend& backend() = 0;
  [[nodiscard]] virtual emu::Emulator& emulator() = 0;
  // Whether a dongle that restarts after its finish command is seen again (otherwise upgrades
  // install the trackball's image only).
  [[nodiscard]] virtual bool dongleComesBack() const = 0;
  // Plugs in a new receiver; returns its id.
  virtual int plugIn(const emu::ReceiverConfig& config) = 0;
  // Pulls a receiver out that is on the bus; its removal reaches the tool.
  [[nodiscard]] virtual bool pullOut(int id, std::string& why) = 0;
  // The emulator took the receiver off the bus by itself (a fault): its removal reaches the tool.
  virtual void announceGone(int id) = 0;
  // After a cycle whose receiver is gone.
  virtual void cycleEnded() {}
  // The process's figures once the bench's own background work is over; the same work in
  // progress at every count. What the bench keeps by itself is left out.
  [[nodiscard]] virtual bool quietFigures(ProcessFigures& out, std::string& why) = 0;
};

// The emulator in this process, served on a socket; the tool on the emulated back end, which
// opens real descriptors for each connection, as hidraw does.
class SocketBench final : public Bench {
 public:
  explicit SocketBench(const std::filesystem::path& folder) : socketPath_((folder / "receiver.sock").string()) {
    if (!server_.start(socketPath_)) throw std::runtime_error("the socket server did not start on " + socketPath_);
    client_ = hid::createEmulatedBackend(socketPath_);
  }
  ~SocketBench() override { server_.stop(); }

  hid::Backend& backend() override { return *client_; }
  emu::Emulator& emulator() override { return emulator_; }
  bool dongleComesBack() const override { return true; }
  int plugIn(const emu::ReceiverConfig& config) override { return emulator_.addReceiver(config); }
  bool pullOut(int id, std::string& why) override {
    if (emulator_.unplug(id)) return true;
    why = "the emulator did not pull receiver " + std::to_string(id) + " out";
    return false;
  }
  void announceGone(int) override {}  // the socket's watchers hear of it from the emulator

  bool quietFigures(ProcessFigures& out, std::string& why) override {
    // Every connection has ended but the one that carries the manager's hotplug notices.
    if (!waitUntil([&] { return server_.activeConnections() == 1; }, kStepLimitMs)) {
      why = std::to_string(server_.activeConnections()) + " socket connections still served, not 1";
      return false;
    }
    // The server joins the threads of ended connections and closes their descriptors when it
    // accepts the next one; a probe connection, held while counting, makes that happen.
    const emu::Socket probe = emu::connectUnix(socketPath_, kStepLimitMs);
    if (!probe.valid() || !waitUntil([&] { return server_.activeConnections() == 2; }, kStepLimitMs)) {
      why = "the socket server did not take a probe connection";
      return false;
    }
    out = currentFigures();
    return true;
  }

 private:
  emu::Emulator emulator_;
  std::unique_ptr<hid::Backend> served_ = emulator_.createBackend();
  emu::SocketServer server_{*served_};
  const std::string socketPath_;
  std::unique_ptr<hid::Backend> client_;
};

#if ORBITRACK_SOAK_UMOCKDEV
// hidapi's hidraw back end and the udev notice source against the emulator behind umockdev nodes.
// The bridge does not mirror a receiver that comes back on the bus, so a dongle that restarts
// after its finish command is not seen again: upgrades here install the trackball's image only.
class UmockdevBench final : public Bench {
 public:
  UmockdevBench() {
    // umockdev's preload library shows itself once a test bed exists.
    if (!testing::UmockdevTestbed::active()) throw std::runtime_error("the umockdev run needs umockdev-wrapper");
  }
  ~UmockdevBench() override { bridge_.stop(); }

  hid::Backend& backend() override { return *backend_; }
  emu::Emulator& emulator() override { return emulator_; }
  bool dongleComesBack() const override { return false; }
  int plugIn(const emu::ReceiverConfig& config) override {
    testing::BridgedReceiver receiver = testing::supportedReceiver({testing::variant0Interface()});
    receiver.behaviour = config;
    return bridge_.add(receiver);
  }
  bool pullOut(int id, std::string& why) override {
    if (!bridge_.pullOut(id)) {
      why = "the bridge did not pull receiver " + std::to_string(id) + " out";
      return false;
    }
    bridge_.announceRemoval(id);
    return true;
  }
  void announceGone(int id) override { bridge_.announceRemoval(id); }
  // Joins the pumps of the receivers that are gone (each ended when its receiver went).
  void cycleEnded() override { bridge_.stop(); }
  // The test bed keeps every node it had until it is destroyed, and umockdev's thread closes its
  // sockets of a node some time after the node or the host's side went: all of that is the
  // test bed's, left out by identity. What umockdev starts in this process to serve the host's
  // opens of the nodes (the connection's and the receiver lock's) also ends a while after they
  // were closed, so the figures count once they have held still for kStillMs.
  bool quietFigures(ProcessFigures& out, std::string&) override {
    constexpr int kStillMs = 250;
    ProcessFigures last = currentFigures(testbedResources(testbed_));
    const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleLimitMs);
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kStillMs));
      ProcessFigures now = currentFigures(testbedResources(testbed_));
      const bool still = now.descriptorList == last.descriptorList && now.threadList == last.threadList;
      if (still || std::chrono::steady_clock::now() >= limit) {
        out = std::move(now);
        return true;
      }
      last = std::move(now);
    }
  }

 private:
  testing::UmockdevTestbed testbed_;
  emu::Emulator emulator_;
  testing::ReceiverBridge bridge_{testbed_, emulator_};
  std::unique_ptr<hid::Backend> backend_ = hid::createHidrawBackend();
};
#endif

// ---- Firmware files -------------------------------------------------------------------------------

class Firmware {
 public:
  Firmware() {
    char pattern[] = "/tmp/orbitrack-soak-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    devicePath_ = (folder_ / "device.bin").string();
    donglePath_ = (folder_ / "dongle.bin").string();
    if (!emu::writeFirmwareFile(devicePath_, kTargetDevice, 1, 2, 4, 7, deviceBody_) ||
        !emu::writeFirmwareFile(donglePath_, kTargetDongle, 1, 0, 1, 3, dongleBody_)) {
      throw std::runtime_error("cannot write the firmware files in " + folder_.string());
    }
  }
  ~Firmware() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  Firmware(const Firmware&) = delete;
  Firmware& operator=(const Firmware&) = delete;

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] UpgradeFiles images(bool withDongle) const {
    UpgradeFiles images{{kTargetDevice, devicePath_}};
    if (withDongle) images[kTargetDongle] = donglePath_;
    return images;
  }
  [[nodiscard]] const std::vector<std::uint8_t>& body(FirmwareTarget target) const {
    return target == kTargetDevice ? deviceBody_ : dongleBody_;
  }

 private:
  std::filesystem::path folder_;
  std::string devicePath_;
  std::string donglePath_;
  const std::vector<std::uint8_t> deviceBody_ = emu::makeBody(kDeviceSize, 11);
  const std::vector<std::uint8_t> dongleBody_ = emu::makeBody(kDongleSize, 22);
};

// ---- One cycle ------------------------------------------------------------------------------------

// A receiver pulled out in the middle of the upgrade: where, and which target the failure names.
struct Interruption {
  const char* where;
  std::function<void(emu::Faults&)> inject;
  FirmwareTarget named;
  std::size_t deviceBytes;  // what the receiver holds afterwards
  std::size_t dongleBytes;
  bool needsDongle;
};

const std::vector<Interruption>& interruptions() {
  static const std::vector<Interruption> list = {
      // Packet 40 is the eighth of block 1: block 0 has 32.
      {"at the trackball's 40th data packet",
       [](emu::Faults& f) {
         f.unplugAtRequest = emu::RequestRef{emu::RequestKind::upgradeData, kTargetDevice, 40};
       },
       kTargetDevice, kBlockSize, 0, false},
      {"after the trackball's first block commit",
       [](emu::Faults& f) {
         f.unplugAfterCommit = emu::BlockRef{kTargetDevice, 0};
       },
       kTargetDevice, kBlockSize, 0, false},
      // The trackball's transfer is done, its finish command not yet sent.
      {"at the receiver's 10th data packet",
       [](emu::Faults& f) {
         f.unplugAtRequest = emu::RequestRef{emu::RequestKind::upgradeData, kTargetDongle, 10};
       },
       kTargetDongle, kDeviceSize, 0, true},
  };
  return list;
}

std::vector<std::uint8_t> leading(const std::vector<std::uint8_t>& body, std::size_t bytes) {
  return {body.begin(), body.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, body.size()))};
}

std::uint64_t upgradeTraffic(const emu::Counters& counters) {
  std::uint64_t n = 0;
  for (std::size_t kind = 0; kind < emu::kRequestKindCount; ++kind) {
    const auto k = static_cast<emu::RequestKind>(kind);
    if (emu::isUpgradeRequest(k) || k == emu::RequestKind::deviceFinish || k == emu::RequestKind::dongleFinish) {
      n += counters.count(k);
    }
  }
  return n;
}

class Soak {
 public:
  Soak(const Options& options, Bench& bench, const Firmware& firmware)
      : options_(options), bench_(bench), firmware_(firmware), watchdog_(options.watchdogSeconds) {
    manager_ = std::make_unique<DeviceManager>(&events_, testing::testPlatform(bench_.backend()));
    manager_->setFailureObserver(&events_);
  }
  ~Soak() { stopManager(); }

  void stopManager() {
    if (manager_) manager_->stop();
    manager_.reset();
  }

  // Runs one cycle; returns what went wrong, naming the cycle, or nothing.
  std::string cycle(const std::string& name, CycleKind kind, int occurrence, std::uint64_t seed) {
    watchdog_.arm(name + " (" + kindName(kind) + ")");
    std::string problem = runCycle(kind, occurrence, seed);
    watchdog_.disarm();
    if (problem.empty()) return {};
    return name + " (" + kindName(kind) + "): " + problem + " [seen: " + events_.seen().text() + "]";
  }

  [[nodiscard]] std::uint64_t reportsLost() const { return reportsLost_; }

 private:
  bool waitSeen(const char* what, const std::function<bool(const Seen&)>& done, std::string& problem) {
    watchdog_.step(std::string("waiting for ") + what);
    if (events_.waitFor(done, kStepLimitMs)) return true;
    problem = std::string("no ") + what + " within " + std::to_string(kStepLimitMs / 1000) + " s";
    return false;
  }
  bool waitFor(const char* what, const std::function<bool()>& done, std::string& problem, int limitMs = kStepLimitMs) {
    watchdog_.step(std::string("waiting for ") + what);
    if (waitUntil(done, limitMs)) return true;
    problem = std::string("no ") + what + " within " + std::to_string(limitMs / 1000) + " s";
    return false;
  }

  std::string runCycle(CycleKind kind, int occurrence, std::uint64_t seed) {
    emu::Emulator& emulator = bench_.emulator();
    const bool withDongle = bench_.dongleComesBack();
    events_.reset();

    emu::ReceiverConfig config = testing::upgradeReceiver();
    config.seed = seed;
    std::optional<Interruption> interruption;
    if (kind == CycleKind::refused) config.faults.refuseCommits.push_back({kTargetDevice, 1});
    if (kind == CycleKind::lossy) config.faults.lossProbability = kLossProbability;
    if (kind == CycleKind::unplugged) {
      std::vector<Interruption> usable;
      for (const Interruption& i : interruptions()) {
        if (withDongle || !i.needsDongle) usable.push_back(i);
      }
      interruption = usable[static_cast<std::size_t>(occurrence) % usable.size()];
      interruption->inject(config.faults);
    }

    watchdog_.step("plugging the receiver in");
    const int id = bench_.plugIn(config);
    std::string problem;
    if (!waitSeen(
            "connection with both versions read",
            [](const Seen& s) { return s.connected && s.dongle == kOldDongle && s.device == kOldDevice; }, problem)) {
      return problem;
    }

    // The connection outlives these upgrades (or comes back after the dongle's restart with as
    // many threads): once they end, so must every thread the upgrade started.
    const std::size_t threadsBeforeUpgrade = liveThreads().size();
    const bool connectionStays = kind == CycleKind::upgrade || kind == CycleKind::lossy || kind == CycleKind::refused;
    std::vector<Failure> expectedFailures;
    switch (kind) {
      case CycleKind::idle: break;
      case CycleKind::upgrade:
      case CycleKind::lossy: problem = upgrade(id, withDongle); break;
      case CycleKind::refused:
        expectedFailures = {{kTargetDevice, UpgradeFailureKind::refused}};
        problem = refusedUpgrade(id, withDongle);
        break;
      case CycleKind::unplugged:
        expectedFailures = {{interruption->named, UpgradeFailureKind::receiverGone}};
        problem = interruptedUpgrade(id, withDongle, *interruption);
        break;
    }
    if (!problem.empty()) return problem;
    if (connectionStays && !waitFor(
                               "end of the upgrade's threads",
                               [&] { return liveThreads().size() <= threadsBeforeUpgrade; }, problem, kSettleLimitMs)) {
      return problem + ": " + std::to_string(liveThreads().size()) + " threads, " +
             std::to_string(threadsBeforeUpgrade) + " before the upgrade";
    }
    if (kind == CycleKind::idle && upgradeTraffic(emulator.counters(id)) != 0) {
      return "the receiver saw upgrade requests although none was started";
    }
    if (kind == CycleKind::lossy) reportsLost_ += emulator.counters(id).lost;

    // The receiver goes away; the manager must let go of it.
    if (emulator.pluggedIn(id)) {
      watchdog_.step("pulling the receiver out");
      if (!bench_.pullOut(id, problem)) return problem;
    }
    if (!waitSeen(
            "closed connection after the receiver went away", [](const Seen& s) { return !s.connected; }, problem) ||
        !waitFor(
            "manager without a connection", [&] { return !manager_->hasConnection(); }, problem)) {
      return problem;
    }
    const Seen seen = events_.seen();
    if (seen.failures != expectedFailures) {
      return "failures reported by the end of the cycle: " + describe(seen.failures) + "; expected " +
             describe(expectedFailures);
    }
    bench_.cycleEnded();
    manager_->setUpgradeImages({});
    return {};
  }

  void start(bool withDongle) {
    watchdog_.step("starting the upgrade");
    manager_->setUpgradeImages(firmware_.images(withDongle));
    manager_->startUpgrade();
  }

  // Both images (or the trackball's) must arrive whole and the new versions be read back.
  std::string upgrade(int id, bool withDongle) {
    const int openedBefore = events_.seen().opened;
    start(withDongle);
    std::string problem;
    if (!waitSeen(
            "end of the upgrade (a failure, or the new versions read back)",
            [&](const Seen& s) {
              if (!s.failures.empty()) return true;
              if (s.finished == 0 || !s.connected || s.device != kNewDevice) return false;
              // The dongle restarts after its finish command: a new connection reads it again.
              return !withDongle || (s.opened > openedBefore && s.dongle == kNewDongle);
            },
            problem)) {
      return problem;
    }
    const Seen seen = events_.seen();
    if (!seen.failures.empty()) return "the upgrade failed (" + describe(seen.failures) + "), where it should succeed";
    emu::Emulator& emulator = bench_.emulator();
    if (!(problem = compareImage(id, kTargetDevice, kDeviceSize)).empty()) return problem;
    if (withDongle && !(problem = compareImage(id, kTargetDongle, kDongleSize)).empty()) return problem;
    if (emu::versionNumbersText(emulator.deviceVersion(id)) != kNewDevice ||
        emu::versionNumbersText(emulator.dongleVersion(id)) != (withDongle ? kNewDongle : kOldDongle)) {
      return "the receiver runs trackball " + emu::versionNumbersText(emulator.deviceVersion(id)) + " and dongle " +
             emu::versionNumbersText(emulator.dongleVersion(id)) + " after the upgrade";
    }
    return {};
  }

  std::string compareImage(int id, FirmwareTarget target, std::size_t size) {
    const std::vector<std::uint8_t> got = bench_.emulator().receivedImage(id, target);
    const std::vector<std::uint8_t>& want = firmware_.body(target);
    if (got == want) return {};
    std::size_t first = 0;
    while (first < got.size() && first < want.size() && got[first] == want[first]) ++first;
    return "the " + std::string(targetWord(target)) + " holds " + std::to_string(got.size()) + " bytes of its " +
           std::to_string(size) + "-byte image, the first difference at byte " + std::to_string(first);
  }

  // Refused at the trackball's second block commit: a failure with the refusal's code, nothing of
  // the end of an upgrade, and the receiver still connected with its old versions.
  std::string refusedUpgrade(int id, bool withDongle) {
    start(withDongle);
    std::string problem;
    if (!waitSeen(
            "failure of the refused upgrade", [](const Seen& s) { return !s.failures.empty(); }, problem)) {
      return problem;
    }
    const Seen seen = events_.seen();
    const std::vector<Failure> expected = {{kTargetDevice, UpgradeFailureKind::refused}};
    if (seen.failures != expected) return "failures " + describe(seen.failures) + ", expected " + describe(expected);
    if (seen.finished != 0) return "the refused upgrade was reported finished";
    if (!seen.connected) return "the connection closed after the refusal";
    // The tool writes a command again while it waits for its answer; when the receiver is slow to
    // answer (sanitizers, umockdev), a second copy of the refused commit may reach it after the
    // refusal and be taken. The upgrade has failed all the same: the trackball then holds two
    // blocks instead of one, and nothing else changes.
    const emu::Counters counters = bench_.emulator().counters(id);
    if (counters.commitsRefused != 1 || counters.commitsAccepted < 1 || counters.commitsAccepted > 2) {
      return "the receiver refused " + std::to_string(counters.commitsRefused) + " commits and accepted " +
             std::to_string(counters.commitsAccepted) + ", where it refuses the second block's once";
    }
    return expectOldFirmware(id, kBlockSize * counters.commitsAccepted, 0);
  }

  // The receiver pulls itself out during the transfer: the failure names the target whose
  // transfer was cut off, with the code of a receiver gone.
  std::string interruptedUpgrade(int id, bool withDongle, const Interruption& interruption) {
    start(withDongle);
    emu::Emulator& emulator = bench_.emulator();
    std::string problem;
    if (!waitFor(
            "receiver to pull itself out", [&] { return !emulator.pluggedIn(id); }, problem)) {
      return problem + " (" + interruption.where + ")";
    }
    bench_.announceGone(id);
    if (!waitSeen(
            "failure after the receiver went away", [](const Seen& s) { return !s.failures.empty() && !s.connected; },
            problem)) {
      return problem + " (" + interruption.where + ")";
    }
    const Seen seen = events_.seen();
    const std::vector<Failure> expected = {{interruption.named, UpgradeFailureKind::receiverGone}};
    if (seen.failures != expected) {
      return "failures " + describe(seen.failures) + " after the receiver went away " + interruption.where +
             ", expected " + describe(expected);
    }
    if (seen.finished != 0)
      return std::string("the upgrade was reported finished after an unplug ") + interruption.where;
    return expectOldFirmware(id, interruption.deviceBytes, interruption.dongleBytes);
  }

  // No finish command went out, the versions are the old ones, and each target holds the leading
  // bytes of its image that it committed.
  std::string expectOldFirmware(int id, std::size_t deviceBytes, std::size_t dongleBytes) {
    emu::Emulator& emulator = bench_.emulator();
    const emu::Counters counters = emulator.counters(id);
    if (counters.count(emu::RequestKind::deviceFinish) != 0 || counters.count(emu::RequestKind::dongleFinish) != 0) {
      return "a finish command went out after the failure";
    }
    if (emu::versionNumbersText(emulator.deviceVersion(id)) != kOldDevice ||
        emu::versionNumbersText(emulator.dongleVersion(id)) != kOldDongle) {
      return "the receiver runs new firmware after a failed upgrade";
    }
    for (const auto& [target, bytes] : {std::pair{kTargetDevice, deviceBytes}, std::pair{kTargetDongle, dongleBytes}}) {
      if (emulator.receivedImage(id, target) != leading(firmware_.body(target), bytes)) {
        return "the " + std::string(targetWord(target)) + " holds " +
               std::to_string(emulator.receivedImage(id, target).size()) + " bytes, not the first " +
               std::to_string(bytes) + " of its image";
      }
    }
    return {};
  }

  const Options& options_;
  Bench& bench_;
  const Firmware& firmware_;
  Watchdog watchdog_;
  CycleEvents events_;
  std::unique_ptr<DeviceManager> manager_;
  std::uint64_t reportsLost_ = 0;
};

std::unique_ptr<Bench> makeBench(Transport transport, const std::filesystem::path& folder) {
  if (transport == Transport::socket) return std::make_unique<SocketBench>(folder);
#if ORBITRACK_SOAK_UMOCKDEV
  return std::make_unique<UmockdevBench>();
#else
  throw std::runtime_error("this build has no umockdev bridge");
#endif
}

const char* transportWords(Transport transport) {
  return transport == Transport::socket ? "over the emulator's socket" : "behind umockdev hidraw nodes";
}

}  // namespace

const char* kindName(CycleKind kind) {
  switch (kind) {
    case CycleKind::idle: return "idle";
    case CycleKind::upgrade: return "upgrade";
    case CycleKind::refused: return "refused";
    case CycleKind::unplugged: return "unplugged";
    case CycleKind::lossy: return "lossy";
  }
  return "?";
}

std::vector<CycleKind> cycleOrder(int cycles, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::array<CycleKind, kCycleKindCount> round = {CycleKind::idle, CycleKind::upgrade, CycleKind::refused,
                                                  CycleKind::unplugged, CycleKind::lossy};
  std::vector<CycleKind> order;
  while (static_cast<int>(order.size()) < cycles) {
    // Fisher-Yates with the generator's own numbers, which the standard fixes for a seed.
    for (std::size_t i = round.size() - 1; i > 0; --i) std::swap(round[i], round[random() % (i + 1)]);
    for (const CycleKind kind : round) {
      if (static_cast<int>(order.size()) < cycles) order.push_back(kind);
    }
  }
  return order;
}

ProcessFigures Report::allowedAfter() const {
  ProcessFigures allowed = before;
  allowed.rssKb += kMemoryAllowanceKb;
  return allowed;
}

bool umockdevBuilt() { return ORBITRACK_SOAK_UMOCKDEV != 0; }

Report run(const Options& options) {
  Report report;
  report.transport = options.transport;
  report.cyclesPlanned = options.cycles;
  report.warmUpCycles = options.warmUpCycles;
  report.memoryChecked = kMemoryMeasurable && options.transport == Transport::socket;
  try {
    const Firmware firmware;
    const std::unique_ptr<Bench> bench = makeBench(options.transport, firmware.folder());
    Soak soak(options, *bench, firmware);

    for (int i = 1; i <= options.warmUpCycles; ++i) {
      report.failure =
          soak.cycle("warm-up cycle " + std::to_string(i), CycleKind::upgrade, 0, options.seed + 100000 + i);
      if (!report.failure.empty()) return report;
    }
    if (!bench->quietFigures(report.before, report.failure)) return report;

    const auto started = std::chrono::steady_clock::now();
    const std::vector<CycleKind> order = cycleOrder(options.cycles, options.seed);
    std::array<int, kCycleKindCount> occurrences{};
    for (int i = 0; i < options.cycles; ++i) {
      const CycleKind kind = order[static_cast<std::size_t>(i)];
      const auto k = static_cast<std::size_t>(kind);
      const auto cycleStarted = std::chrono::steady_clock::now();
      report.failure = soak.cycle("cycle " + std::to_string(i + 1), kind, occurrences[k]++, options.seed + i + 1);
      if (!report.failure.empty()) break;
      report.kindSeconds[k] += std::chrono::duration<double>(std::chrono::steady_clock::now() - cycleStarted).count();
      ++report.kinds[k];
      ++report.cyclesDone;
      if (options.log != nullptr && ((i + 1) % kLogEvery == 0 || i + 1 == options.cycles)) {
        std::fprintf(options.log, "soak: %d/%d cycles, %ld kB resident\n", i + 1, options.cycles, residentKb());
        std::fflush(options.log);
      }
    }
    report.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    report.reportsLost = soak.reportsLost();
    if (!report.failure.empty()) return report;

    // The last threads of the manager and of the bench may still be ending: the figures get a
    // while to come back before they count.
    const ProcessFigures allowed = report.allowedAfter();
    std::string why;
    const bool settled = waitUntil(
        [&] {
          return bench->quietFigures(report.after, why) && report.after.descriptors == allowed.descriptors &&
                 report.after.threads == allowed.threads;
        },
        kSettleLimitMs);
    if (!why.empty()) {
      report.failure = "after the last cycle: " + why;
    } else if (!settled) {
      std::ostringstream out;
      out << "after the last cycle the process holds " << report.after.descriptors << " descriptors and "
          << report.after.threads << " threads, where it held " << report.before.descriptors << " and "
          << report.before.threads << " before the first";
      if (report.after.leftOutDescriptors != 0 || report.after.leftOutThreads != 0) {
        out << " (not counting the test bed's own " << report.after.leftOutDescriptors << " and "
            << report.after.leftOutThreads << ")";
      }
      out << "; " << describeDifference(report.before, report.after);
      report.failure = out.str();
    } else if (report.memoryChecked && report.after.rssKb - report.before.rssKb > kMemoryAllowanceKb) {
      report.failure = "resident memory grew by " + std::to_string(report.after.rssKb - report.before.rssKb) +
                       " kB over the cycles, more than " + std::to_string(kMemoryAllowanceKb) + " kB";
    }
  } catch (const std::exception& e) {
    report.failure = std::string("set-up failed: ") + e.what();
  }
  return report;
}

void print(const Report& report, std::FILE* out) {
  std::fprintf(out, "soak %s: %d of %d cycles done in %.1f s (%.2f s per cycle), after %d warm-up cycle(s)\n",
               transportWords(report.transport), report.cyclesDone, report.cyclesPlanned, report.wallSeconds,
               report.cyclesDone > 0 ? report.wallSeconds / report.cyclesDone : 0.0, report.warmUpCycles);
  std::fprintf(out, "  cycles per kind (mean time):");
  for (std::size_t k = 0; k < kCycleKindCount; ++k) {
    std::fprintf(out, " %s %d (%.1f s)", kindName(static_cast<CycleKind>(k)), report.kinds[k],
                 report.kinds[k] > 0 ? report.kindSeconds[k] / report.kinds[k] : 0.0);
  }
  std::fprintf(out, "\n  reports lost to the loss fault: %llu\n", static_cast<unsigned long long>(report.reportsLost));
  std::fprintf(out, "  descriptors: %d before, %d after\n", report.before.descriptors, report.after.descriptors);
  std::fprintf(out, "  threads:     %d before, %d after\n", report.before.threads, report.after.threads);
  if (report.after.leftOutDescriptors != 0 || report.after.leftOutThreads != 0) {
    std::fprintf(out, "  (not counted: the test bed's own %d descriptors and %d threads before, %d and %d after)\n",
                 report.before.leftOutDescriptors, report.before.leftOutThreads, report.after.leftOutDescriptors,
                 report.after.leftOutThreads);
  }
  std::fprintf(out, "  resident memory: %ld kB before, %ld kB after (%+ld kB)", report.before.rssKb, report.after.rssKb,
               report.after.rssKb - report.before.rssKb);
  if (report.memoryChecked) {
    std::fprintf(out, ", at most %+ld kB allowed\n", kMemoryAllowanceKb);
  } else if (!kMemoryMeasurable) {
    std::fprintf(out, ", not checked under a sanitizer\n");
  } else {
    std::fprintf(out, ", not checked: the test bed keeps every report written to its nodes\n");
  }
  if (kMemoryMeasurable) {
    // Tells memory still allocated from memory the allocator keeps; the emulator keeps what every
    // receiver it had received.
    std::fprintf(out, "  heap in use: %ld kB before, %ld kB after (%+ld kB)\n", report.before.heapKb,
                 report.after.heapKb, report.after.heapKb - report.before.heapKb);
  }
  if (report.passed()) {
    std::fprintf(out, "soak: PASSED\n");
  } else {
    std::fprintf(out, "soak: FAILED: %s\n", report.failure.c_str());
  }
}

}  // namespace orbitrack::soak
