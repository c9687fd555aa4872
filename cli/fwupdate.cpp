#include "cli/fwupdate.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "app/screen_devices.h"
#include "app/screen_event_adapter.h"
#include "app/upgrade_screen.h"
#include "build_settings.h"
#include "cli/interrupt_guard.h"
#include "connection/device_connection.h"
#include "core/clock.h"
#include "core/os.h"
#include "core/shown_text.h"
#include "core/support_log.h"
#include "devices/device_manager.h"
#include "firmware/firmware_files.h"
#include "firmware/upgrade_transfer.h"
#include "protocol/messages.h"

namespace orbitrack::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Fields in the order they are added, as the output has always listed them.
using Json = nlohmann::ordered_json;

// A text, or null where it is not known.
Json textOrNull(bool known, const std::string& value) { return known ? Json(value) : Json(nullptr); }

// What a command ended with: the exit code and, for a failure, what to tell the user.
struct Outcome {
  int code = kOk;
  std::string message;  // a failure's explanation, one or more whole lines
};

// The screen without a window: the command line decides on the screen's phase and asks the screen
// itself for what it prints, so only the bar's position is kept here.
class HeadlessView final : public ScreenView {
 public:
  void setControlText(ControlId, const std::string&) override {}
  void setControlToolTip(ControlId, const std::string&) override {}  // the screen's statusDetail() is printed
  void showControl(ControlId id, bool visible) override { visible_[id] = visible; }
  bool isControlVisible(ControlId id) const override {
    auto it = visible_.find(id);
    return it != visible_.end() && it->second;
  }
  void setProgressRange(int, int) override {}
  void setProgressPosition(int position) override { progress_ = position; }
  ModifierKeys modifierKeys() const override { return {}; }

  int progress() const { return progress_; }

 private:
  std::map<ControlId, bool> visible_;
  int progress_ = 0;
};

// The main thread's queue of handed-over work: it plays the window's user-interface thread. Its
// time limits (--wait, --timeout) are read on the device logic's clock, so that they keep the
// same time as the waits they limit, in a test's virtual time too.
class WorkQueue {
 public:
  using Work = ScreenEventAdapter::Work;
  static constexpr std::int64_t kPollMs = 100;

  explicit WorkQueue(orbitrack::Clock& clock) : clock_(clock) {}

  // Any thread; never waits for the main thread.
  void post(Work work) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(work));
    }
    wake_.notify();
  }

  // The clock's time `seconds` from now, for pumpUntil.
  [[nodiscard]] std::int64_t deadlineIn(int seconds) const { return clock_.nowMs() + seconds * std::int64_t{1000}; }

  // Main thread: runs posted work until `done` holds (true), the deadline passes (done()'s last
  // answer) or `abandon` says to give up, which it is asked at least every kPollMs.
  bool pumpUntil(const std::function<bool()>& done, std::int64_t deadlineMs,
                 const std::function<void()>& afterEach = {}, const std::function<bool()>& abandon = {}) {
    for (;;) {
      if (done()) return true;
      if (abandon && abandon()) return false;
      Work work;
      {
        std::lock_guard<std::mutex> guard(mutex_);
        if (!queue_.empty()) {
          work = std::move(queue_.front());
          queue_.pop_front();
        }
      }
      if (!work) {
        const std::int64_t now = clock_.nowMs();
        if (now >= deadlineMs) return done();
        // post() notifies wake_, which ends the wait even when it came first.
        clock_.waitUntil(std::min(deadlineMs, now + kPollMs), wake_);
        continue;
      }
      work();
      if (afterEach) afterEach();
    }
  }

 private:
  orbitrack::Clock& clock_;
  std::mutex mutex_;
  StopSignal wake_;
  std::deque<Work> queue_;
};

// The screen logic as the command line runs it: every event also noted for the command's result.
// Main thread only.
class CommandLineScreen final : public ScreenEvents {
 public:
  explicit CommandLineScreen(UpgradeScreen& screen) : screen_(screen) {}

  void onConnectionChanged(bool opened, std::int32_t variant) override {
    connected_ = opened;
    variant_ = variant;
    screen_.onConnectionChanged(opened, variant);
  }
  void onLinkStateChanged(std::int32_t linkState) override {
    link_ = linkState;
    haveLink_ = true;
    screen_.onLinkStateChanged(linkState);
  }
  void onDongleVersionChanged(const std::string& text) override { screen_.onDongleVersionChanged(text); }
  void onDeviceVersionChanged(const std::string& text, bool fastPace) override {
    screen_.onDeviceVersionChanged(text, fastPace);
  }
  void onProgress(std::int32_t percent) override { screen_.onProgress(percent); }
  void onUpgradeFinished() override {
    finished_ = true;
    screen_.onUpgradeFinished();
  }
  void onUpgradeFailed(const UpgradeFailure& failure) override { screen_.onUpgradeFailed(failure); }

  // Whether the receiver's variant lets the dongle answer: its version, the link state.
  [[nodiscard]] bool reachesDongle() const { return variantRules(variant_).reachesDongle; }

  bool connected_ = false;
  int variant_ = 0;
  bool haveLink_ = false;
  int link_ = 0;
  bool finished_ = false;

 private:
  UpgradeScreen& screen_;
};

int exitCodeOf(const UpgradeScreen::Failure& failure) { return cli::exitCodeOf(failure.cause.kind); }

// What makes the receiver accessible, in full.
std::string permissionText() {
#ifdef _WIN32
  return std::string("Permission denied: the receiver is plugged in, but Windows refused to open it.\n") +
         screentext::kAccessAdvice + "\n";
#else
  return "Permission denied: the receiver is plugged in, but this user may not open it.\n" +
         screentext::udevAccessAdvice();
#endif
}

struct Frontend {
  HeadlessView view;
  UpgradeScreen screen{view};
  CommandLineScreen state{screen};
  WorkQueue queue;
  ScreenEventAdapter events{state, [this](ScreenEventAdapter::Work work) { queue.post(std::move(work)); }};
  std::string firmwareFolder;
  bool firmwareFolderFound = false;  // named, or found by the search
  bool namedFolder = false;          // --firmware-dir: the search is off
  std::vector<std::string> searchedFolders;
  std::vector<FolderProblem> unreadableFolders;  // of the search, passed over
  FirmwareScanResult files;
  bool receiverLooked = false;  // the command waited for the receiver (else its state is unknown)
  ScreenDevices devices;

  Frontend(const Options& options, const Platform& platform)
      : queue(platform.clock != nullptr ? *platform.clock : steadyClock()),
        devices(screen, events, platform, options.firmwareDir) {
    const FirmwareLocation& firmware = devices.firmware();
    firmwareFolder = firmware.folder;
    firmwareFolderFound = firmware.found;
    namedFolder = !options.firmwareDir.empty();
    searchedFolders = firmware.searched;
    unreadableFolders = firmware.unreadable;
    files = firmware.files;
    screen.setService(&devices.service());
  }
  ~Frontend() {
    // Stop the device side first: no listener call may reach the queue after this.
    devices.stop();
  }

  // The versions are all in: the device's (when reachable) or the link-down decision.
  bool versionsKnown() const {
    if (!state.connected_) return false;
    if (state.reachesDongle() && screen.currentDongleFwVersion().empty()) return false;
    if (state.haveLink_ && state.link_ == 0 && state.reachesDongle()) return true;
    return !screen.currentDeviceFwVersion().empty() && screen.phase() != ScreenPhase::waitingForVersions;
  }

  // The receiver reported what its protocol variant reports: where the dongle answers, its version
  // and the link state, and the device's while the link is up; elsewhere the device's.
  bool versionsReported() const {
    if (!state.connected_) return false;
    const bool device = !screen.currentDeviceFwVersion().empty();
    if (!state.reachesDongle()) return device;
    return !screen.currentDongleFwVersion().empty() && state.haveLink_ && (state.link_ == 0 || device);
  }
};

// The status as one JSON object: the receiver, and per target its firmware file, whether it can
// be installed and whether it would change the target's version.
Json statusJson(const Frontend& s) {
  const auto& f = s.files;
  const std::string dongle = s.screen.currentDongleFwVersion();
  const std::string device = s.screen.currentDeviceFwVersion();
  Json receiver = Json::object();
  if (s.receiverLooked) {
    receiver["connected"] = s.state.connected_;
    receiver["protocolVariant"] = s.state.variant_;
    receiver["dongleVersion"] = dongle;
    receiver["deviceVersion"] = device;
    receiver["linkUp"] = s.state.haveLink_ ? s.state.link_ != 0 : !device.empty();
  } else {
    // The command ended before it looked for the receiver: nothing about it is known.
    for (const char* key : {"connected", "protocolVariant", "dongleVersion", "deviceVersion", "linkUp"})
      receiver[key] = nullptr;
  }
  auto file = [](const std::string& version, const std::string& path, const std::string& problem,
                 const std::string& targetVersion) {
    Json o = {{"version", version}, {"path", path}, {"problem", problem}, {"size", nullptr}};
    if (!path.empty()) {
      std::error_code error;
      const auto size = std::filesystem::file_size(path, error);
      if (!error) o["size"] = size;
    }
    const bool usable = !path.empty() && problem.empty();
    o["usable"] = usable;
    // The target's version must be known to say that the file would change it.
    o["updateAvailable"] = usable && !targetVersion.empty() && version != targetVersion;
    return o;
  };
  Json files = Json::array();
  for (const FirmwareFileEntry& entry : f.files) {
    Json o = {
        {"name", entry.name}, {"path", entry.path}, {"version", textOrNull(!entry.version.empty(), entry.version)}};
    o["target"] = entry.target == kTargetDevice   ? Json("device")
                  : entry.target == kTargetDongle ? Json("dongle")
                                                  : Json(nullptr);
    o["used"] = entry.used;
    o["reason"] = entry.reason;
    o["stopsUpgrade"] = entry.stopsUpgrade;
    files.push_back(std::move(o));
  }
  Json status = Json::object();
  status["receiver"] = std::move(receiver);
  status["firmwareFolder"] = textOrNull(s.firmwareFolderFound, s.firmwareFolder);
  status["firmware"] = {{"device", file(f.newDeviceFwVersion, f.deviceFwImagePath, f.deviceFwProblem, device)},
                        {"dongle", file(f.newDongleFwVersion, f.dongleFwImagePath, f.dongleFwProblem, dongle)}};
  status["files"] = std::move(files);
  return status;
}

// Another program holds the receiver: known at once, so neither command waits out --wait.
bool receiverBusy(const Frontend& s) { return !s.state.connected_ && s.screen.openError().cause == OpenFailure::busy; }

// Where no firmware file was found, and where to put one.
std::string noFirmwareText(const std::vector<std::string>& searched, bool named) {
  if (named)
    return "No firmware file for this model in " + (searched.empty() ? std::string() : shownText(searched.front())) +
           "\n";
  std::string text = "No firmware file for this model was found. Looked in:\n";
  for (const std::string& folder : searched) text += "  " + shownText(folder) + "\n";
  return text + "Put the .bin files into one of these folders, or name their folder with --firmware-dir.\n";
}

// One line per file not used that `pick` selects: the prefix, its path and the reason.
std::string notUsedLines(const FirmwareScanResult& files, const char* prefix,
                         const std::function<bool(const FirmwareFileEntry&)>& pick) {
  std::string lines;
  for (const FirmwareFileEntry& entry : files.files) {
    if (!entry.used && pick(entry)) lines += prefix + shownText(entry.path) + ": " + entry.reason + "\n";
  }
  return lines;
}

// One line per folder of the search that could not be read: the prefix and why.
std::string unreadableLines(const std::vector<FolderProblem>& folders, const char* prefix) {
  std::string lines;
  for (const FolderProblem& p : folders) lines += prefix + folderProblemText(p.folder, p.systemCode) + "\n";
  return lines;
}

void printStatus(const Frontend& s, std::FILE* out) {
  const auto& f = s.files;
  const std::string dongle = s.screen.currentDongleFwVersion();
  const std::string device = s.screen.currentDeviceFwVersion();
  auto orDash = [](const std::string& t) { return t.empty() ? std::string("-") : t; };
  const char* receiver = s.state.connected_ ? "connected"
                         : s.screen.openError().cause == OpenFailure::accessDenied
                             ? "present, but no permission to open it"
                         : receiverBusy(s) ? "in use by another program"
                                           : "not found";
  std::fprintf(out, "Receiver:        %s\n", receiver);
  if (s.state.reachesDongle()) std::fprintf(out, "Dongle firmware: %s\n", orDash(dongle).c_str());
  std::fprintf(out, "Device firmware: %s\n", orDash(device).c_str());
  if (s.state.haveLink_) std::fprintf(out, "Wireless link:   %s\n", s.state.link_ != 0 ? "up" : "down");
  auto file = [&](const char* label, const std::string& version, const std::string& path, const std::string& problem) {
    std::fprintf(out, "%s%s%s%s\n", label, orDash(version).c_str(), path.empty() ? "" : "  ", shownText(path).c_str());
    if (!problem.empty()) std::fprintf(out, "                 unusable: %s\n", problem.c_str());
  };
  file("Device file:     ", f.newDeviceFwVersion, f.deviceFwImagePath, f.deviceFwProblem);
  file("Dongle file:     ", f.newDongleFwVersion, f.dongleFwImagePath, f.dongleFwProblem);
  // The file shown on a target's line with its problem is not listed again.
  std::fputs(notUsedLines(f, "Not used:        ",
                          [&f](const FirmwareFileEntry& e) {
                            return e.path != f.deviceFwImagePath && e.path != f.dongleFwImagePath;
                          })
                 .c_str(),
             out);
  std::fputs(unreadableLines(s.unreadableFolders, "Skipped:         ").c_str(), out);
  if (f.deviceFwImagePath.empty() && f.dongleFwImagePath.empty()) {
    std::fputs(noFirmwareText(s.searchedFolders, s.namedFolder).c_str(), out);
  }
}

// Where `done` units of both images (the device's first) fall: the target being written and the
// units done of its own image. Bytes for the bar, blocks for where a time limit stopped it.
struct ImagePosition {
  FirmwareTarget target;
  std::int64_t done;
  std::int64_t total;
};
ImagePosition positionIn(std::int64_t done, std::int64_t deviceUnits, std::int64_t dongleUnits) {
  const bool onDevice = deviceUnits > 0 && (done < deviceUnits || dongleUnits == 0);
  return onDevice ? ImagePosition{kTargetDevice, done, deviceUnits}
                  : ImagePosition{kTargetDongle, done - deviceUnits, dongleUnits};
}

// The blocks an image of `bytes` goes in.
std::int64_t blocksOf(std::int64_t bytes) { return (std::max<std::int64_t>(bytes, 0) + kBlockSize - 1) / kBlockSize; }

// Progress on a terminal as one redrawn bar naming the target, with bytes, rate and time left;
// elsewhere one line per tenth. The progress event is a percentage of both images' blocks (the
// device's first), so the bytes are worked out from the images' sizes.
class ProgressPrinter {
 public:
  ProgressPrinter(std::FILE* out, bool enabled, std::int64_t deviceBytes, std::int64_t dongleBytes)
      : out_(out),
        enabled_(enabled),
        tty_(os::isTerminal(out)),
        deviceBytes_(deviceBytes),
        dongleBytes_(dongleBytes),
        start_(Clock::now()) {}
  void show(int percent) {
    if (!enabled_ || closed_ || percent == last_) return;
    if (!tty_) {
      // Every tenth reached since the last line (100 % at the end once).
      const int tenth = percent / 10 * 10;
      if (tenth <= lastTenth_) return;
      lastTenth_ = tenth;
      std::fprintf(out_, "progress %d%%\n", tenth);
      std::fflush(out_);
      return;
    }
    last_ = percent;
    const std::int64_t done = (deviceBytes_ + dongleBytes_) * percent / 100;
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    const double rate = seconds > 0.5 && done > 0 ? static_cast<double>(done) / seconds : 0.0;
    const ImagePosition at = position(percent);
    // The width is asked at every redraw: the terminal may have been resized meanwhile.
    const std::string bar = progressBarText(targetWord(at.target), at.done, at.total, rate, os::terminalColumns(out_));
    std::fprintf(out_, "\r%s\033[K", bar.c_str());
    std::fflush(out_);
  }
  // Ends the bar's line, so that a message written meanwhile gets a line of its own; the next
  // show() draws the bar again below it.
  void breakLine() {
    if (enabled_ && tty_ && last_ >= 0) {
      std::fputc('\n', out_);
      std::fflush(out_);
    }
    last_ = -1;
  }
  // Ends the bar's line for good: nothing is drawn after it.
  void end() {
    breakLine();
    closed_ = true;
  }
  // Where a transfer stopped at `percent`, as this bar shows it: the target's bytes on a terminal
  // ("3.0/12.0 KiB of the trackball firmware"), the percentage elsewhere ("45 %").
  [[nodiscard]] std::string positionText(int percent) const {
    if (!enabled_ || !tty_) return std::to_string(percent) + " %";
    return bytesText(position(percent));
  }
  // The same where the blocks committed of the target's image are known (`blocks`).
  [[nodiscard]] std::string positionText(int percent, const ImagePosition& blocks) const {
    if (!enabled_ || !tty_) return std::to_string(percent) + " %";
    const std::int64_t total = blocks.target == kTargetDevice ? deviceBytes_ : dongleBytes_;
    return bytesText({blocks.target, blocks.done * kBlockSize, total});
  }

 private:
  std::FILE* out_;
  bool enabled_;
  bool tty_;
  std::int64_t deviceBytes_;
  std::int64_t dongleBytes_;
  Clock::time_point start_;
  int last_ = -1;
  int lastTenth_ = -1;
  bool closed_ = false;

  // The target being written at `percent` of both images and its bytes done.
  [[nodiscard]] ImagePosition position(int percent) const {
    return positionIn((deviceBytes_ + dongleBytes_) * percent / 100, deviceBytes_, dongleBytes_);
  }
  // "3.0/12.0 KiB of the trackball firmware"
  [[nodiscard]] static std::string bytesText(const ImagePosition& at) {
    return kibText(at.done, at.total) + " of the " + targetWord(at.target) + " firmware";
  }
};

// The body length of an image that is about to be sent (0 when it cannot be read).
std::int64_t imageBytes(const UpgradeFiles& images, FirmwareTarget target) {
  const auto it = images.find(target);
  if (it == images.end()) return 0;
  // What the scan read, which the load has just checked the file still is.
  const FirmwareFile& file = it->second;
  const ImageCheck check = file.read ? checkFirmwareHeader(file.read->header.data(), file.read->identity.size)
                                     : checkFirmwareImage(file.path);
  return check.usable() ? check.declaredLength : 0;
}

// No receiver to talk to: why, on standard error, and the exit code.
Outcome noReceiver(const Frontend& s, const Options& options) {
  if (s.screen.openError().cause == OpenFailure::accessDenied) return {kAccessDenied, permissionText()};
  if (receiverBusy(s)) {
    return {kBusy,
            receiverInUseText(s.screen.openError()) + "\nClose it, or wait until it ends, then run this again.\n"};
  }
  return {kNoReceiver, "No receiver found within " + std::to_string(options.waitSeconds) + " s.\n"};
}

// Main thread: Ctrl+C or SIGTERM. Outside an upgrade it stops at once; while the firmware is being
// written the first one only warns, and a second within kSecondInterruptWindow stops.
class InterruptPolicy {
 public:
  static constexpr auto kSecondInterruptWindow = std::chrono::seconds(5);

  InterruptPolicy(const Frontend& s, std::FILE* err) : s_(s), err_(err) {}
  bool stopNow() {
    for (int n = guard_.take(); n > 0; --n) {
      if (!s_.screen.upgradeUnderWay()) return stopped_ = true;
      const auto now = Clock::now();
      if (warnedAt_ && now - *warnedAt_ <= kSecondInterruptWindow) return stopped_ = true;
      warnedAt_ = now;
      if (beforeWarning_) beforeWarning_();
      std::fputs(
          "Stopping now can leave the trackball or the receiver without working firmware. The upgrade goes "
          "on; press Ctrl+C again within 5 s to stop anyway.\n",
          err_);
      std::fflush(err_);
    }
    return false;
  }
  [[nodiscard]] bool stopped() const { return stopped_; }
  // Called before the warning is written, to end a progress bar's line.
  void setBeforeWarning(std::function<void()> hook) { beforeWarning_ = std::move(hook); }

 private:
  const Frontend& s_;
  std::FILE* err_;
  std::function<void()> beforeWarning_;
  InterruptGuard guard_;
  std::optional<Clock::time_point> warnedAt_;
  bool stopped_ = false;
};

// On a terminal, what the command waits for and how long, before a wait that may last until
// --wait ends: without it a user sees nothing for 15 s. A build with the placeholder IDs says too
// that only the emulated receiver can answer it, so that nobody waits for a receiver it cannot find.
// Not on a pipe or with --json, whose readers want the result alone.
void sayWaiting(const Options& options, std::FILE* out) {
  if (options.json || !os::isTerminal(out)) return;
  std::fprintf(out, "Waiting for the receiver (up to %d s)...\n", options.waitSeconds);
  if (settings::kPlaceholderIds) {
    std::fputs("This build has placeholder USB IDs, so only the emulated receiver can answer.\n", out);
  }
  std::fflush(out);
}

Outcome runStatus(Frontend& s, const Options& options, std::FILE* out, std::FILE* err) {
  InterruptPolicy interrupts(s, err);
  sayWaiting(options, out);
  const std::int64_t deadline = s.queue.deadlineIn(options.waitSeconds);
  s.receiverLooked = true;
  s.queue.pumpUntil([&] { return s.versionsKnown() || receiverBusy(s); }, deadline, {},
                    [&] { return interrupts.stopNow(); });
  if (interrupts.stopped()) return {kInterrupted, "Stopped.\n"};
  if (!options.json) printStatus(s, out);
  if (!s.state.connected_) return noReceiver(s, options);
  if (!s.versionsReported()) {
    return {kNotVerified, "The receiver was found but did not report its firmware versions within " +
                              std::to_string(options.waitSeconds) + " s" +
                              (s.state.haveLink_ && s.state.link_ == 0 ? " (the trackball is not linked)" : "") +
                              ".\n"};
  }
  return {};
}

// Whether a target has a file that can be installed and already runs its version.
bool upToDate(const Frontend& s, FirmwareTarget target) {
  const bool device = target == kTargetDevice;
  const FirmwareScanResult& f = s.files;
  return !(device ? f.deviceFwImagePath : f.dongleFwImagePath).empty() &&
         (device ? f.deviceFwProblem : f.dongleFwProblem).empty() &&
         (device ? s.screen.currentDeviceFwVersion() : s.screen.currentDongleFwVersion()) ==
             (device ? f.newDeviceFwVersion : f.newDongleFwVersion);
}

// Nothing was to be done: "Firmware is up to date." only when every target had a file and runs
// its version; otherwise per target what holds.
std::string upToDateText(const Frontend& s) {
  if (upToDate(s, kTargetDevice) && upToDate(s, kTargetDongle)) return "Firmware is up to date.\n";
  std::string text;
  for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
    const std::string word = targetWord(target);
    const std::string& file = target == kTargetDevice ? s.files.deviceFwImagePath : s.files.dongleFwImagePath;
    text += text.empty() ? "" : "; ";
    if (upToDate(s, target))
      text += "the " + word + "'s firmware is up to date";
    else if (file.empty())
      text += "there is no " + word + " firmware file";
    else
      text += "the " + word + "'s version was not compared with its file";
  }
  text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text + ".\n";
}

// What an upgrade did to each target, for its JSON result.
struct UpgradeReport {
  std::map<FirmwareTarget, std::string> before;  // versions when the upgrade was decided
  UpgradeFiles images;                           // the targets it started with
  bool decided = false;                          // the versions were compared
  int limitSeconds = 0;                          // the time limit of the transfer and the read-back
  FirmwareTarget cutOff = 0;                     // the target being written when that limit ran out
};

// The upgrade command, step by step as a user sees it: wait for the versions, decide, start,
// watch the transfer and the return of the targets, and the outcome. A step that ends the command
// returns its outcome; nothing goes on to the next step.
class UpgradeRun {
 public:
  UpgradeRun(Frontend& s, const Options& options, std::FILE* out, std::FILE* err, UpgradeReport& report)
      : s_(s), options_(options), out_(out), report_(report), interrupts_(s, err) {}

  // The firmware files can be used, the receiver is there and has reported its versions.
  std::optional<Outcome> waitForVersions() {
    const std::int64_t waitDeadline = s_.queue.deadlineIn(options_.waitSeconds);
    // Device and dongle firmware are a pair: a file that is not firmware at all, or this model's that
    // cannot be installed, may be the one meant for a target, so nothing starts beside it.
    const std::string unusable =
        notUsedLines(s_.files, "  ", [](const FirmwareFileEntry& e) { return e.stopsUpgrade; });
    if (!unusable.empty()) {
      return Outcome{kTransferFailed,
                     "Upgrade failed: a .bin file in the firmware folder cannot be used. Nothing was sent to the "
                     "trackball or the receiver.\n" +
                         unusable + "Replace or remove each file named, then run the upgrade again.\n"};
    }
    if (s_.files.deviceFwImagePath.empty() && s_.files.dongleFwImagePath.empty()) {
      return Outcome{kNoFirmware, noFirmwareText(s_.searchedFolders, s_.namedFolder) +
                                      unreadableLines(s_.unreadableFolders, "  ") +
                                      notUsedLines(s_.files, "  ", [](const FirmwareFileEntry&) { return true; })};
    }
    s_.receiverLooked = true;
    sayWaiting(options_, out_);
    s_.queue.pumpUntil([&] { return s_.versionsKnown() || receiverBusy(s_); }, waitDeadline, {}, stopNow());
    if (interrupts_.stopped()) return Outcome{kInterrupted, "Stopped before the upgrade started; nothing was sent.\n"};
    if (!s_.state.connected_) return noReceiver(s_, options_);
    if (!options_.json) printStatus(s_, out_);
    return std::nullopt;
  }

  // The screen logic's decision: an upgrade offered, up to date, or the versions not comparable.
  std::optional<Outcome> decide() {
    // "Up to date" needs a decision of the screen logic and, with a device image, the device's version.
    const ScreenPhase decided = s_.screen.phase();
    const bool offered = decided == ScreenPhase::upgradeOffered;
    const bool compared =
        decided != ScreenPhase::waitingForVersions &&
        (s_.files.deviceFwImagePath.empty() || !s_.screen.currentDeviceFwVersion().empty() || offered);
    if (!compared) {
      return Outcome{kNotVerified,
                     std::string("The versions could not be compared: the receiver did not report them in time") +
                         (s_.state.haveLink_ && s_.state.link_ == 0 ? " (the trackball is not linked)" : "") + ".\n"};
    }
    report_.decided = true;
    report_.before = {{kTargetDevice, s_.screen.currentDeviceFwVersion()},
                      {kTargetDongle, s_.screen.currentDongleFwVersion()}};
    if (!offered) {
      if (!options_.json) std::fputs(upToDateText(s_).c_str(), out_);
      return Outcome{};
    }
    return std::nullopt;
  }

  // Exactly what Upgrade Now does in the window.
  std::optional<Outcome> start() {
    s_.screen.onUpgradeNow();
    // A file that did not load (changed since the scan) is reported while the start runs, through
    // the queue: taken up before anything is decided.
    s_.queue.pumpUntil([&] { return s_.screen.upgradeFailure().has_value(); }, s_.queue.deadlineIn(0));
    images_ = s_.devices.manager().upgradeImages();
    report_.images = images_;
    if (s_.screen.upgradeFailure()) {
      // A file that cannot be installed stopped it before anything was sent.
      return Outcome{exitCodeOf(*s_.screen.upgradeFailure()), "Upgrade failed: " + s_.screen.statusDetail() + "\n"};
    }
    if (images_.empty()) {
      return Outcome{kNotVerified, "Nothing can be upgraded: the receiver did not report the versions to compare.\n"};
    }
    if (!options_.json) {
      std::fprintf(out_, "Upgrading%s%s...\n", images_.count(kTargetDevice) ? " device" : "",
                   images_.count(kTargetDongle) ? (images_.count(kTargetDevice) ? " and dongle" : " dongle") : "");
    }
    return std::nullopt;
  }

  // The transfer with its progress bar, then the targets' restart, until every upgraded target
  // reads back its file's version, the upgrade fails, the time limit passes or the user stops it.
  // True when it ended with the versions read back or a failure; false on the time limit or a stop.
  bool watch() {
    const std::int64_t deviceBytes = imageBytes(images_, kTargetDevice);
    const std::int64_t dongleBytes = imageBytes(images_, kTargetDongle);
    ProgressPrinter& progress = progress_.emplace(out_, !options_.json, deviceBytes, dongleBytes);
    interrupts_.setBeforeWarning([&progress] { progress.breakLine(); });
    report_.limitSeconds = options_.upgradeSeconds.value_or(defaultUpgradeSeconds(deviceBytes, dongleBytes));
    supportlog::log("time limit of the upgrade: %d s%s", report_.limitSeconds,
                    options_.upgradeSeconds ? " (--timeout)" : ", from the images' sizes");
    const std::int64_t deadline = s_.queue.deadlineIn(report_.limitSeconds);
    bool waitingShown = false;
    // Once the finish commands are out the bar is full and the targets restart: say so, once.
    auto afterEach = [&] {
      progress.show(s_.view.progress());
      if (s_.screen.phase() != ScreenPhase::finishing) return;
      progress.end();
      if (!options_.json && !waitingShown) {
        std::fprintf(out_, "%s\n", s_.screen.waitingText().c_str());
        std::fflush(out_);
      }
      waitingShown = true;
    };
    const bool ok = s_.queue.pumpUntil([&] { return verified() || s_.screen.upgradeFailure().has_value(); }, deadline,
                                       afterEach, stopNow());
    progress.end();
    interrupts_.setBeforeWarning({});
    return ok;
  }

  // What the watch ended with, told the user.
  Outcome outcome(bool settled) {
    if (interrupts_.stopped()) {
      return {kInterrupted,
              "Stopped during the upgrade: the trackball or the receiver may be left without working "
              "firmware. Re-plug the receiver and run the upgrade again.\n"};
    }
    if (const auto& failure = s_.screen.upgradeFailure()) {
      // How far it got, as this program's bar showed it.
      return {exitCodeOf(*failure),
              "Upgrade failed: " + s_.screen.failureDetail(progress_->positionText(failure->cause.percent)) + "\n"};
    }
    // Settled without a failure is verified: only the time limit ends the watch otherwise.
    if (!settled) return timeLimitOutcome();
    if (!options_.json) {
      std::fprintf(out_, "Upgrade complete.\n");
      printStatus(s_, out_);
    }
    return {};
  }

 private:
  Frontend& s_;
  const Options& options_;
  std::FILE* out_;
  UpgradeReport& report_;
  InterruptPolicy interrupts_;
  UpgradeFiles images_;                      // the targets the upgrade started with
  std::optional<ProgressPrinter> progress_;  // from the start of the watch

  std::function<bool()> stopNow() {
    return [this] { return interrupts_.stopNow(); };
  }
  // The time limit ran out before the upgrade ended: where it caught it and what that leaves.
  Outcome timeLimitOutcome() {
    const std::string seconds = std::to_string(report_.limitSeconds) + " s";
    // Given by --timeout, or the default that the images' sizes gave (the user gave none).
    const std::string limit = options_.upgradeSeconds ? "the time limit of " + seconds + " (--timeout) ran out"
                                                      : "the default time limit of " + seconds + " ran out";
    const std::string longer = options_.upgradeSeconds
                                   ? "run the upgrade again with a longer --timeout, or without one: its default "
                                     "allows for the images' sizes.\n"
                                   : "run the upgrade again with a --timeout longer than " + seconds + ".\n";
    if (s_.screen.waitingForTargets()) {
      // Every image went over whole and the finish commands are out: only the read-back is missing.
      const char* who = targetWord(s_.screen.restartingTarget());
      return {kTimedOut, "Upgrade not verified: " + limit + " while waiting for the " + who +
                             " to restart. The firmware was written in full, but the new versions were not read "
                             "back. Keep the receiver plugged in and run status to compare them; if they differ, " +
                             longer};
    }
    const DeviceManager::TransferBlocks blocks = s_.devices.manager().transferBlocks();
    const ImagePosition at = positionIn(blocks.progress, blocksOf(imageBytes(images_, kTargetDevice)),
                                        blocksOf(imageBytes(images_, kTargetDongle)));
    report_.cutOff = at.target;
    // The block being sent, unless every block of the image is in (its end was under way).
    const std::string block =
        at.done < at.total ? ", " + blockText(static_cast<std::int32_t>(at.done), static_cast<std::int32_t>(at.total))
                           : std::string();
    const int percent = DeviceManager::percentOf(blocks.total, blocks.progress);
    return {kTimedOut, "Upgrade stopped: " + limit + " while the " + UpgradeScreen::targetName(at.target) +
                           " was being written (at " + progress_->positionText(percent, at) + block + "). The " +
                           targetWord(at.target) +
                           "'s firmware may be left part-written: keep the receiver plugged in and " + longer};
  }
  // Every upgraded target reads back the version of its file.
  [[nodiscard]] bool verified() const {
    if (s_.screen.phase() != ScreenPhase::finished) return false;
    if (images_.count(kTargetDevice) && s_.screen.currentDeviceFwVersion() != s_.files.newDeviceFwVersion) return false;
    if (images_.count(kTargetDongle) && s_.screen.currentDongleFwVersion() != s_.files.newDongleFwVersion) return false;
    return true;
  }
};

Outcome runUpgrade(Frontend& s, const Options& options, std::FILE* out, std::FILE* err, UpgradeReport& report) {
  UpgradeRun run(s, options, out, err, report);
  if (auto ended = run.waitForVersions()) return *ended;
  if (auto ended = run.decide()) return *ended;
  if (auto ended = run.start()) return *ended;
  const bool settled = run.watch();
  return run.outcome(settled);
}

// Per target what the upgrade did, and the versions before and after.
Json upgradeJson(const Frontend& s, const UpgradeReport& report, const Outcome& outcome) {
  Json targets = Json::object();
  const auto& failure = s.screen.upgradeFailure();
  for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
    const bool device = target == kTargetDevice;
    const std::string& file = device ? s.files.deviceFwImagePath : s.files.dongleFwImagePath;
    const std::string& problem = device ? s.files.deviceFwProblem : s.files.dongleFwProblem;
    const std::string now = device ? s.screen.currentDeviceFwVersion() : s.screen.currentDongleFwVersion();
    const char* action = "notChecked";  // the versions were never compared
    if (file.empty()) {
      action = "noFile";
    } else if (!problem.empty() || (failure && failure->cause.kind == UpgradeFailureKind::imageUnusable &&
                                    failure->cause.target == target)) {
      action = "unusable";  // its file cannot be installed (or changed since the scan); nothing was sent
    } else if (report.images.count(target)) {
      if (failure && failure->cause.target == target)
        action = "failed";
      else if (report.cutOff == target)
        action = "timedOut";  // the time limit stopped its transfer
      else if (outcome.code == kOk)
        action = "upgraded";
      else
        action = "notCompleted";  // the other target failed first, or the read-back did not match
    } else if (report.decided && upToDate(s, target)) {
      action = "upToDate";
    }
    const auto before = report.before.find(target);
    targets[device ? "device" : "dongle"] = {
        {"action", action},
        {"before", textOrNull(s.receiverLooked, before == report.before.end() ? std::string() : before->second)},
        {"after", textOrNull(s.receiverLooked, now)}};
  }
  return targets;
}

// Why --firmware-dir cannot be used; empty when it names a folder that can be read (or is not given).
std::string firmwareDirProblem(const std::string& folder) {
  if (folder.empty()) return {};
  const std::string shown = shownText(folder);
  const FolderCheck check = checkFolder(folder);
  switch (check.kind) {
    case FolderKind::folder: return {};
    case FolderKind::missing: return "--firmware-dir " + shown + ": no such folder";
    case FolderKind::notAFolder:
      return "--firmware-dir " + shown + ": this is a file, not a folder; name the folder that holds the .bin files";
    case FolderKind::unreadable: return "--firmware-dir: " + folderProblemText(folder, check.systemCode);
  }
  return {};
}

}  // namespace

int defaultUpgradeSeconds(std::int64_t deviceBytes, std::int64_t dongleBytes) {
  // A full block at the fast pace: its packets back to back, the block check, then the commit,
  // which waits kCommitSendDelayMs before it goes; in the variant with the most packets a block.
  constexpr std::int64_t kBlockMs = (kMostPacketsPerBlock + 2) * DeviceConnection::kFastPaceMs + kCommitSendDelayMs;
  // The finish commands (the receiver's a pause after the trackball's) and the targets' return.
  constexpr std::int64_t kRestartMs = DeviceManager::kFinishPauseMs + DeviceManager::kComebackMs;
  const std::int64_t ms = 2 * ((blocksOf(deviceBytes) + blocksOf(dongleBytes)) * kBlockMs + kRestartMs);
  return static_cast<int>(std::max<std::int64_t>(kLeastUpgradeSeconds, (ms + 999) / 1000));
}

int exitCodeOf(UpgradeFailureKind kind) {
  switch (kind) {
    case UpgradeFailureKind::receiverGone: return kReceiverLost;
    case UpgradeFailureKind::notBack: return kNotVerified;
    case UpgradeFailureKind::refused:
    case UpgradeFailureKind::noAnswer:
    case UpgradeFailureKind::imageUnusable: return kTransferFailed;
  }
  return kTransferFailed;
}

std::string usageText() {
  // Every line within 80 columns, the narrowest terminal there is.
  return "Usage: orbitrack-fwupdate COMMAND [OPTIONS]\n"
         "\n"
         "Commands:\n"
         "  status    wait for the receiver, then print the firmware versions of the\n"
         "            dongle and the device, the wireless link state and the versions\n"
         "            of the firmware files found\n"
         "  upgrade   install the firmware files whose version differs (device first,\n"
         "            then dongle), wait until the new versions read back and compare\n"
         "            them with the files\n"
         "\n"
         "Options:\n"
#ifdef _WIN32
         "  --firmware-dir DIR   take the .bin firmware files from DIR only (default:\n"
         "                       the program's folder, then\n"
         "                       %LOCALAPPDATA%\\Orbitrack\\firmware: the first that\n"
         "                       holds a file for this model)\n"
#else
         "  --firmware-dir DIR   take the .bin firmware files from DIR only (default:\n"
         "                       the program's folder, then\n"
         "                       $XDG_DATA_HOME/orbitrack/firmware, then\n"
         "                       orbitrack/firmware under each of $XDG_DATA_DIRS: the\n"
         "                       first that holds a file for this model)\n"
#endif
         "  --json               print the result as one JSON object\n"
         "  --verbose            write each step to standard error (requests, answers,\n"
         "                       blocks)\n"
         "  --wait SECONDS       how long to wait for a receiver and its versions\n"
         "                       (default 15)\n"
         "  --timeout SECONDS    time limit of the transfer and the read-back of the new\n"
         "                       versions (default: twice what the files' sizes need at\n"
         "                       the transfer's pace, at least 600; 13.7 h for 64 MiB)\n"
         "  --version            print the version and the receiver IDs this build is for\n"
         "  -h, --help           show this text\n"
         "\n"
         "Exit codes: 0 done (or up to date), 1 usage, 2 no receiver, 3 transfer failed\n"
         "or unusable firmware file, 4 receiver lost during the transfer, 5 versions not\n"
         "reported or not verified, 6 no firmware files, 7 no permission to open the\n"
         "receiver, 8 receiver in use by another program, 9 time limit (--timeout) ran\n"
         "out (a target may be left part-written), 130 stopped by Ctrl+C.\n"
         "\n"
#ifndef _WIN32
         "With ORBITRACK_EMULATOR=PATH (a Unix socket) or tcp:127.0.0.1:PORT the tool\n"
         "talks to the emulated receiver listening there.\n"
#else
         "With ORBITRACK_EMULATOR=tcp:127.0.0.1:PORT the tool talks to the emulated\n"
         "receiver listening there.\n"
#endif
      ;
}

namespace {

// A mistake found in a value while CLI11 parses; caught by OptionParser::parse, never beyond it.
struct UsageMistake {
  std::string message;
};

// Seconds to wait: a whole number from 1 to a day.
int secondsValue(const std::string& text) {
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || *end != '\0' || n <= 0 || n > 86400) throw UsageMistake{"bad number of seconds: " + text};
  return static_cast<int>(n);
}

// What CLI11 refused, when it was not a value of ours: a value missing after the last argument
// (CLI11 takes the argument after an option as its value, whatever it looks like), or a flag
// given a value (--json=no).
std::string refusal(const CLI::App& app, const std::vector<std::string>& args) {
  const auto takesValue = [&app](const std::string& name) {
    if (!name.starts_with("-")) return false;  // a word: a command, never an option's name
    const CLI::Option* option = app.get_option_no_throw(name);
    return option != nullptr && option->get_items_expected_min() > 0;
  };
  if (!args.empty() && takesValue(args.back())) {
    return args.back() + (args.back() == "--firmware-dir" ? " needs a folder" : " needs a value");
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::size_t equals = args[i].find('=');
    if (!args[i].starts_with("--") || equals == std::string::npos) {
      if (takesValue(args[i])) ++i;
    } else if (app.get_option_no_throw(args[i].substr(0, equals)) != nullptr &&
               !takesValue(args[i].substr(0, equals))) {
      return "unknown argument: " + args[i];
    }
  }
  return "unknown argument";
}

// A flag given one of the two values that CLI11 takes as none ("true" and "{}"), so that
// --json=true would pass where --json=no is refused; CLI11 refuses every other value of a flag.
bool flagValueReadAsNone(const CLI::App& app, const std::string& arg) {
  const std::size_t equals = arg.find('=');
  if (!arg.starts_with("--") || equals == std::string::npos) return false;
  const std::string_view value = std::string_view(arg).substr(equals + 1);
  if (value != "true" && value != "{}") return false;
  const CLI::Option* option = app.get_option_no_throw(arg.substr(0, equals));
  return option != nullptr && option->get_items_expected_min() == 0;
}

}  // namespace

// The options are bound to `parsed` once; each parse starts from the caller's Options copied in.
struct OptionParser::Impl {
  Impl();
  CLI::App app;
  Options parsed;
};

OptionParser::Impl::Impl() {
  // --help prints usageText(); a mistake beside it is still reported. Unknown arguments are named
  // by us, in our words.
  app.set_help_flag();
  app.allow_extras();
  // Each value is checked as it is read, so the first mistake is the one reported.
  const auto value = [this](const char* name, std::function<void(const std::string&)> take) {
    app.add_option_function<std::string>(name, std::move(take))->trigger_on_parse();
  };
  const auto flag = [this](const char* name, bool& into) { app.add_flag(name, into)->disable_flag_override(); };
  flag("-h,--help", parsed.help);
  flag("--json", parsed.json);
  flag("--verbose", parsed.verbose);
  flag("--version", parsed.version);
  value("--firmware-dir", [this](const std::string& folder) {
    // An empty folder would mean the program's own: `--firmware-dir "$UNSET"` must not install
    // whatever lies beside the program.
    if (folder.empty()) throw UsageMistake{"--firmware-dir needs a folder"};
    parsed.firmwareDir = folder;
  });
  value("--wait", [this](const std::string& text) { parsed.waitSeconds = secondsValue(text); });
  value("--timeout", [this](const std::string& text) { parsed.upgradeSeconds = secondsValue(text); });
  app.add_option_function<std::string>("command",
                                       [this](const std::string& word) {
                                         if (word != "status" && word != "upgrade")
                                           throw UsageMistake{"unknown argument: " + word};
                                         parsed.command = word;
                                       })
      ->trigger_on_parse();
}

OptionParser::OptionParser() : impl_(std::make_unique<Impl>()) {}
OptionParser::~OptionParser() = default;

bool OptionParser::parse(const std::vector<std::string>& args, Options& options, std::string& error) {
  CLI::App& app = impl_->app;
  app.clear();
  impl_->parsed = options;
  // Cleared again when done, so that no parse keeps what it read until the next.
  const auto done = [&](bool ok) {
    options = impl_->parsed;
    app.clear();
    return ok;
  };
  // CLI11 reads a cluster of short options with a dash in it as the cluster and then a long option
  // ("-h-wait 15" as -h --wait 15). The only short option is -h, so a cluster is -h, -hh, ...
  // A flag takes no value, not even one that CLI11 reads as none.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // CLI11 reads "--wait=" as --wait taking the next argument.
    const std::string_view name = std::string_view(a).substr(0, a.ends_with('=') ? a.size() - 1 : a.size());
    if (name == "--firmware-dir" || name == "--wait" || name == "--timeout") {
      ++i;  // its value, whatever it looks like
    } else if ((a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find_first_not_of('h', 1) != std::string::npos) ||
               flagValueReadAsNone(app, a)) {
      error = "unknown argument: " + a;
      return done(false);
    }
  }
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes the last first
    app.parse(reversed);
  } catch (const UsageMistake& mistake) {
    error = mistake.message;
    return done(false);
  } catch (const CLI::Error&) {
    error = refusal(app, args);
    return done(false);
  }
  if (!app.remaining().empty()) {
    error = "unknown argument: " + app.remaining().front();
    return done(false);
  }
  if (impl_->parsed.command.empty() && !impl_->parsed.help && !impl_->parsed.version) {
    error = "a command is needed";
    return done(false);
  }
  return done(true);
}

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  OptionParser parser;
  return parser.parse(args, options, error);
}

int run(const Options& options, const Platform& platform, std::FILE* out, std::FILE* err) {
  // The command line prints what its user asks for: not the image loader's diagnostic line.
  setFirmwareDiagnostics(nullptr);
  if (const std::string problem = firmwareDirProblem(options.firmwareDir); !problem.empty()) {
    std::fputs(("orbitrack-fwupdate: " + problem + "\nTry --help.\n").c_str(), err);
    return kUsage;
  }
  if (options.verbose) supportlog::toStream(err);
  UpgradeReport report;
  const bool upgrade = options.command == "upgrade";
  // A back end that can never find a receiver (ORBITRACK_EMULATOR naming no emulator) is said at
  // once: waiting would only end in "no receiver found".
  const std::optional<hid::BackendProblem> unreachable = platform.transport->unavailable();
  Frontend frontend(options, platform);
  // It names the ORBITRACK_EMULATOR value as given.
  const Outcome outcome = unreachable ? Outcome{kNoReceiver, shownText(unreachable->message) + "\n"}
                          : upgrade   ? runUpgrade(frontend, options, out, err, report)
                                      : runStatus(frontend, options, out, err);
  if (options.verbose) {
    // The device side is stopped first, so that its last lines come before the result.
    frontend.devices.stop();
    supportlog::stop();
  }
  if (options.json) {
    // Whatever was known, and on failure the exit code and the message beside it.
    Json result = statusJson(frontend);
    if (upgrade) result["upgrade"] = upgradeJson(frontend, report, outcome);
    if (outcome.code != kOk) {
      std::string message = outcome.message;
      while (!message.empty() && message.back() == '\n') message.pop_back();
      Json error = {{"code", outcome.code}, {"message", message}};
      if (outcome.code == kTimedOut) error["timeLimitSeconds"] = report.limitSeconds;
      if (outcome.code == kBusy) {
        // Who holds the receiver, as far as the system tells: "" and null when unknown.
        const OpenError& busy = frontend.screen.openError();
        error["holder"] = {{"program", busy.holderProgram},
                           {"pid", busy.holderPid > 0 ? Json(busy.holderPid) : Json(nullptr)}};
      }
      result["error"] = std::move(error);
    }
    // Paths are bytes the system gave, not always UTF-8: such bytes are written as U+FFFD, so the
    // output stays valid JSON (and dump() does not throw).
    std::fprintf(out, "%s\n", result.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  }
  if (outcome.code != kOk) {
    const bool terminal = os::isTerminal(err);
    std::fputs((terminal ? wrappedText(outcome.message, os::terminalColumns(err)) : outcome.message).c_str(), err);
  }
  return outcome.code;
}

std::string wrappedText(const std::string& text, int columns) {
  if (columns <= 0) return text;
  const auto width = static_cast<std::size_t>(columns);
  std::string wrapped;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', start);
    std::string_view rest(text.data() + start, (newline == std::string::npos ? text.size() : newline) - start);
    const std::size_t indent = std::min(rest.find_first_not_of(' '), rest.size());
    // An indent that would leave less than half the width for the words is not repeated.
    const std::string_view lead = indent <= width / 2 ? rest.substr(0, indent) : std::string_view();
    std::size_t room = width;    // the first line's own indent is in `rest`
    std::size_t floor = indent;  // no break inside that indent
    while (rest.size() > room) {
      std::size_t cut = rest.rfind(' ', room);
      std::size_t next = cut;
      if (cut == std::string_view::npos || cut <= floor) {
        cut = room;  // a word longer than the line, cut before a character, not inside one
        while (cut > floor + 1 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80) --cut;
        next = cut;
      } else {
        while (cut > floor && rest[cut - 1] == ' ') --cut;
        next = std::min(rest.find_first_not_of(' ', next), rest.size());
      }
      wrapped.append(rest.substr(0, cut)).append("\n").append(lead);
      rest.remove_prefix(next);
      room = width - lead.size();
      floor = 0;
    }
    wrapped.append(rest);
    if (newline == std::string::npos) return wrapped;
    wrapped.push_back('\n');
    start = newline + 1;
  }
}

std::string kibText(std::int64_t done, std::int64_t total) {
  done = std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0));
  char text[64];
  std::snprintf(text, sizeof text, "%.1f/%.1f KiB", static_cast<double>(done) / 1024.0,
                static_cast<double>(total) / 1024.0);
  return text;
}

std::string progressBarText(const char* target, std::int64_t done, std::int64_t total, double bytesPerSecond,
                            int columns) {
  constexpr int kBarWidth = 24, kNarrowestBar = 10;
  // The last column stays free: a line that fills it wraps at once on some terminals (the Windows
  // console), and every redraw would leave a row behind.
  const int room = std::max(columns - 1, 1);
  done = std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0));
  const std::string bytes = "] " + kibText(done, total);
  std::string rate, left;
  if (bytesPerSecond > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "  %.1f KiB/s", bytesPerSecond / 1024.0);
    rate = text;
    const auto seconds = static_cast<long long>(static_cast<double>(total - done) / bytesPerSecond + 0.5);
    std::snprintf(text, sizeof text, "  %lld:%02lld left", seconds / 60, seconds % 60);
    left = text;
  }
  const std::string words = std::string("Writing ") + target + " firmware [";
  const std::string name = std::string(target) + " [";
  // What a narrower terminal gives up, in this order: the rate, a third of the bar beside the
  // time left, the time left, more of the bar, the words around the target's name, and last the
  // bar down to one mark.
  struct Layout {
    const std::string& label;
    std::string tail;
    int narrowestBar;
  };
  const Layout layouts[] = {{words, rate + left, kBarWidth},
                            {words, left, kBarWidth - 8},
                            {words, "", kNarrowestBar},
                            {name, "", kNarrowestBar},
                            {name, "", 1}};
  for (const Layout& layout : layouts) {
    const int fixed = static_cast<int>(layout.label.size() + bytes.size() + layout.tail.size());
    const int width = std::min(kBarWidth, room - fixed);
    if (width < layout.narrowestBar) continue;
    const int filled = total > 0 ? static_cast<int>(done * width / total) : 0;
    return layout.label + std::string(static_cast<std::size_t>(filled), '#') +
           std::string(static_cast<std::size_t>(width - filled), '.') + bytes + layout.tail;
  }
  // Narrower than any bar: the name and the bytes, cut to the line.
  return (std::string(target) + " " + kibText(done, total)).substr(0, static_cast<std::size_t>(room));
}

}  // namespace orbitrack::cli
