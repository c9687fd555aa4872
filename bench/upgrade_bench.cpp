// Measures a complete device + dongle upgrade (64 KiB and 32 KiB images) against the in-process
// emulated receiver: wall time over the pacing bound, and CPU time, without and with lost reports.
//
// Pacing bound: every request the protocol needs goes out on its own writer cycle at the fast pace
// (start, each packet, one block check and one commit per block, image end, verdict), 5 ms per
// cycle, plus the 20 ms send delay of each block commit.
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "build_settings.h"
#include "connection/device_connection.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"

namespace {

using namespace orbitrack;

class Waiter final : public DeviceMessageListener {
 public:
  void onOpened(std::string, std::int32_t) override {}
  void onOpenFailed(std::string, std::int32_t, OpenError) override {}
  void onDongleVersion(std::string, bool, std::string, std::string) override { signal(versionSeen_); }
  void onDeviceVersion(std::string, bool, std::string, std::string) override {}
  void onLinkState(std::string, std::int32_t, std::int32_t) override {}
  void onDongleUpgradeFailed(std::string, std::int32_t) override { signal(failed_); }
  void onDongleUpgradeDone(std::string) override { signal(done_); }
  void onDongleFinished(std::string) override {}
  void onDeviceUpgradeFailed(std::string, std::int32_t) override { signal(failed_); }
  void onDeviceUpgradeDone(std::string) override {}
  void onDeviceFinished(std::string) override {}
  void onUpgradeProgress(std::string, std::int32_t, std::int32_t) override {}

  bool wait(bool& flag, int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return flag || failed_; }) && !failed_;
  }
  bool versionSeen_ = false, done_ = false, failed_ = false;

  bool waitForFailure(int seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(seconds), [&] { return failed_; });
  }

 private:
  void signal(bool& flag) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      flag = true;
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A connection to the emulator's first interface whose initial status exchange is done; null when
// it could not be made.
std::unique_ptr<DeviceConnection> connectToFirstInterface(hid::Backend& backend, Waiter& waiter) {
  Platform platform;
  platform.transport = &backend;
  platform.clock = &steadyClock();
  platform.reportKey = settings::kReportKey;
  const auto list = backend.enumerate();
  if (list.empty()) return nullptr;
  auto connection = std::make_unique<DeviceConnection>(list.front().path, DeviceEntry{}, &waiter, platform);
  connection->queryInitialStatus();
  if (!waiter.wait(waiter.versionSeen_, 10)) return nullptr;
  return connection;
}

// Writer cycles an image needs at the fast pace, and its number of blocks.
std::pair<int, int> cyclesFor(std::size_t bodySize, int packetSize) {
  int cycles = 1 + 2;  // start; image end and verdict
  int blocks = 0;
  for (std::size_t offset = 0; offset < bodySize; offset += kBlockSize) {
    const std::size_t n = std::min<std::size_t>(kBlockSize, bodySize - offset);
    cycles += static_cast<int>((n + packetSize - 1) / packetSize) + 2;  // packets, check, commit
    ++blocks;
  }
  return {cycles, blocks};
}

bool runOnce(const std::string& folder, double loss, std::uint64_t seed) {
  emu::Emulator emulator;
  emu::ReceiverConfig config;
  config.faults.lossProbability = loss;
  config.seed = seed;
  emulator.addReceiver(config);
  auto backend = emulator.createBackend();

  const auto deviceBody = emu::makeBody(64 * 1024, 1);
  const auto dongleBody = emu::makeBody(32 * 1024, 2);
  const std::string devicePath = folder + "/device.bin", donglePath = folder + "/dongle.bin";
  if (!emu::writeFirmwareFile(devicePath, kTargetDevice, 1, 2, 4, 7, deviceBody) ||
      !emu::writeFirmwareFile(donglePath, kTargetDongle, 1, 0, 1, 3, dongleBody)) {
    std::fprintf(stderr, "cannot write the firmware files\n");
    return false;
  }

  Waiter waiter;
  // Past the writer's first cycle before the clock starts.
  const auto link = connectToFirstInterface(*backend, waiter);
  if (!link) return false;
  DeviceConnection& connection = *link;

  const double cpu0 = cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  if (!connection.beginUpgrade({{kTargetDevice, devicePath}, {kTargetDongle, donglePath}}).empty()) return false;
  const bool ok = waiter.wait(waiter.done_, 600);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = cpuSeconds() - cpu0;
  connection.close();
  if (!ok) {
    std::fprintf(stderr, "upgrade did not complete\n");
    return false;
  }
  const bool intact = emulator.receivedImage(0, kTargetDevice) == deviceBody &&
                      emulator.receivedImage(0, kTargetDongle) == dongleBody;

  const auto [deviceCycles, deviceBlocks] = cyclesFor(deviceBody.size(), 32);
  const auto [dongleCycles, dongleBlocks] = cyclesFor(dongleBody.size(), 32);
  const double bound = (deviceCycles + dongleCycles) * (DeviceConnection::kFastPaceMs / 1000.0) +
                       (deviceBlocks + dongleBlocks) * 0.020;
  const auto counters = emulator.counters(0);
  std::printf("loss %4.1f%%: wall %6.2f s, pacing bound %6.2f s, ratio %.3f, CPU %.3f s (%.1f%% of wall), "
              "reports %llu (lost %llu), images %s\n",
              loss * 100.0, wall, bound, wall / bound, cpu, cpu / wall * 100.0,
              static_cast<unsigned long long>(counters.outputReports), static_cast<unsigned long long>(counters.lost),
              intact ? "intact" : "DIFFER");
  return intact;
}

// Voluntary context switches of every thread of the process: each is a wake-up after a wait.
long long wakeUps() {
  long long total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::stoll(line.substr(24));
    }
  }
  return total;
}

// Wake-ups per second of a connected, idle tool (with the in-process emulator), either never
// upgraded or right after an upgrade whose first block commit the receiver refused.
bool idleWakeUps(const std::string& folder, bool afterRefusal, double& perSecond) {
  emu::Emulator emulator;
  emu::ReceiverConfig config;
  if (afterRefusal) config.faults.refuseCommits = {{kTargetDevice, 0}};
  emulator.addReceiver(config);
  auto backend = emulator.createBackend();
  const std::string devicePath = folder + "/idle-device.bin";
  if (!emu::writeFirmwareFile(devicePath, kTargetDevice, 1, 2, 4, 7, emu::makeBody(4096, 3))) return false;
  Waiter waiter;
  const auto link = connectToFirstInterface(*backend, waiter);
  if (!link) return false;
  DeviceConnection& connection = *link;
  if (afterRefusal) {
    if (!connection.beginUpgrade({{kTargetDevice, devicePath}}).empty()) return false;
    if (!waiter.waitForFailure(20)) return false;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the answers in flight settle
  constexpr double kWindowSeconds = 5.0;
  const long long before = wakeUps();
  std::this_thread::sleep_for(std::chrono::duration<double>(kWindowSeconds));
  perSecond = static_cast<double>(wakeUps() - before) / kWindowSeconds;
  connection.close();
  return true;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/orbitrack-bench-XXXXXX";
  const char* folder = mkdtemp(pattern);
  if (folder == nullptr) return 1;
  std::printf("Device 64 KiB + dongle 32 KiB, protocol variant 0, in-process emulated receiver.\n"
              "CPU time is the whole process's: the tool and the emulator running in it.\n");
  bool ok = runOnce(folder, 0.0, 1);
  ok = runOnce(folder, 0.05, 5) && ok;
  double idle = 0, afterRefusal = 0;
  if (idleWakeUps(folder, false, idle) && idleWakeUps(folder, true, afterRefusal)) {
    std::printf("idle, connected: %.1f wake-ups/s never upgraded, %.1f after a refused upgrade "
                "(the process, emulator included)\n",
                idle, afterRefusal);
  } else {
    std::fprintf(stderr, "idle measurement failed\n");
    ok = false;
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
