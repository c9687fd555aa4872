/*
 * Turns each device event into a closure that owns its arguments and goes through post_. The
 * closures capture this, so the adapter and its target must outlive every queued item, including
 * those still waiting after the manager has stopped.
 */
#include "app/screen_event_adapter.h"

#include <utility>

namespace orbitrack {

void ScreenEventAdapter::onConnectionChanged(bool opened, std::int32_t protocolVariant) {
  post_([this, opened, protocolVariant] { target_.onConnectionChanged(opened, protocolVariant); });
}

void ScreenEventAdapter::onLinkStateChanged(std::int32_t linkState) {
  post_([this, linkState] { target_.onLinkStateChanged(linkState); });
}

void ScreenEventAdapter::onDongleVersionChanged(std::string versionText) {
  post_([this, text = std::move(versionText)] { target_.onDongleVersionChanged(text); });
}

void ScreenEventAdapter::onDeviceVersionChanged(std::string versionText) {
  // Loaded once: a concurrent reset to null cannot slip in between the check and the call.
  const UpgradeService* source = fastPaceSource_.load();
  const bool fastPace = source != nullptr && source->connectionFastPace();
  post_([this, text = std::move(versionText), fastPace] { target_.onDeviceVersionChanged(text, fastPace); });
}

void ScreenEventAdapter::onProgress(std::int32_t percent) {
  post_([this, percent] { target_.onProgress(percent); });
}

void ScreenEventAdapter::onUpgradeFinished() {
  post_([this] { target_.onUpgradeFinished(); });
}

void ScreenEventAdapter::onUpgradeFailed(const UpgradeFailure& failure) {
  // Captures a copy of the failure, since the caller's reference may be gone when the item runs.
  post_([this, failure] { target_.onUpgradeFailed(failure); });
}

}  // namespace orbitrack
