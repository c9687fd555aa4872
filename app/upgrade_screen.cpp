#include "app/upgrade_screen.h"

#include <utility>

namespace orbitrack {

namespace {

// Versions are compared as whole texts, exactly; an older image differs too and is offered.
bool needsUpgrade(const std::string& newVersion, const std::string& currentVersion) {
  return !newVersion.empty() && !currentVersion.empty() && newVersion != currentVersion;
}

}  // namespace

std::string toolTitle() { return std::string(kProductNameText) + " FW Upgrade Tool"; }

UpgradeScreen::UpgradeScreen(ScreenView& view, UpgradeService* service) : view_(view), service_(service) {}

void UpgradeScreen::showFirmwareFiles(const FirmwareScanResult& scan) {
  files_ = scan;
  if (!files_.newDeviceFwVersion.empty()) {
    view_.setControlText(ControlId::newDeviceText, screentext::kNewDevicePrefix + files_.newDeviceFwVersion);
  }
  if (!files_.newDongleFwVersion.empty()) {
    view_.setControlText(ControlId::newDongleText, screentext::kNewDonglePrefix + files_.newDongleFwVersion);
  }
}

void UpgradeScreen::onConnectionChanged(bool opened, std::int32_t protocolVariant) {
  openError_ = (!opened && service_ != nullptr) ? service_->lastOpenError() : OpenError{};
  if (opened) {
    // Only the interface of variant 0 reaches the dongle itself.
    const bool showDongle = protocolVariant == 0;
    view_.showControl(ControlId::currentDongleText, showDongle);
    view_.showControl(ControlId::newDongleText, showDongle);
    return;
  }
  currentDongleFwVersion_.clear();
  currentDeviceFwVersion_.clear();
  view_.showControl(ControlId::upgradeButton, false);
  // A finished upgrade keeps its full bar while the receiver restarts.
  if (!upgradeFinished_) view_.showControl(ControlId::upgradeProgress, false);
  view_.setControlText(ControlId::currentDongleText, screentext::kCurrentDonglePrefix);
  view_.setControlText(ControlId::currentDeviceText, screentext::kCurrentDevicePrefix);
}

void UpgradeScreen::onLinkStateChanged(std::int32_t linkState) {
  if (view_.isControlVisible(ControlId::upgradeProgress)) return;
  // A linked trackball reports its version next, and that decides.
  if (linkState != 0) return;
  if (files_.newDongleFwVersion.empty()) return;
  // Without a trackball the dongle alone decides; a dongle version not yet reported counts as
  // different.
  if (files_.newDongleFwVersion != currentDongleFwVersion_) {
    view_.setControlText(ControlId::statusText, screentext::kReady);
    view_.showControl(ControlId::upgradeButton, true);
  } else {
    view_.setControlText(ControlId::statusText, screentext::kUpToDate);
  }
}

void UpgradeScreen::onDongleVersionChanged(const std::string& versionText) {
  currentDongleFwVersion_ = versionText;
  view_.setControlText(ControlId::currentDongleText, screentext::kCurrentDonglePrefix + versionText);
}

void UpgradeScreen::onDeviceVersionChanged(const std::string& versionText, bool fastPace) {
  view_.setControlText(ControlId::currentDeviceText, screentext::kCurrentDevicePrefix + versionText);
  // During a transfer the trackball may answer with its old version; that must not decide anything.
  if (view_.isControlVisible(ControlId::upgradeProgress) && fastPace) return;
  currentDeviceFwVersion_ = versionText;

  if (needsUpgrade(files_.newDongleFwVersion, currentDongleFwVersion_) ||
      needsUpgrade(files_.newDeviceFwVersion, currentDeviceFwVersion_)) {
    view_.showControl(ControlId::upgradeProgress, false);
    offerUpgrade();
    return;
  }
  view_.showControl(ControlId::upgradeButton, false);
  view_.setControlText(ControlId::statusText, upgradeFinished_ ? screentext::kFinished : screentext::kUpToDate);
}

void UpgradeScreen::offerUpgrade() {
  view_.setControlText(ControlId::statusText, screentext::kReady);
  view_.showControl(ControlId::upgradeButton, true);
}

void UpgradeScreen::onProgress(std::int32_t percent) { view_.setProgressPosition(percent); }

void UpgradeScreen::onUpgradeFinished() { upgradeFinished_ = true; }

void UpgradeScreen::onUpgradeFailed(FirmwareTarget target, std::int32_t errorCode) {
  if (!failure_) failure_ = Failure{target, errorCode};
}

void UpgradeScreen::onUpgradeNow() {
  view_.showControl(ControlId::upgradeButton, false);
  view_.showControl(ControlId::upgradeProgress, true);
  view_.setProgressRange(0, 100);
  view_.setProgressPosition(0);

  std::map<FirmwareTarget, std::string> images;
  if (!files_.deviceFwImagePath.empty() &&
      needsUpgrade(files_.newDeviceFwVersion, currentDeviceFwVersion_)) {
    images.emplace(kTargetDevice, files_.deviceFwImagePath);
  }
  if (!files_.dongleFwImagePath.empty() &&
      needsUpgrade(files_.newDongleFwVersion, currentDongleFwVersion_)) {
    images.emplace(kTargetDongle, files_.dongleFwImagePath);
  }
  upgradeFinished_ = false;
  failure_.reset();
  if (service_ != nullptr) {
    // Emptied and refilled as one access, so the manager never sees a half-filled list.
    service_->setUpgradeImages(std::move(images));
    service_->startUpgrade();
  }
  view_.setControlText(ControlId::statusText, screentext::kUpgrading);
}

UpgradeScreen::KeyResult UpgradeScreen::onKeyDown(int key) {
  if (key == keycode::kEnter || key == keycode::kSpace) {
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
