// orbitrack-open-as-user MODE NODE: drops root to the unprivileged user 65534 and then, as that
// user, opens the hidraw node (MODE open) or runs a device manager (MODE manager), printing what
// it sees, one line each, for the permission tests. Root opens any node whatever its mode, so a
// real "permission denied" needs a process of its own; exec'ing one keeps the test process free
// of a multi-threaded fork.
//
// open:    prints "cause <name> <errno>" and exits 0.
// manager: prints "connection <opened> <variant>" and "openError <name>" as they come, and exits 0
//          once an interface opened, 1 after 20 s without.
#include <grp.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "devices/device_manager.h"
#include "transport/hid_transport.h"

namespace {

constexpr uid_t kNobody = 65534;

class PrintingUi final : public orbitrack::ToUIMessageListener {
 public:
  explicit PrintingUi(std::atomic<orbitrack::DeviceManager*>* manager) : manager_(manager) {}
  void onConnectionChanged(bool opened, std::int32_t variant) override {
    std::printf("connection %d %d\n", opened ? 1 : 0, variant);
    if (orbitrack::DeviceManager* manager = manager_->load(); !opened && manager != nullptr) {
      std::printf("openError %s\n", orbitrack::openFailureName(manager->lastOpenError().cause));
    }
    std::fflush(stdout);
    if (opened) {
      std::lock_guard<std::mutex> guard(mutex_);
      opened_ = true;
      cv_.notify_all();
    }
  }
  void onLinkStateChanged(std::int32_t) override {}
  void onDongleVersionChanged(std::string) override {}
  void onDeviceVersionChanged(std::string) override {}
  void onProgress(std::int32_t) override {}
  void onUpgradeFinished() override {}

  bool waitOpened(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return opened_; });
  }

 private:
  std::atomic<orbitrack::DeviceManager*>* manager_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool opened_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: orbitrack-open-as-user open|manager NODE\n");
    return 2;
  }
  const std::string mode = argv[1];
  const std::string node = argv[2];
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 || ::getuid() != kNobody) {
    std::fprintf(stderr, "cannot drop privileges: %s\n", std::strerror(errno));
    return 2;
  }
  const auto backend = orbitrack::hid::createHidrawBackend();
  if (mode == "open") {
    const orbitrack::hid::OpenResult result = backend->openPath(node);
    std::printf("cause %s %d\n", orbitrack::openFailureName(result.error.cause), result.error.systemCode);
    return 0;
  }
  orbitrack::Platform platform = orbitrack::defaultPlatform();
  platform.transport = backend.get();
  // The first event may come before the constructor returns; it then carries no cause.
  std::atomic<orbitrack::DeviceManager*> manager{nullptr};
  PrintingUi ui(&manager);
  orbitrack::DeviceManager owned(&ui, platform);
  manager.store(&owned);
  const bool opened = ui.waitOpened(std::chrono::seconds(20));
  owned.stop();
  return opened ? 0 : 1;
}
