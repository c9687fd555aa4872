#include "cli/fwupdate.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "app/device_manager_service.h"
#include "app/screen_event_adapter.h"
#include "app/upgrade_screen.h"
#include "devices/device_manager.h"
#include "firmware/firmware_files.h"
#include "protocol/messages.h"

namespace orbitrack::cli {

namespace {

using Clock = std::chrono::steady_clock;

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The screen as text: what the window would show, kept for printing and decisions.
class HeadlessView final : public ScreenView {
 public:
  void setControlText(ControlId id, const std::string& text) override { texts_[id] = text; }
  void setControlToolTip(ControlId, const std::string&) override {}  // the screen's statusDetail() is printed
  void showControl(ControlId id, bool visible) override { visible_[id] = visible; }
  bool isControlVisible(ControlId id) const override {
    auto it = visible_.find(id);
    return it != visible_.end() && it->second;
  }
  void setProgressRange(int, int) override {}
  void setProgressPosition(int position) override { progress_ = position; }
  ModifierKeys modifierKeys() const override { return {}; }

  std::string text(ControlId id) const {
    auto it = texts_.find(id);
    return it == texts_.end() ? std::string() : it->second;
  }
  int progress() const { return progress_; }

 private:
  std::map<ControlId, std::string> texts_;
  std::map<ControlId, bool> visible_;
  int progress_ = 0;
};

// The main thread's queue of handed-over work: it plays the window's user-interface thread.
class WorkQueue {
 public:
  using Work = ScreenEventAdapter::Work;
  static constexpr int kPollMs = 100;

  // Any thread; never waits for the main thread.
  void post(Work work) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  // Main thread: runs posted work until `done` holds (true), the deadline passes (done()'s last
  // answer) or `abandon` says to give up, which it is asked at least every kPollMs.
  bool pumpUntil(const std::function<bool()>& done, Clock::time_point deadline,
                 const std::function<void()>& afterEach = {}, const std::function<bool()>& abandon = {}) {
    for (;;) {
      if (done()) return true;
      if (abandon && abandon()) return false;
      Work work;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto until = std::min(deadline, Clock::now() + std::chrono::milliseconds(kPollMs));
        if (!cv_.wait_until(lock, until, [this] { return !queue_.empty(); })) {
          if (Clock::now() >= deadline) return done();
          continue;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
      if (afterEach) afterEach();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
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
  void onUpgradeFailed(FirmwareTarget target, std::int32_t errorCode) override {
    screen_.onUpgradeFailed(target, errorCode);
  }

  bool connected_ = false;
  int variant_ = 0;
  bool haveLink_ = false;
  int link_ = 0;
  bool finished_ = false;

 private:
  UpgradeScreen& screen_;
};

// The exit code of an upgrade that failed.
int exitCodeOf(const UpgradeScreen::Failure& failure) {
  switch (failure.errorCode) {
    case DeviceManager::kReceiverGone: return kReceiverLost;
    case DeviceManager::kNotBack: return kNotVerified;
    default: return kTransferFailed;  // refused, unanswered, or an unusable file
  }
}

// What makes the receiver accessible, in full.
std::string permissionText() {
  return std::string("Permission denied: the receiver is plugged in, but this user may not open it.\n"
                     "Install the udev rule ") +
         screentext::kUdevRuleFile +
         " into /etc/udev/rules.d/ (cmake --install puts it there), then run:\n  " +
         screentext::kUdevReloadCommands + "\n";
}

// SIGINT and SIGTERM, counted by the handler and taken by the main thread, so that an upgrade is
// never cut short by one keystroke.
class InterruptGuard {
 public:
  InterruptGuard() {
    pending_.store(0);
    struct sigaction action {};
    action.sa_handler = [](int) { pending_.fetch_add(1); };
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
  }
  ~InterruptGuard() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
  }
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // Main thread: signals that came since the last call.
  int take() { return pending_.exchange(0); }

 private:
  static inline std::atomic<int> pending_{0};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
};

struct Frontend {
  HeadlessView view;
  UpgradeScreen screen{view};
  CommandLineScreen state{screen};
  WorkQueue queue;
  ScreenEventAdapter events{state, [this](ScreenEventAdapter::Work work) { queue.post(std::move(work)); }};
  FirmwareScanResult files;
  std::unique_ptr<DeviceManager> manager;
  std::unique_ptr<DeviceManagerService> service;

  Frontend(const Options& options, const Platform& platform) {
    const std::string folder = options.firmwareDir.empty()
                                   ? getProgramFolder()
                                   : (options.firmwareDir.back() == '/' ? options.firmwareDir : options.firmwareDir + "/");
    files = scanFirmwareFiles(folder);
    screen.showFirmwareFiles(files);
    manager = std::make_unique<DeviceManager>(&events, platform);
    manager->setFailureObserver(&events);
    service = std::make_unique<DeviceManagerService>(*manager);
    events.setFastPaceSource(service.get());
    screen.setService(service.get());
  }
  ~Frontend() {
    // Stop the device side first: no listener call may reach the queue after this.
    if (manager) manager->stop();
  }

  // The versions are all in: the device's (when reachable) or the link-down decision.
  bool versionsKnown() const {
    if (!state.connected_) return false;
    const std::string status = view.text(ControlId::statusText);
    if (state.variant_ == 0 && screen.currentDongleFwVersion().empty()) return false;
    if (state.haveLink_ && state.link_ == 0 && state.variant_ == 0) return true;
    return !screen.currentDeviceFwVersion().empty() && !status.empty();
  }

  // The receiver reported what its protocol variant reports: variant 0 the dongle's version and
  // the link state, and the device's while the link is up; variants 1 and 2 the device's.
  bool versionsReported() const {
    if (!state.connected_) return false;
    const bool device = !screen.currentDeviceFwVersion().empty();
    if (state.variant_ != 0) return device;
    return !screen.currentDongleFwVersion().empty() && state.haveLink_ && (state.link_ == 0 || device);
  }
};

void printStatus(const Frontend& s, const Options& options, std::FILE* out) {
  const auto& f = s.files;
  const std::string dongle = s.screen.currentDongleFwVersion();
  const std::string device = s.screen.currentDeviceFwVersion();
  if (options.json) {
    std::fprintf(out,
                 "{\"receiver\":{\"connected\":%s,\"protocolVariant\":%d,\"dongleVersion\":%s,"
                 "\"deviceVersion\":%s,\"linkUp\":%s},"
                 "\"firmware\":{\"device\":{\"version\":%s,\"path\":%s,\"problem\":%s},"
                 "\"dongle\":{\"version\":%s,\"path\":%s,\"problem\":%s}}}\n",
                 s.state.connected_ ? "true" : "false", s.state.variant_, jsonString(dongle).c_str(),
                 jsonString(device).c_str(), (s.state.haveLink_ ? s.state.link_ != 0 : !device.empty()) ? "true" : "false",
                 jsonString(f.newDeviceFwVersion).c_str(), jsonString(f.deviceFwImagePath).c_str(),
                 jsonString(f.deviceFwProblem).c_str(), jsonString(f.newDongleFwVersion).c_str(),
                 jsonString(f.dongleFwImagePath).c_str(), jsonString(f.dongleFwProblem).c_str());
    return;
  }
  auto orDash = [](const std::string& t) { return t.empty() ? std::string("-") : t; };
  const char* receiver = s.state.connected_ ? "connected"
                         : s.screen.openError().cause == OpenFailure::accessDenied ? "present, but no permission to open it"
                                                                                    : "not found";
  std::fprintf(out, "Receiver:        %s\n", receiver);
  if (s.state.variant_ == 0) std::fprintf(out, "Dongle firmware: %s\n", orDash(dongle).c_str());
  std::fprintf(out, "Device firmware: %s\n", orDash(device).c_str());
  if (s.state.haveLink_) std::fprintf(out, "Wireless link:   %s\n", s.state.link_ != 0 ? "up" : "down");
  auto file = [&](const char* label, const std::string& version, const std::string& path, const std::string& problem) {
    std::fprintf(out, "%s%s%s%s\n", label, orDash(version).c_str(), path.empty() ? "" : "  ", path.c_str());
    if (!problem.empty()) std::fprintf(out, "                 unusable: %s\n", problem.c_str());
  };
  file("Device file:     ", f.newDeviceFwVersion, f.deviceFwImagePath, f.deviceFwProblem);
  file("Dongle file:     ", f.newDongleFwVersion, f.dongleFwImagePath, f.dongleFwProblem);
}

// Progress on a terminal as one redrawn bar, elsewhere as a line per change.
class ProgressPrinter {
 public:
  ProgressPrinter(std::FILE* out, bool enabled) : out_(out), enabled_(enabled), tty_(isatty(fileno(out)) != 0) {}
  void show(int percent) {
    if (!enabled_ || percent == last_) return;
    last_ = percent;
    if (tty_) {
      constexpr int kWidth = 40;
      const int filled = percent * kWidth / 100;
      std::fprintf(out_, "\rUpgrading [%s%s] %3d%%", std::string(filled, '#').c_str(),
                   std::string(kWidth - filled, '.').c_str(), percent);
    } else {
      std::fprintf(out_, "progress %d%%\n", percent);
    }
    std::fflush(out_);
  }
  void end() {
    if (enabled_ && tty_ && last_ >= 0) std::fputc('\n', out_);
    last_ = -1;
  }

 private:
  std::FILE* out_;
  bool enabled_;
  bool tty_;
  int last_ = -1;
};

// No receiver to talk to: why, on standard error, and the exit code.
int reportNoReceiver(const Frontend& s, const Options& options, std::FILE* err) {
  if (s.screen.openError().cause == OpenFailure::accessDenied) {
    std::fputs(permissionText().c_str(), err);
    return kAccessDenied;
  }
  std::fprintf(err, "No receiver found within %d s.\n", options.waitSeconds);
  return kNoReceiver;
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
      std::fputs("Stopping now can leave the trackball or the receiver without working firmware. The upgrade goes "
                 "on; press Ctrl+C again within 5 s to stop anyway.\n",
                 err_);
      std::fflush(err_);
    }
    return false;
  }
  [[nodiscard]] bool stopped() const { return stopped_; }

 private:
  const Frontend& s_;
  std::FILE* err_;
  InterruptGuard guard_;
  std::optional<Clock::time_point> warnedAt_;
  bool stopped_ = false;
};

int runStatus(Frontend& s, const Options& options, std::FILE* out, std::FILE* err) {
  InterruptPolicy interrupts(s, err);
  const auto deadline = Clock::now() + std::chrono::seconds(options.waitSeconds);
  s.queue.pumpUntil([&] { return s.versionsKnown(); }, deadline, {}, [&] { return interrupts.stopNow(); });
  if (interrupts.stopped()) return kInterrupted;
  printStatus(s, options, out);
  if (!s.state.connected_) return reportNoReceiver(s, options, err);
  if (!s.versionsReported()) {
    std::fprintf(err, "The receiver was found but did not report its firmware versions within %d s%s.\n",
                 options.waitSeconds, s.state.haveLink_ && s.state.link_ == 0 ? " (the trackball is not linked)" : "");
    return kNotVerified;
  }
  return kOk;
}

int runUpgrade(Frontend& s, const Options& options, std::FILE* out, std::FILE* err) {
  InterruptPolicy interrupts(s, err);
  auto stopNow = [&] { return interrupts.stopNow(); };
  const auto waitDeadline = Clock::now() + std::chrono::seconds(options.waitSeconds);
  if (s.files.deviceFwImagePath.empty() && s.files.dongleFwImagePath.empty()) {
    std::fprintf(err, "No firmware files for this model were found.\n");
    return kNoFirmware;
  }
  s.queue.pumpUntil([&] { return s.versionsKnown(); }, waitDeadline, {}, stopNow);
  if (interrupts.stopped()) return kInterrupted;
  if (!s.state.connected_) return reportNoReceiver(s, options, err);
  if (!options.json) printStatus(s, options, out);
  // "Up to date" needs a decision of the screen logic and, with a device image, the device's version.
  const bool compared = !s.view.text(ControlId::statusText).empty() &&
                        (s.files.deviceFwImagePath.empty() || !s.screen.currentDeviceFwVersion().empty() ||
                         s.view.isControlVisible(ControlId::upgradeButton));
  if (!compared) {
    std::fprintf(err, "The versions could not be compared: the receiver did not report them in time%s.\n",
                 s.state.haveLink_ && s.state.link_ == 0 ? " (the trackball is not linked)" : "");
    return kNotVerified;
  }
  if (!s.view.isControlVisible(ControlId::upgradeButton)) {
    if (options.json) printStatus(s, options, out);
    else std::fprintf(out, "Firmware is up to date.\n");
    return kOk;
  }

  // Exactly what Upgrade Now does in the window.
  s.screen.onUpgradeNow();
  const auto images = s.manager->upgradeImages();
  if (const auto& failure = s.screen.upgradeFailure()) {
    // A file that cannot be installed stopped it before anything was sent.
    std::fprintf(err, "Upgrade failed: %s\n", s.screen.statusDetail().c_str());
    return exitCodeOf(*failure);
  }
  if (images.empty()) {
    std::fprintf(err, "Nothing can be upgraded: the receiver did not report the versions to compare.\n");
    return kNotVerified;
  }
  if (!options.json) {
    std::fprintf(out, "Upgrading%s%s...\n", images.count(kTargetDevice) ? " device" : "",
                 images.count(kTargetDongle) ? (images.count(kTargetDevice) ? " and dongle" : " dongle") : "");
  }
  ProgressPrinter progress(out, !options.json);
  const auto deadline = Clock::now() + std::chrono::seconds(options.upgradeSeconds);
  auto verified = [&] {
    if (s.view.text(ControlId::statusText) != screentext::kFinished) return false;
    // Every upgraded target reads back the version of its file.
    if (images.count(kTargetDevice) && s.screen.currentDeviceFwVersion() != s.files.newDeviceFwVersion) return false;
    if (images.count(kTargetDongle) && s.screen.currentDongleFwVersion() != s.files.newDongleFwVersion) return false;
    return true;
  };
  const bool ok = s.queue.pumpUntil([&] { return verified() || s.screen.upgradeFailure().has_value(); }, deadline,
                                    [&] { progress.show(s.view.progress()); }, stopNow);
  progress.end();
  if (interrupts.stopped()) {
    std::fprintf(err, "Stopped during the upgrade: the trackball or the receiver may be left without working "
                      "firmware. Re-plug the receiver and run the upgrade again.\n");
    return kInterrupted;
  }
  if (const auto& failure = s.screen.upgradeFailure()) {
    std::fprintf(err, "Upgrade failed: %s\n", s.screen.statusDetail().c_str());
    return exitCodeOf(*failure);
  }
  if (!ok || !verified()) {
    std::fprintf(err, "Upgrade not verified: the versions read back do not match the firmware files.\n");
    if (!options.json) printStatus(s, options, out);
    return kNotVerified;
  }
  if (options.json) {
    printStatus(s, options, out);
  } else {
    std::fprintf(out, "Upgrade complete.\n");
    printStatus(s, options, out);
  }
  return kOk;
}

}  // namespace

std::string usageText() {
  return "Usage: orbitrack-fwupdate COMMAND [OPTIONS]\n"
         "\n"
         "Commands:\n"
         "  status    wait for the receiver and print the dongle and device firmware versions,\n"
         "            the wireless link state and the versions of the firmware files found\n"
         "  upgrade   install the firmware files whose version differs (device first, then dongle),\n"
         "            wait until the new versions read back and compare them with the files\n"
         "\n"
         "Options:\n"
         "  --firmware-dir DIR   folder of the .bin firmware files (default: the program's folder)\n"
         "  --json               print the result as one JSON object\n"
         "  --wait SECONDS       how long to wait for a receiver and its versions (default 15)\n"
         "  --timeout SECONDS    time limit of a whole upgrade (default 600)\n"
         "  -h, --help           show this text\n"
         "\n"
         "Exit codes: 0 done (or up to date), 1 usage, 2 no receiver, 3 transfer failed or unusable\n"
         "firmware file, 4 receiver lost during the transfer, 5 versions not reported or not verified,\n"
         "6 no firmware files, 7 no permission to open the receiver, 130 stopped by Ctrl+C.\n"
         "\n"
         "With ORBITRACK_EMULATOR=PATH the tool talks to the emulated receiver on that socket.\n";
}

bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error) {
  auto number = [&](std::size_t& i, int& into) {
    if (i + 1 >= args.size()) {
      error = args[i] + " needs a value";
      return false;
    }
    const std::string& v = args[++i];
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || *end != '\0' || n <= 0 || n > 86400) {
      error = "bad number of seconds: " + v;
      return false;
    }
    into = static_cast<int>(n);
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-h" || a == "--help") {
      options.help = true;
    } else if (a == "--json") {
      options.json = true;
    } else if (a == "--firmware-dir") {
      // An empty folder would mean the program's own: `--firmware-dir "$UNSET"` must not install
      // whatever lies beside the program.
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        error = "--firmware-dir needs a folder";
        return false;
      }
      options.firmwareDir = args[++i];
    } else if (a == "--wait") {
      if (!number(i, options.waitSeconds)) return false;
    } else if (a == "--timeout") {
      if (!number(i, options.upgradeSeconds)) return false;
    } else if (options.command.empty() && (a == "status" || a == "upgrade")) {
      options.command = a;
    } else {
      error = "unknown argument: " + a;
      return false;
    }
  }
  if (options.command.empty() && !options.help) {
    error = "a command is needed";
    return false;
  }
  return true;
}

int run(const Options& options, const Platform& platform, std::FILE* out, std::FILE* err) {
  // The command line prints what its user asks for: not the image loader's diagnostic line.
  setFirmwareDiagnostics(nullptr);
  Frontend frontend(options, platform);
  return options.command == "upgrade" ? runUpgrade(frontend, options, out, err)
                                      : runStatus(frontend, options, out, err);
}

}  // namespace orbitrack::cli
