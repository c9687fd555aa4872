#include "app/upgrade_screen.h"

#include <utility>

#include "build_settings.h"
#include "core/product.h"
#include "core/shown_text.h"
#include "core/support_log.h"
#include "devices/device_manager.h"
#include "firmware/device_firmware_helper.h"
#include "protocol/messages.h"

namespace orbitrack {

namespace {

// Versions are compared as whole texts, exactly; an older image differs too and is offered.
bool needsUpgrade(const std::string& newVersion, const std::string& currentVersion) {
  return !newVersion.empty() && !currentVersion.empty() && newVersion != currentVersion;
}

// For the support log: "trackball 1.2.3.1 -> 1.2.4.7, receiver 1.0.0.1 -> 1.0.1.3", the targets
// whose file differs.
std::string versionChanges(const FirmwareScanResult& files, const std::string& currentDevice,
                           const std::string& currentDongle) {
  std::string text;
  auto add = [&text](FirmwareTarget target, const std::string& current, const std::string& next) {
    if (!needsUpgrade(next, current)) return;
    text += (text.empty() ? "" : ", ") + std::string(targetWord(target)) + " " + current + " -> " + next;
  };
  add(kTargetDevice, currentDevice, files.newDeviceFwVersion);
  add(kTargetDongle, currentDongle, files.newDongleFwVersion);
  return text.empty() ? "no version differs" : text;
}

}  // namespace

#ifndef _WIN32
std::string screentext::udevAccessAdvice() {
  return std::string("Install the udev rule ") + kUdevRuleFile + " into " + settings::kUdevRulesDir +
         "/ (where this build installs it) if it is not there, then run:\n  " + kUdevReloadCommands +
         "\nThe rule gives access to the user logged in at this machine (the local seat's active session), not to "
         "SSH or other remote sessions: over SSH, run the tool with sudo.\n";
}
#endif

std::string toolTitle() { return std::string(kProduct.name) + " FW Upgrade Tool"; }

UpgradeScreen::UpgradeScreen(ScreenView& view, UpgradeService* service) : view_(view), service_(service) {}

void UpgradeScreen::showFirmwareFiles(const FirmwareScanResult& scan, std::vector<std::string> searched) {
  files_ = scan;
  searchedFolders_ = std::move(searched);
  // The window shows only the versions found; the log names every file of the folder and, for a
  // file not used, why.
  for (const FirmwareFileEntry& file : files_.files) {
    if (file.used) {
      supportlog::log("firmware file for the %s: %s, version %s", targetWord(static_cast<FirmwareTarget>(file.target)),
                      shownText(file.path).c_str(), file.version.c_str());
    } else {
      supportlog::log("firmware file not used: %s: %s", shownText(file.path).c_str(), file.reason.c_str());
    }
  }
  if (!files_.newDeviceFwVersion.empty()) {
    view_.setControlText(ControlId::newDeviceText, screentext::kNewDevicePrefix + files_.newDeviceFwVersion);
  }
  if (!files_.newDongleFwVersion.empty()) {
    view_.setControlText(ControlId::newDongleText, screentext::kNewDonglePrefix + files_.newDongleFwVersion);
  }
}

void UpgradeScreen::showTransportProblem(const std::string& detail) {
  // It names the ORBITRACK_EMULATOR value as given.
  const std::string shown = shownText(detail);
  supportlog::log("showing: %s", shown.c_str());
  setStatus(ScreenPhase::transportProblem, screentext::kNoEmulator, shown);
}

void UpgradeScreen::onConnectionChanged(bool opened, std::int32_t protocolVariant) {
  openError_ = (!opened && service_ != nullptr) ? service_->lastOpenError() : OpenError{};
  if (opened) {
    // Only an interface whose variant reaches the dongle can tell the dongle's version.
    const bool showDongle = variantRules(protocolVariant).reachesDongle;
    view_.showControl(ControlId::currentDongleText, showDongle);
    view_.showControl(ControlId::newDongleText, showDongle);
    return;
  }
  // The receiver's restart after its transfer leaves the trackball as it was: when only the
  // receiver was upgraded, the trackball keeps its version (and its line) until it is read again.
  const bool receiverRestarts =
      phase_ == Phase::upgrading && lastPercent_ >= 100 && upgradeTargets_.count(kTargetDongle) != 0;
  forgetVersions(/*keepDevice=*/receiverRestarts && upgradeTargets_.count(kTargetDevice) == 0);
  view_.showControl(ControlId::upgradeButton, false);
  // An upgrade under way or failed keeps its bar where it stopped, and a finished one its full
  // bar while the receiver restarts.
  if (phase_ == Phase::idle && !upgradeFinished_) view_.showControl(ControlId::upgradeProgress, false);
  if (phase_ == Phase::failed) replugged_ = true;
  // The versions are gone and Upgrade Now with them: the next ones decide again.
  if (shown_ == ScreenPhase::upToDate || shown_ == ScreenPhase::upgradeOffered)
    shown_ = ScreenPhase::waitingForVersions;
  if (openError_.cause == OpenFailure::accessDenied && phase_ != Phase::upgrading) {
#ifdef _WIN32
    supportlog::log("showing: no permission to open the receiver");
    setStatus(ScreenPhase::noPermission, screentext::kNoPermission,
              std::string("The receiver is plugged in, but Windows refused to open it (access "
                          "denied). ") +
                  screentext::kAccessAdvice + " The tool tries again by itself.");
#else
    supportlog::log(
        "showing: no permission to open the receiver, the udev rule is missing or this is no local session");
    setStatus(ScreenPhase::noPermission, screentext::kNoPermission,
              "The receiver is plugged in, but this user may not open it (access denied).\n" +
                  screentext::udevAccessAdvice() + "The tool tries again by itself.");
#endif
  }
  if (openError_.cause == OpenFailure::busy && phase_ != Phase::upgrading) {
    const std::string holder = receiverInUseText(openError_);
    supportlog::log("showing: %s", holder.c_str());
    setStatus(ScreenPhase::busy, screentext::kReceiverBusy,
              holder + " The tool takes the receiver as soon as it is free.");
  }
}

void UpgradeScreen::forgetVersions(bool keepDevice) {
  currentDongleFwVersion_.clear();
  view_.setControlText(ControlId::currentDongleText, screentext::kCurrentDonglePrefix);
  if (keepDevice) return;
  currentDeviceFwVersion_.clear();
  view_.setControlText(ControlId::currentDeviceText, screentext::kCurrentDevicePrefix);
}

void UpgradeScreen::onLinkStateChanged(std::int32_t linkState) {
  // A finished upgrade's full bar stays while the targets restart.
  if (phase_ == Phase::idle && view_.isControlVisible(ControlId::upgradeProgress)) return;
  // A linked trackball reports its version next, and that decides.
  if (linkState != 0) return;
  if (files_.newDongleFwVersion.empty()) return;
  if (!mayDecide()) return;
  // Without a trackball the dongle alone decides; a dongle version not yet reported counts as
  // different.
  view_.showControl(ControlId::upgradeProgress, false);
  const bool differs = files_.newDongleFwVersion != currentDongleFwVersion_;
  supportlog::log("trackball not linked, receiver %s, file %s: %s", currentDongleFwVersion_.c_str(),
                  files_.newDongleFwVersion.c_str(), differs ? "offering the upgrade" : "up to date");
  if (differs) {
    offerUpgrade({kTargetDongle});
  } else {
    setStatus(ScreenPhase::upToDate, screentext::kUpToDate);
  }
}

void UpgradeScreen::onDongleVersionChanged(const std::string& versionText) {
  currentDongleFwVersion_ = versionText;
  noteReadBack(kTargetDongle, versionText);
  view_.setControlText(ControlId::currentDongleText, screentext::kCurrentDonglePrefix + versionText);
  if (phase_ == Phase::upgrading) checkUpgradeComplete();
}

void UpgradeScreen::onDeviceVersionChanged(const std::string& versionText, bool fastPace) {
  view_.setControlText(ControlId::currentDeviceText, screentext::kCurrentDevicePrefix + versionText);
  // During a transfer the trackball may answer with its old version; that must not decide anything.
  if (phase_ == Phase::upgrading && fastPace) return;
  currentDeviceFwVersion_ = versionText;
  noteReadBack(kTargetDevice, versionText);
  if (phase_ == Phase::upgrading) {
    checkUpgradeComplete();
    return;
  }
  if (!mayDecide()) return;
  decide();
}

bool UpgradeScreen::mayDecide() {
  if (phase_ == Phase::upgrading) return false;
  if (phase_ == Phase::failed) {
    // The failure stands until the receiver was re-plugged and reports again.
    if (!replugged_) return false;
    phase_ = Phase::idle;
    failure_.reset();
  }
  return true;
}

void UpgradeScreen::decide() {
  if (needsUpgrade(files_.newDongleFwVersion, currentDongleFwVersion_) ||
      needsUpgrade(files_.newDeviceFwVersion, currentDeviceFwVersion_)) {
    supportlog::log("offering the upgrade: %s",
                    versionChanges(files_, currentDeviceFwVersion_, currentDongleFwVersion_).c_str());
    view_.showControl(ControlId::upgradeProgress, false);
    std::set<FirmwareTarget> targets;
    if (needsUpgrade(files_.newDeviceFwVersion, currentDeviceFwVersion_)) targets.insert(kTargetDevice);
    if (needsUpgrade(files_.newDongleFwVersion, currentDongleFwVersion_)) targets.insert(kTargetDongle);
    offerUpgrade(std::move(targets));
    return;
  }
  view_.showControl(ControlId::upgradeButton, false);
  auto orNone = [](const std::string& text, const char* none) { return text.empty() ? std::string(none) : text; };
  supportlog::log("not offering the upgrade: trackball %s (file %s), receiver %s (file %s)%s",
                  orNone(currentDeviceFwVersion_, "unknown").c_str(), orNone(files_.newDeviceFwVersion, "none").c_str(),
                  orNone(currentDongleFwVersion_, "unknown").c_str(), orNone(files_.newDongleFwVersion, "none").c_str(),
                  upgradeFinished_ ? ", upgrade finished" : "");
  if (upgradeFinished_) {
    setStatus(ScreenPhase::finished, screentext::kFinished);
  } else if (files_.deviceFwImagePath.empty() && files_.dongleFwImagePath.empty()) {
    // Nothing to compare with: "up to date" would be a guess.
    std::string where;
    for (const std::string& folder : searchedFolders_) where += (where.empty() ? " in " : ", ") + shownText(folder);
    setStatus(ScreenPhase::noFirmware, screentext::kNoFirmwareFile,
              "No .bin firmware file for the " + std::string(kProduct.name) + " (model code " +
                  modelCodeText(kProduct.modelCode) + ") was found" + where +
                  ". Put the files there, or start the tool with --firmware-dir FOLDER.");
  } else {
    setStatus(ScreenPhase::upToDate, screentext::kUpToDate);
  }
}

// Every upgraded target has come back with its file's version: the upgrade is complete. A target
// seen back stays back while the receiver restarts and its lines are empty.
void UpgradeScreen::checkUpgradeComplete() {
  if (upgradeTargets_.empty()) {
    // Nothing differed at Upgrade Now: nothing was sent, so there is nothing to wait for.
    phase_ = Phase::idle;
    decide();
    return;
  }
  bool all = true;
  for (const auto& [target, version] : upgradeTargets_) {
    const std::string& current = target == kTargetDevice ? currentDeviceFwVersion_ : currentDongleFwVersion_;
    if (current == version) targetsBack_.insert(target);
    all = all && targetsBack_.count(target) != 0;
  }
  if (!all) return;
  supportlog::log("upgrade finished: every upgraded target reports its file's version");
  phase_ = Phase::idle;
  upgradeFinished_ = true;
  view_.showControl(ControlId::upgradeButton, false);
  setStatus(ScreenPhase::finished, screentext::kFinished);
}

void UpgradeScreen::offerUpgrade(std::set<FirmwareTarget> targets) {
  offered_ = std::move(targets);
  setStatus(ScreenPhase::upgradeOffered, screentext::kReady);
  view_.showControl(ControlId::upgradeButton, true);
}

void UpgradeScreen::setStatus(ScreenPhase phase, const std::string& text, const std::string& detail) {
  shown_ = phase;
  view_.setControlText(ControlId::statusText, text);
  view_.setControlToolTip(ControlId::statusText, detail);
  statusDetail_ = detail;
}

void UpgradeScreen::showFailure(const std::string& text, const std::string& detail) {
  supportlog::log("upgrade failed: %s", detail.c_str());
  phase_ = Phase::failed;
  replugged_ = false;
  view_.showControl(ControlId::upgradeButton, false);
  setStatus(ScreenPhase::failed, text, detail);
}

std::string UpgradeScreen::targetName(FirmwareTarget target) {
  const TargetWords& words = targetWords(target);
  return std::string(words.word) + " (" + words.part + ")";
}

UpgradeScreen::State UpgradeScreen::state() const {
  State state;
  state.phase = shown_;
  switch (shown_) {
    case ScreenPhase::upgradeOffered: state.targets = offered_; break;
    case ScreenPhase::upgrading:
    case ScreenPhase::finishing:
    case ScreenPhase::finished:
      for (const auto& [target, version] : upgradeTargets_) state.targets.insert(target);
      state.percent = lastPercent_;
      break;
    case ScreenPhase::failed:
      state.failure = failure_;
      state.percent = lastPercent_;
      break;
    default: break;
  }
  return state;
}

void UpgradeScreen::onProgress(std::int32_t percent) {
  lastPercent_ = percent;
  view_.setProgressPosition(percent);
}

void UpgradeScreen::onUpgradeFinished() {
  upgradeFinished_ = true;
  // The targets restart now: the status line keeps its text, its explanation says why it lasts.
  if (waitingForTargets()) setStatus(ScreenPhase::finishing, screentext::kUpgrading, waitingText());
}

FirmwareTarget UpgradeScreen::restartingTarget() const {
  return upgradeTargets_.count(kTargetDongle) != 0 ? kTargetDongle : kTargetDevice;
}

std::string UpgradeScreen::waitingText() const {
  return std::string("Waiting for the ") + targetWord(restartingTarget()) + " to restart (up to " +
         std::to_string(DeviceManager::kComebackMs / 1000) + " s)...";
}

void UpgradeScreen::noteReadBack(FirmwareTarget target, const std::string& versionText) {
  // From the transfer's end on (the trackball may come back before the receiver's finish command
  // is out); the trackball's answers during the transfer never get here.
  if (phase_ == Phase::upgrading && lastPercent_ >= 100 && !versionText.empty()) readBack_[target] = versionText;
}

void UpgradeScreen::onUpgradeFailed(const UpgradeFailure& failure) {
  if (phase_ != Phase::upgrading || failure_) return;  // only the first failure of an upgrade
  const auto read = readBack_.find(failure.target);
  failure_ = Failure{failure, read != readBack_.end() ? read->second : std::string()};
  failure_->cause.percent = lastPercent_;
  const char* text = screentext::kFailedFile;
  switch (failure.kind) {
    case UpgradeFailureKind::refused: text = screentext::kFailedRefused; break;
    case UpgradeFailureKind::noAnswer: text = screentext::kFailedNoAnswer; break;
    case UpgradeFailureKind::receiverGone: text = screentext::kFailedGone; break;
    case UpgradeFailureKind::notBack: text = screentext::kFailedNotBack; break;
    case UpgradeFailureKind::imageUnusable: break;  // the file passed the scan's check but not the load
  }
  showFailure(text, failureDetail(std::to_string(lastPercent_) + " %"));
  // Already gone: its return is the re-plug, and nothing of it is known until then (a trackball
  // version kept for the receiver's restart included).
  if (failure.kind == UpgradeFailureKind::receiverGone) {
    replugged_ = true;
    forgetVersions(/*keepDevice=*/false);
  }
}

std::string UpgradeScreen::failureDetail(const std::string& position) const {
  if (!failure_) return {};
  const UpgradeFailure& f = failure_->cause;
  // Where it stopped, with the block and the system's error where they are known.
  const std::string facts = failureFactsText(f);
  const std::string where = " (at " + position + (facts.empty() ? "" : ", " + facts) + ")";
  const std::string again = " Re-plug the receiver, wait until its versions show, then start the upgrade again.";
  const std::string name = targetName(f.target);
  switch (f.kind) {
    case UpgradeFailureKind::refused:
      return "The " + name + " refused a firmware block it had received" + where + "." + again;
    case UpgradeFailureKind::noAnswer:
      return "The " + name + " stopped answering during its firmware transfer" +
             (f.writeFailed ? ": the receiver takes no reports" : "") + where + "." + again;
    case UpgradeFailureKind::receiverGone:
      return "The receiver went away during the " + name + "'s firmware upgrade" + where + "." + again;
    case UpgradeFailureKind::notBack: {
      const std::string& versionRead = failure_->versionRead;
      const auto it = upgradeTargets_.find(f.target);
      const std::string version = it != upgradeTargets_.end() ? it->second : std::string();
      if (!versionRead.empty()) {
        return "The " + name + " came back with " + versionRead + "; the file holds " + version +
               ". Re-plug the receiver; if its versions still differ, start the upgrade again. If the " +
               targetWord(f.target) + " comes back with " + versionRead +
               " again, the file's image is not the version its header names: get the firmware file again.";
      }
      return "The " + name + " did not report its new version " + version + " within " +
             std::to_string(DeviceManager::kComebackMs / 1000) +
             " s of the end of its upgrade. Re-plug the receiver; if its versions still differ, start the upgrade "
             "again.";
    }
    case UpgradeFailureKind::imageUnusable:
      // The file and why its check refused it, as the scan or the load found it.
      return shownText(f.file) + ": " + (f.reason.empty() ? std::string("the file could not be loaded") : f.reason) +
             ". Nothing was sent to the trackball or the receiver. Replace the file and start the tool again.";
  }
  return {};
}

void UpgradeScreen::onUpgradeNow() {
  // Each file as the scan read it: the load sends those bytes or nothing.
  UpgradeFiles images;
  upgradeTargets_.clear();
  targetsBack_.clear();
  readBack_.clear();
  if (!files_.deviceFwImagePath.empty() && needsUpgrade(files_.newDeviceFwVersion, currentDeviceFwVersion_)) {
    images.emplace(kTargetDevice, firmwareFileOf(files_, files_.deviceFwImagePath));
    upgradeTargets_.emplace(kTargetDevice, files_.newDeviceFwVersion);
  }
  if (!files_.dongleFwImagePath.empty() && needsUpgrade(files_.newDongleFwVersion, currentDongleFwVersion_)) {
    images.emplace(kTargetDongle, firmwareFileOf(files_, files_.dongleFwImagePath));
    upgradeTargets_.emplace(kTargetDongle, files_.newDongleFwVersion);
  }
  supportlog::log("upgrade now pressed: %s",
                  versionChanges(files_, currentDeviceFwVersion_, currentDongleFwVersion_).c_str());
  upgradeFinished_ = false;
  failure_.reset();
  lastPercent_ = 0;
  phase_ = Phase::upgrading;
  view_.showControl(ControlId::upgradeButton, false);

  // Device and dongle firmware are a pair: a file that cannot be installed stops both before
  // anything is sent.
  for (const auto& [target, file] : images) {
    const std::string& problem = target == kTargetDevice ? files_.deviceFwProblem : files_.dongleFwProblem;
    if (problem.empty()) continue;
    failure_ = Failure{{UpgradeFailureKind::imageUnusable, target, 0, file.path, problem}, {}};
    showFailure(screentext::kFailedFile, failureDetail({}));
    return;
  }

  view_.showControl(ControlId::upgradeProgress, true);
  view_.setProgressRange(0, 100);
  view_.setProgressPosition(0);
  if (service_ != nullptr) {
    // Emptied and refilled as one access, so the manager never sees a half-filled list.
    service_->setUpgradeImages(std::move(images));
    service_->startUpgrade();
  }
  setStatus(ScreenPhase::upgrading, screentext::kUpgrading);
}

UpgradeScreen::KeyResult UpgradeScreen::onKeyDown(int key, std::optional<ControlId> focused) {
  if (key == keycode::kEnter || key == keycode::kSpace) {
    if (focused == ControlId::minimiseButton || focused == ControlId::closeButton) return KeyResult::pressFocused;
    const ModifierKeys keys = view_.modifierKeys();
    if (view_.isControlVisible(ControlId::upgradeButton)) onUpgradeNow();
    // Only these combinations reach the window; a plain Enter must never close it.
    if ((keys.ctrl && keys.alt) || keys.shift) return KeyResult::passOn;
    return KeyResult::consumed;
  }
  if (key == keycode::kEscape) return KeyResult::consumed;
  return KeyResult::passOn;
}

}  // namespace orbitrack
