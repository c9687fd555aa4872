// Measures a complete device + dongle upgrade (64 KiB and 32 KiB images, a quarter with --short) against the in-process
// emulated receiver: wall time over the pacing bound, and CPU time, without and with lost reports.
//
// Pacing bound: every request the protocol needs goes out on its own writer cycle at the fast pace
// (start, each packet, one block check and one commit per block, image end, verdict), 5 ms per
// cycle, plus the 20 ms send delay of each block commit.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "build_settings.h"
#include "connection/device_connection.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"

extern char** environ;

namespace {

using namespace orbitrack;

// How long each measurement runs. --short (CI) makes smaller images and shorter idle windows; the
// same measurements and bounds.
struct Lengths {
  std::size_t deviceKiB = 64, dongleKiB = 32;
  double idleSeconds = 5.0;
  int statusRuns = 7;
  double windowSeconds = 10.0;
};
Lengths lengths;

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

  const auto deviceBody = emu::makeBody(lengths.deviceKiB * 1024, 1);
  const auto dongleBody = emu::makeBody(lengths.dongleKiB * 1024, 2);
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
  const bool intact =
      emulator.receivedImage(0, kTargetDevice) == deviceBody && emulator.receivedImage(0, kTargetDongle) == dongleBody;

  const auto [deviceCycles, deviceBlocks] = cyclesFor(deviceBody.size(), 32);
  const auto [dongleCycles, dongleBlocks] = cyclesFor(dongleBody.size(), 32);
  const double bound =
      (deviceCycles + dongleCycles) * (DeviceConnection::kFastPaceMs / 1000.0) + (deviceBlocks + dongleBlocks) * 0.020;
  const auto counters = emulator.counters(0);
  std::printf(
      "loss %4.1f%%: wall %6.2f s, pacing bound %6.2f s, ratio %.3f, CPU %.3f s (%.1f%% of wall), "
      "reports %llu (lost %llu), images %s\n",
      loss * 100.0, wall, bound, wall / bound, cpu, cpu / wall * 100.0,
      static_cast<unsigned long long>(counters.outputReports), static_cast<unsigned long long>(counters.lost),
      intact ? "intact" : "DIFFER");
  return intact;
}

// Voluntary context switches of every thread of a process: each is a wake-up after a wait.
long long wakeUps(const std::string& process = "self") {
  long long total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + process + "/task", error)) {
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
  const long long before = wakeUps();
  std::this_thread::sleep_for(std::chrono::duration<double>(lengths.idleSeconds));
  perSecond = static_cast<double>(wakeUps() - before) / lengths.idleSeconds;
  connection.close();
  return true;
}

// ---- The programs: the emulator program serving a receiver, the command line and the window.

// A child process with extra environment entries; kill() and wait() end it.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      (void)wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  [[nodiscard]] std::string pid() const { return std::to_string(pid_); }
  // The exit status, or -1.
  int wait() {
    int status = 0;
    const bool waited = pid_ > 0 && waitpid(pid_, &status, 0) == pid_;
    pid_ = -1;
    return waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// CPU seconds (user + system) a process has used so far.
double processCpuSeconds(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct EmulatorProgram {
  std::string socket;
  std::unique_ptr<Child> child;

  explicit EmulatorProgram(const std::string& folder) : socket(folder + "/receiver.sock") {
    child = std::make_unique<Child>(std::vector<std::string>{ORBITRACK_EMULATOR_PROGRAM, "--socket", socket},
                                    std::vector<std::string>{});
    for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  [[nodiscard]] bool ready() const { return child->started() && std::filesystem::exists(socket); }
};

// orbitrack-fwupdate status from start to exit, against the emulator program with a receiver
// whose versions match the files: the median of a few runs.
bool cliStatusSeconds(const std::string& folder, double& median, double& worst) {
  EmulatorProgram emulator(folder);
  if (!emulator.ready()) return false;
  const std::string firmware = folder + "/status-firmware";
  std::filesystem::create_directories(firmware);
  // The emulator's default versions: nothing to update, exit code 0.
  if (!emu::writeFirmwareFile(firmware + "/device.bin", kTargetDevice, 1, 2, 3, 1, emu::makeBody(4096, 1)) ||
      !emu::writeFirmwareFile(firmware + "/dongle.bin", kTargetDongle, 1, 0, 0, 1, emu::makeBody(4096, 2))) {
    return false;
  }
  std::vector<double> times;
  for (int run = 0; run < lengths.statusRuns; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    Child cli({ORBITRACK_CLI_PROGRAM, "status", "--firmware-dir", firmware}, {"ORBITRACK_EMULATOR=" + emulator.socket});
    const int code = cli.wait();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (code != 0) {
      std::fprintf(stderr, "orbitrack-fwupdate status ended with %d\n", code);
      return false;
    }
  }
  std::sort(times.begin(), times.end());
  median = times[times.size() / 2];
  worst = times.back();
  return true;
}

// The window idling with a receiver connected (offscreen platform): wake-ups per second and CPU
// share of the window's process over a few seconds, once its versions are on screen.
bool windowIdle(const std::string& folder, double& wakeUpsPerSecond, double& cpuShare) {
#ifdef ORBITRACK_WINDOW_PROGRAM
  EmulatorProgram emulator(folder);
  if (!emulator.ready()) return false;
  Child window({ORBITRACK_WINDOW_PROGRAM}, {"ORBITRACK_EMULATOR=" + emulator.socket, "QT_QPA_PLATFORM=offscreen"});
  if (!window.started()) return false;
  // Start-up, the first cycle, the status exchange and the screen's refresh are over by then.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const double seconds = lengths.windowSeconds;
  const long long before = wakeUps(window.pid());
  const double cpu0 = processCpuSeconds(window.pid());
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  wakeUpsPerSecond = static_cast<double>(wakeUps(window.pid()) - before) / seconds;
  cpuShare = (processCpuSeconds(window.pid()) - cpu0) / seconds;
  return before > 0;
#else
  (void)folder;
  (void)wakeUpsPerSecond;
  (void)cpuShare;
  return false;
#endif
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--short") {
    lengths = {.deviceKiB = 16, .dongleKiB = 8, .idleSeconds = 2.0, .statusRuns = 3, .windowSeconds = 3.0};
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: orbitrack-bench [--short]\n");
    return 2;
  }
  char pattern[] = "/tmp/orbitrack-bench-XXXXXX";
  const char* folder = mkdtemp(pattern);
  if (folder == nullptr) return 1;
  std::printf(
      "Device %zu KiB + dongle %zu KiB, protocol variant 0, in-process emulated receiver.\n"
      "CPU time is the whole process's: the tool and the emulator running in it.\n",
      lengths.deviceKiB, lengths.dongleKiB);
  bool ok = runOnce(folder, 0.0, 1);
  ok = runOnce(folder, 0.05, 5) && ok;
  double idle = 0, afterRefusal = 0;
  constexpr double kIdleBound = 1.0;  // wake-ups per second
  if (idleWakeUps(folder, false, idle) && idleWakeUps(folder, true, afterRefusal)) {
    std::printf(
        "idle, connected: %.1f wake-ups/s never upgraded, %.1f after a refused upgrade "
        "(the process, emulator included); bound %.1f: %s\n",
        idle, afterRefusal, kIdleBound, verdict(idle <= kIdleBound && afterRefusal <= kIdleBound));
  } else {
    std::fprintf(stderr, "idle measurement failed\n");
    ok = false;
  }
  double statusMedian = 0, statusWorst = 0;
  constexpr double kStatusBound = 1.20;  // seconds
  if (cliStatusSeconds(folder, statusMedian, statusWorst)) {
    std::printf(
        "orbitrack-fwupdate status against the emulator program: median %.3f s, worst %.3f s of %d; "
        "bound %.2f s: %s\n",
        statusMedian, statusWorst, lengths.statusRuns, kStatusBound, verdict(statusMedian <= kStatusBound));
  } else {
    std::fprintf(stderr, "status measurement failed\n");
    ok = false;
  }
#ifdef ORBITRACK_WINDOW_PROGRAM
  double windowWakeUps = 0, windowCpu = 0;
  if (windowIdle(folder, windowWakeUps, windowCpu)) {
    std::printf("window idle, connected (offscreen): %.1f wake-ups/s, CPU %.3f%% of a core; bound %.1f: %s\n",
                windowWakeUps, windowCpu * 100.0, kIdleBound, verdict(windowWakeUps <= kIdleBound));
  } else {
    std::fprintf(stderr, "window idle measurement failed\n");
    ok = false;
  }
#else
  std::printf("window idle: not measured (built without the window)\n");
#endif
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return ok ? 0 : 1;
}
