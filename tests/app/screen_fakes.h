#pragma once
// A window and a device manager for the screen logic: the window keeps texts, visibility and the
// progress bar as the template starts them; the manager records what the screen asks of it.
#include <map>
#include <string>
#include <vector>

#include "app/upgrade_screen.h"

namespace orbitrack::testing {

class FakeView final : public ScreenView {
 public:
  FakeView() {
    texts = {
        {ControlId::minimiseButton, "\xE4\xB8\x80"},  // U+4E00
        {ControlId::closeButton, "X"},
        {ControlId::upgradeProgress, ""},
        {ControlId::titleText, "Orbitrack Pro FW Upgrade Tool"},
        {ControlId::upgradeButton, "Upgrade Now"},
        {ControlId::currentDongleText, "Current Dongle FW Version: "},
        {ControlId::newDongleText, "New Dongle FW Version: "},
        {ControlId::currentDeviceText, "Current Device FW Version: "},
        {ControlId::newDeviceText, "New Device FW Version: "},
        {ControlId::logoArea, ""},
        {ControlId::statusText, ""},
    };
    for (const auto& [id, text] : texts) visible[id] = true;
    visible[ControlId::upgradeProgress] = false;
    visible[ControlId::upgradeButton] = false;
  }

  void setControlText(ControlId id, const std::string& text) override { texts.at(id) = text; }
  void setControlToolTip(ControlId id, const std::string& text) override { toolTips[id] = text; }
  void showControl(ControlId id, bool show) override { visible.at(id) = show; }
  bool isControlVisible(ControlId id) const override { return visible.at(id); }
  void setProgressRange(int low, int high) override {
    progressLow = low;
    progressHigh = high;
  }
  void setProgressPosition(int position) override { progressPosition = position; }
  ModifierKeys modifierKeys() const override { return keys; }

  std::map<ControlId, std::string> texts;
  std::map<ControlId, bool> visible;
  std::map<ControlId, std::string> toolTips;
  // Deliberately not the template's range, so that a missing range call shows.
  int progressLow = -1;
  int progressHigh = -1;
  int progressPosition = -1;
  ModifierKeys keys;
};

class FakeService final : public UpgradeService {
 public:
  void setUpgradeImages(UpgradeFiles newImages) override {
    calls.push_back("setUpgradeImages");
    images.clear();
    files = std::move(newImages);
    for (const auto& [target, file] : files) images[target] = file.path;
  }
  void startUpgrade() override { calls.push_back("startUpgrade"); }
  bool connectionFastPace() const override { return fastPace; }
  OpenError lastOpenError() const override { return openError; }

  [[nodiscard]] int starts() const {
    int n = 0;
    for (const auto& c : calls) n += c == "startUpgrade" ? 1 : 0;
    return n;
  }

  std::vector<std::string> calls;
  std::map<FirmwareTarget, std::string> images{{99, "stale"}};  // the files' paths; must be replaced, not merged
  UpgradeFiles files;                                           // as handed over
  bool fastPace = false;
  OpenError openError;
};

}  // namespace orbitrack::testing
