#pragma once
// The upgrade screen's logic: its data model, what each device event and user action does to the
// window, and the key rule. It reaches the window through ScreenView and the device manager through
// UpgradeService, so it runs without any window toolkit.
//
// Threads: every member of UpgradeScreen runs on the user-interface thread. The window's listener
// operations (worker threads) only copy their arguments and hand the matching member call over;
// onDeviceVersionChanged also takes the fastPace flag on the worker thread and hands it over.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/screen_events.h"
#include "core/device_types.h"
#include "core/open_error.h"
#include "firmware/firmware_files.h"

namespace orbitrack {

// Control ids of the main window's template.
enum class ControlId : int {
  minimiseButton = 1000,
  closeButton = 1001,
  upgradeProgress = 1002,
  upgradeButton = 1003,
  logoArea = 1005,
  titleText = 1006,
  currentDongleText = 1007,
  newDongleText = 1008,
  currentDeviceText = 1009,
  newDeviceText = 1010,
  statusText = 1011,
};

struct ModifierKeys {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
};

// What a screen reader calls a control, where its caption alone says too little ("一", "X") or it
// has none; null for the texts, which are named by what they show. The captions stay as they are.
[[nodiscard]] constexpr const char* accessibleName(ControlId id) {
  switch (id) {
    case ControlId::minimiseButton: return "Minimise";
    case ControlId::closeButton: return "Close";
    case ControlId::upgradeButton: return "Upgrade Now";
    case ControlId::upgradeProgress: return "Upgrade progress";
    case ControlId::logoArea: return "Tolvane logo";
    default: return nullptr;
  }
}

// Key codes the key rule looks at (the virtual-key values of the keys).
namespace keycode {
inline constexpr int kEnter = 0x0D;
inline constexpr int kSpace = 0x20;
inline constexpr int kEscape = 0x1B;
}  // namespace keycode

// The window operations the screen needs, all on the user-interface thread.
class ScreenView {
 public:
  virtual ~ScreenView() = default;
  virtual void setControlText(ControlId id, const std::string& text) = 0;  // UTF-8
  // The longer explanation shown when the pointer rests on the control; empty removes it.
  virtual void setControlToolTip(ControlId id, const std::string& text) = 0;  // UTF-8
  virtual void showControl(ControlId id, bool visible) = 0;
  [[nodiscard]] virtual bool isControlVisible(ControlId id) const = 0;
  virtual void setProgressRange(int low, int high) = 0;
  virtual void setProgressPosition(int position) = 0;
  // State of Ctrl, Alt and Shift at the time of the key event being handled.
  [[nodiscard]] virtual ModifierKeys modifierKeys() const = 0;
};

// What the screen asks of the device manager.
class UpgradeService {
 public:
  virtual ~UpgradeService() = default;
  // Replaces the images of the next upgrade as one access (user-interface thread).
  virtual void setUpgradeImages(UpgradeFiles images) = 0;
  // Starts the upgrade; does nothing without a connection or without images (user-interface thread).
  virtual void startUpgrade() = 0;
  // Whether the current connection sends at the fast (transfer) pace; false without a connection.
  // Called on the thread that raised onDeviceVersionChanged.
  [[nodiscard]] virtual bool connectionFastPace() const = 0;
  // Why the last receiver interface that was tried could not be opened (cause none when it
  // opened). Any thread.
  [[nodiscard]] virtual OpenError lastOpenError() const = 0;
};

namespace screentext {
inline constexpr const char* kReady = "Current Orbitrack  is ready to upgrade.";
inline constexpr const char* kUpToDate = "Current FW Version is up-to-date!";
inline constexpr const char* kFinished = "Current FW Version is up-to-date.Click cross button to exit.";
inline constexpr const char* kUpgrading = "Upgrading...";
inline constexpr const char* kCurrentDonglePrefix = "Current Dongle FW Version: ";
inline constexpr const char* kNewDonglePrefix = "New Dongle FW Version: ";
inline constexpr const char* kCurrentDevicePrefix = "Current Device FW Version: ";
inline constexpr const char* kNewDevicePrefix = "New Device FW Version: ";
// The windows' question when the user closes them while upgradeUnderWay().
inline constexpr const char* kCloseQuestion =
    "An upgrade is under way. Closing now can leave the trackball or the receiver without working firmware.\n\n"
    "Close anyway?";
// Failures: one short line of the status line each; the tooltip says more.
inline constexpr const char* kFailedPrefix = "Upgrade failed: ";
inline constexpr const char* kFailedRefused = "Upgrade failed: a block was refused. Re-plug, retry.";
inline constexpr const char* kFailedNoAnswer = "Upgrade failed: no answer. Re-plug, retry.";
inline constexpr const char* kFailedFile = "Upgrade failed: unusable firmware file.";
inline constexpr const char* kFailedGone = "Upgrade failed: receiver removed. Re-plug, retry.";
inline constexpr const char* kFailedNotBack = "Upgrade failed: new version not read. Re-plug.";
#ifdef _WIN32
inline constexpr const char* kNoPermission = "No permission to open the receiver.";
// Windows opens a shared HID interface for anyone; it refuses when a program holds the receiver.
inline constexpr const char* kAccessAdvice =
    "Close other programs that use the receiver, then unplug it and plug it in again.";
#else
inline constexpr const char* kNoPermission = "No permission to open the receiver (udev rule).";
#endif
inline constexpr const char* kNoFirmwareFile = "No firmware file for this model was found.";
inline constexpr const char* kNoEmulator = "No emulated receiver at ORBITRACK_EMULATOR.";
// Another program holds the receiver; the tooltip names it.
inline constexpr const char* kReceiverBusy = "The receiver is in use by another program.";
// What makes the receiver accessible: the rule file and the commands that load it.
inline constexpr const char* kUdevRuleFile = "70-orbitrack-receiver.rules";
inline constexpr const char* kUdevReloadCommands =
    "sudo udevadm control --reload && sudo udevadm trigger --subsystem-match=hidraw";
#ifndef _WIN32
// Where this build installs the rule, the commands that load it, and whom it gives access to: the
// user at the machine's own seat, not a remote session, which needs sudo. Lines end in "\n".
[[nodiscard]] std::string udevAccessAdvice();
#endif
}  // namespace screentext

// What the screen shows, as data beside its texts: front ends decide on it and never compare texts,
// so rewording a line changes no decision.
enum class ScreenPhase {
  waitingForVersions,  // nothing decided yet (or the receiver went away before an upgrade)
  upToDate,            // every target runs its file's version
  upgradeOffered,      // Upgrade Now is shown; State::targets are the targets whose file differs
  upgrading,           // the transfer runs; State::percent is where the bar stands
  finishing,           // the finish commands are out and the upgraded targets restart
  finished,            // every upgraded target came back with its file's version
  failed,              // State::failure says why
  noFirmware,          // no firmware file for this model was found
  noPermission,        // the receiver is plugged in but may not be opened
  busy,                // another program holds the receiver
  transportProblem,    // the transport can never find a receiver
};

// "Orbitrack QX510 FW Upgrade Tool": the window text and the title line.
[[nodiscard]] std::string toolTitle();

class UpgradeScreen final : public ScreenEvents {
 public:
  enum class KeyResult {
    consumed,  // the window's normal key handling never sees the key
    passOn,    // the key goes on to the window's normal key handling
    // The key presses the focused minimise or close button and does nothing else: a key meant
    // for closing must never start a transfer.
    pressFocused,
  };

  explicit UpgradeScreen(ScreenView& view, UpgradeService* service = nullptr);

  // The device manager exists only after the firmware scan; until then Upgrade Now changes only
  // the screen.
  void setService(UpgradeService* service) { service_ = service; }
  [[nodiscard]] UpgradeService* service() const { return service_; }

  // Keeps the scan result and shows the new versions that were found. `searched`: the folders
  // the files were looked for in, named when none was found.
  void showFirmwareFiles(const FirmwareScanResult& scan, std::vector<std::string> searched = {});

  // Work items of the listener operations, run in the order the operations were called.
  void onConnectionChanged(bool opened, std::int32_t protocolVariant) override;
  void onLinkStateChanged(std::int32_t linkState) override;
  void onDongleVersionChanged(const std::string& versionText) override;
  void onDeviceVersionChanged(const std::string& versionText, bool fastPace) override;
  void onProgress(std::int32_t percent) override;
  void onUpgradeFinished() override;
  // Kept for a front end to word (the window's status line does not show it).
  void onUpgradeFailed(const UpgradeFailure& failure) override;

  // The transport can never find a receiver (ORBITRACK_EMULATOR names no emulator): says so, with
  // `detail` (what is wrong and what to do) as the status line's longer explanation.
  void showTransportProblem(const std::string& detail);

  // Upgrade Now: the button's command, or Enter or Space while the button is shown.
  void onUpgradeNow();

  // A key-down in the window or any of its controls, before the control sees it; `focused` is the
  // control that holds the keyboard focus, if any.
  [[nodiscard]] KeyResult onKeyDown(int key, std::optional<ControlId> focused = std::nullopt);

  [[nodiscard]] const FirmwareScanResult& firmwareFiles() const { return files_; }
  [[nodiscard]] const std::string& currentDongleFwVersion() const { return currentDongleFwVersion_; }
  [[nodiscard]] const std::string& currentDeviceFwVersion() const { return currentDeviceFwVersion_; }
  [[nodiscard]] bool upgradeFinished() const { return upgradeFinished_; }
  // The finish commands are out and the upgraded targets restart: not every one has come back
  // with its file's version yet, and nothing failed.
  [[nodiscard]] bool waitingForTargets() const { return phase_ == Phase::upgrading && upgradeFinished_; }
  // What the front end says while waitingForTargets(): "Waiting for the receiver to restart (up to
  // 30 s)...", or the trackball when only its image was sent.
  [[nodiscard]] std::string waitingText() const;
  // The target waitingForTargets() waits for: the receiver when its image was sent (its restart
  // brings the trackball back with it), else the trackball.
  [[nodiscard]] FirmwareTarget restartingTarget() const;
  struct Failure {
    UpgradeFailure cause;     // its percent: where the screen's bar stood
    std::string versionRead;  // the failed target's last version reported after the transfer; empty: none
  };
  // The phase shown, with what it is about.
  struct State {
    ScreenPhase phase = ScreenPhase::waitingForVersions;
    std::set<FirmwareTarget> targets;  // offered, upgrading, finishing, finished: the targets whose file differs
    int percent = 0;                   // upgrading and later: where the bar stands
    std::optional<Failure> failure;    // failed: the first failure since Upgrade Now
  };
  [[nodiscard]] State state() const;
  [[nodiscard]] ScreenPhase phase() const { return shown_; }
  // Why the receiver could not be opened, as the service said when the connection was reported
  // closed; cause none while connected or after a plain removal.
  [[nodiscard]] const OpenError& openError() const { return openError_; }
  // From Upgrade Now until the finish commands are out (or a failure or the receiver's removal
  // ends the upgrade): closing now can leave a target without working firmware.
  [[nodiscard]] bool upgradeUnderWay() const { return phase_ == Phase::upgrading && !upgradeFinished_; }
  // The longer explanation of the failure or of the access problem shown; empty when none.
  [[nodiscard]] const std::string& statusDetail() const { return statusDetail_; }
  // The first failure since the last Upgrade Now, if any.
  [[nodiscard]] const std::optional<Failure>& upgradeFailure() const { return failure_; }
  // The longer explanation of that failure, with `position` saying how far the transfer got in
  // the front end's own terms ("45 %" in the window); statusDetail() is it with the screen's bar.
  // Empty without a failure.
  [[nodiscard]] std::string failureDetail(const std::string& position) const;
  // A target as the failure texts name it: "trackball (device)", "receiver (dongle)".
  [[nodiscard]] static std::string targetName(FirmwareTarget target);

 private:
  enum class Phase {
    idle,       // versions decide what is shown
    upgrading,  // from Upgrade Now until every upgraded target reported its file's version
    failed,     // the failure stays until the re-plugged receiver's versions are in
  };

  void offerUpgrade(std::set<FirmwareTarget> targets);
  // The receiver is gone: its versions are no longer known, and the trackball's unless `keepDevice`.
  void forgetVersions(bool keepDevice);
  // The version decision: Upgrade Now, up to date, or finished.
  void decide();
  // Whether version events may decide what is shown; ends a failure after a re-plug.
  bool mayDecide();
  void checkUpgradeComplete();
  // Keeps a version a target reported after its transfer, for a failure to name.
  void noteReadBack(FirmwareTarget target, const std::string& versionText);
  void showFailure(const std::string& text, const std::string& detail);
  void setStatus(ScreenPhase phase, const std::string& text, const std::string& detail = {});

  ScreenView& view_;
  UpgradeService* service_;
  std::vector<std::string> searchedFolders_;
  FirmwareScanResult files_;  // newDeviceFwVersion, deviceFwImagePath, newDongleFwVersion, ...
  std::string currentDongleFwVersion_;
  std::string currentDeviceFwVersion_;
  bool upgradeFinished_ = false;
  std::optional<Failure> failure_;
  OpenError openError_;
  Phase phase_ = Phase::idle;
  ScreenPhase shown_ = ScreenPhase::waitingForVersions;
  std::set<FirmwareTarget> offered_;                      // the targets whose file differed when Upgrade Now was shown
  std::map<FirmwareTarget, std::string> upgradeTargets_;  // target -> its file's version
  std::set<FirmwareTarget> targetsBack_;                  // reported that version since Upgrade Now
  std::map<FirmwareTarget, std::string> readBack_;        // the last version each reported after the transfer
  bool replugged_ = false;                                // the receiver went away since the failure
  int lastPercent_ = 0;
  std::string statusDetail_;
};

}  // namespace orbitrack
