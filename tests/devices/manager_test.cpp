#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

#include "core/ascii.h"
#include "core/os.h"
#include "core/shown_text.h"
#include "devices/device_manager.h"
#include "e2e/e2e_rig.h"
#include "firmware/firmware_file_writer.h"
#include "protocol/messages.h"
#include "protocol/report_framing.h"
#include "support/fake_transport.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/recording_listener.h"
#include "support/temp_dir.h"
#include "support/test_platform.h"
#include "support/wait.h"

namespace orbitrack {
namespace {

constexpr std::uint16_t kVid = 0x0ABC, kPid = 0x1234;
const TeaKey kKey{1, 2, 3, 4};

std::string pathOf(int n) { return "fake:vid_0abc&pid_1234&mi_0" + std::to_string(n); }

struct ManagerRig {
  testing::FakeBackend backend;
  testing::RecordingUiListener ui;
  std::unique_ptr<DeviceManager> manager;

  Platform platform() {
    Platform p = testing::testPlatform(backend, steadyClock(), kKey);
    DeviceEntry supported;
    supported.vendorId = kVid;
    supported.productId = kPid;
    p.supportedDevices = {supported};
    return p;
  }
  void start() { manager = std::make_unique<DeviceManager>(&ui, platform()); }
  ~ManagerRig() {
    if (manager) manager->stop();
  }
};

TEST(DeviceManagerPercent, TruncatedAndHeldWithinRange) {
  struct Case {
    int total, progress, percent;
  };
  const Case cases[] = {{0, 0, 0},  {0, 5, 0},   {3, 1, 33}, {3, 2, 66}, {3, 3, 100},
                        {9, 7, 77}, {4, 9, 100}, {4, -2, 0}, {-1, 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceManager::percentOf(c.total, c.progress), c.percent) << c.progress << "/" << c.total;
  }
}

// Access denied is tried again every few seconds without any notice, so installing the udev rule
// is enough; the cause is kept until an open succeeds.
TEST(DeviceManager, AccessDeniedIsTriedAgainUntilTheInterfaceOpens) {
  ManagerRig rig;
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, kUsagePageVariant0));
  rig.backend.failOpensWith({OpenFailure::accessDenied, EACCES});
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  EXPECT_EQ(rig.manager->lastOpenError(), (OpenError{OpenFailure::accessDenied, EACCES}));
  EXPECT_FALSE(rig.manager->hasConnection());
  ASSERT_TRUE(testing::waitUntil([&] { return rig.backend.opens() >= 2; }, 15000)) << "no retry";

  rig.backend.failOpensWith({});  // the rule is in place
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0", 1, 15000));
  EXPECT_FALSE(rig.manager->lastOpenError().failed());
  // "opened" is raised while the connection is being made; the manager keeps it right after.
  EXPECT_TRUE(testing::waitUntil([&] { return rig.manager->hasConnection(); }));
}

// Another program holds the receiver: none of its interfaces is opened, the screen hears that the
// connection is closed and who holds it, and the receiver is taken once the other program lets go.
// The lock lives exactly as long as the connection.
TEST(DeviceManager, BusyReceiverIsNotOpenedAndIsTakenOnceFree) {
  ManagerRig rig;
  for (int i = 0; i < 3; ++i) rig.backend.addInterface(testing::receiverInterface(pathOf(i), kVid, kPid, 0xFFFC));
  OpenError holder{OpenFailure::busy, EWOULDBLOCK};
  holder.holderProgram = "orbitrack-upgrade";
  holder.holderPid = 1234;
  rig.backend.holdReceiver(holder);
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  EXPECT_EQ(rig.manager->lastOpenError(), holder);
  EXPECT_EQ(receiverInUseText(rig.manager->lastOpenError()),
            "The receiver is in use by orbitrack-upgrade, process 1234.");
  // The first scan asks once per interface; the next attempt is the retry's.
  ASSERT_TRUE(testing::waitUntil([&] { return rig.backend.lockAttempts() >= 3; }));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.backend.lockAttempts() > 3; }, 15000)) << "no retry";
  EXPECT_EQ(rig.backend.opens(), 0);
  EXPECT_FALSE(rig.manager->hasConnection());

  rig.backend.holdReceiver({});  // the other program ended
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0", 1, 15000));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->hasConnection(); }));
  EXPECT_FALSE(rig.manager->lastOpenError().failed());
  EXPECT_EQ(rig.backend.opens(), 1);
  EXPECT_EQ(rig.backend.heldLocks(), 1);

  // Let go with the connection: on removal, and with a re-plug taken again. The retry that found
  // the receiver free may have come to any of its interfaces.
  std::string connected;
  for (int i = 0; i < 3; ++i) {
    if (rig.backend.line(pathOf(i))) connected = pathOf(i);
  }
  ASSERT_FALSE(connected.empty());
  rig.backend.removeInterface(connected);
  rig.backend.notify(false, connected);
  ASSERT_TRUE(testing::waitUntil([&] { return !rig.manager->hasConnection(); }));
  // hasConnection() turns false before the removal has destroyed the connection and then the lock.
  EXPECT_TRUE(testing::waitUntil([&] { return rig.backend.heldLocks() == 0; })) << "the lock outlived the removal";
  rig.backend.addInterface(testing::receiverInterface(connected, kVid, kPid, 0xFFFC));
  rig.backend.notify(true, connected);
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->hasConnection(); }, 15000));
  EXPECT_EQ(rig.backend.heldLocks(), 1);
  rig.manager->stop();
  EXPECT_EQ(rig.backend.heldLocks(), 0);
}

TEST(DeviceManager, FirstOfThreeInterfacesIsConnected) {
  ManagerRig rig;
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFC));
  rig.backend.addInterface(testing::receiverInterface(pathOf(1), kVid, kPid, 0xFFFD));
  rig.backend.addInterface(testing::receiverInterface(pathOf(2), kVid, kPid, 0xFFFE));
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->hasConnection(); }));
  // The other two arrivals came and were ignored.
  rig.manager->stop();
  EXPECT_EQ(rig.backend.opens(), 1);
  EXPECT_EQ(rig.ui.log.lines(), std::vector<std::string>{"connection true 0"});
}

TEST(DeviceManager, RemovalClosesOnlyTheConnectedPathAndReplugReconnects) {
  ManagerRig rig;
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFC));
  rig.backend.addInterface(testing::receiverInterface(pathOf(1), kVid, kPid, 0xFFFE));
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));

  // An announced interface that is not the connected one: no screen event.
  rig.backend.removeInterface(pathOf(1));
  rig.backend.notify(false, pathOf(1));
  // The connected one, in another ASCII case, as a notice may give it.
  rig.backend.removeInterface(pathOf(0));
  std::string upper = pathOf(0);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  rig.backend.notify(false, upper);
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  // The screen hears of the removal before the connection is closed and dropped.
  ASSERT_TRUE(testing::waitUntil([&] { return !rig.manager->hasConnection(); }));
  EXPECT_EQ(rig.ui.log.lines(), (std::vector<std::string>{"connection true 0", "connection false 0"}));

  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFC));
  rig.backend.notify(true, "/sys/devices/x/0003:0ABC:1234.0001/hidraw/hidraw0");
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0", 2));
  // The screen hears of the open from inside the connection's creation, before the manager keeps it.
  EXPECT_TRUE(testing::waitUntil([&] { return rig.manager->hasConnection(); }));
}

TEST(DeviceManager, AnInterfaceThatCannotBeOpenedIsNotKeptAndTheNextOneIsConnected) {
  ManagerRig rig;
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFD, 65, 16));
  rig.backend.addInterface(testing::receiverInterface(pathOf(1), kVid, kPid, 0xFFFC));
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 1"));
  EXPECT_EQ(rig.manager->lastOpenError().cause, OpenFailure::unusableReportLengths);
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.manager->hasConnection(); }));
  rig.manager->stop();
  EXPECT_EQ(rig.backend.opens(), 2);
}

TEST(DeviceManager, UnplugInTheMiddleOfTrafficClosesWithoutDeadlock) {
  ManagerRig rig;
  // Answers every dongle query at once, so the reader is busy dispatching when the removal comes.
  rig.backend.setResponder([&](const std::vector<std::uint8_t>& report) {
    const Message req = framing::openOutputReport(report.data(), report.size(), 0, kKey);
    Message answer = req;
    answer[3] = static_cast<std::uint8_t>(0x10 | (req[3] & 1));
    answer[4] = 1;
    if (auto line = rig.backend.line(pathOf(0))) {
      for (int i = 0; i < 20; ++i) line->push(framing::buildInputReport(answer, 0, 65, kKey));
    }
  });
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFC));
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("dongle 0.0.0.0"));
  rig.backend.removeInterface(pathOf(0));
  rig.backend.notify(false, pathOf(0));
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  ASSERT_TRUE(testing::waitUntil([&] { return !rig.manager->hasConnection(); }));
}

// The failures the manager reports, as the front ends get them.
class RecordingFailures final : public DeviceManager::FailureObserver {
 public:
  void onUpgradeFailed(const UpgradeFailure& failure) override { failures_.add(failure); }
  [[nodiscard]] std::vector<UpgradeFailure> failures() const { return failures_.items(); }

 private:
  testing::LockedList<UpgradeFailure> failures_;
};

// The transfer's failures keep their block and system code on the way to the front ends and the
// support log; a bare code (the older per-target events) keeps none.
TEST(DeviceManager, TransferFailuresKeepTheirBlockAndSystemCode) {
  struct Case {
    const char* name;
    FirmwareTarget target;
    TransferFailure raised;
    UpgradeFailure expected;
    std::string logWords;
  };
  const Case cases[] = {
      {"refused block 12 of 96",
       kTargetDevice,
       {upgradeerror::kRefused, 12, 96, 0},
       {UpgradeFailureKind::refused, kTargetDevice, 0, "", "", 12, 96, 0},
       "trackball upgrade failed: a block was refused (at 0 %, block 12 of 96)"},
      {"no answer while reads fail",
       kTargetDongle,
       {upgradeerror::kNoAnswer, 3, 10, EIO},
       {UpgradeFailureKind::noAnswer, kTargetDongle, 0, "", "", 3, 10, EIO},
       "receiver upgrade failed: no answer (at 0 %, block 3 of 10, " + os::describeSystemError(EIO) + ")"},
      {"no answer outside a block",
       kTargetDevice,
       {upgradeerror::kNoAnswer},
       {UpgradeFailureKind::noAnswer, kTargetDevice},
       "trackball upgrade failed: no answer (at 0 %)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    ManagerRig rig;
    RecordingFailures observer;
    rig.start();
    rig.manager->setFailureObserver(&observer);
    rig.manager->onUpgradeFailed(pathOf(0), c.target, c.raised);
    EXPECT_EQ(observer.failures(), std::vector<UpgradeFailure>{c.expected});
    const auto lines = log.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return testing::wordsOf(line) == c.logWords;
    })) << c.logWords;
  }
}

// A receiver pulled while its writes fail: the failure names the system's code of the failed write.
TEST(DeviceManager, ARemovalDuringFailingWritesNamesTheWritesSystemCode) {
  test::TempDir dir;
  test::FirmwareFileContents device;
  device.target = kTargetDevice;
  device.body = test::patternBody(3000);
  test::writeFirmwareFile(dir.file("device.bin"), device);

  ManagerRig rig;
  RecordingFailures observer;
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFC));
  rig.start();
  rig.manager->setFailureObserver(&observer);
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));
  const auto line = rig.backend.line(pathOf(0));
  ASSERT_TRUE(line);
  constexpr int kFailing = 1000000;
  {
    std::lock_guard<std::mutex> guard(line->mutex);
    line->writeErrorCode = EIO;
    line->failWrites = kFailing;
  }
  rig.manager->setUpgradeImages({{kTargetDevice, dir.file("device.bin")}});
  rig.manager->startUpgrade();
  // A failed write notifies nobody: asked until one happened.
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard<std::mutex> guard(line->mutex);
    return line->failWrites < kFailing;
  }));
  rig.backend.removeInterface(pathOf(0));
  rig.backend.notify(false, pathOf(0));
  ASSERT_TRUE(testing::waitUntil([&] { return !observer.failures().empty(); }));
  const UpgradeFailure failure = observer.failures().front();
  EXPECT_EQ(failure.kind, UpgradeFailureKind::receiverGone);
  EXPECT_EQ(failure.target, kTargetDevice);
  EXPECT_EQ(failure.systemCode, EIO);
}

// An interface path is the system's (or the emulator's) text: the support log writes its control
// characters out wherever it names the interface, while the manager keeps and compares it as given.
TEST(DeviceManager, InterfacePathsAreWrittenOutInTheLog) {
  for (const testing::HostileName& name : testing::hostileNames()) {
    SCOPED_TRACE(name.what);
    // In lower case, as the system's notices name an interface (discovery compares them so).
    const std::string path = lowerAscii(pathOf(0) + name.raw);
    const std::string shown = lowerAscii(pathOf(0) + name.shown);
    testing::CapturedLog log;
    ManagerRig rig;
    rig.backend.addInterface(testing::receiverInterface(path, kVid, kPid, 0xFFFC));
    rig.start();
    ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));
    rig.backend.removeInterface(path);
    rig.backend.notify(false, path);
    ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
    rig.manager->stop();
    const std::vector<std::string> lines = log.lines();
    for (const std::string& line : lines) EXPECT_EQ(testing::unsafeLine(line), "");
    for (const std::string& expected :
         {"receiver interface found: " + shown + ", protocol variant 0",
          "opened " + shown + ": protocol variant 0, reports of 65 bytes in, 65 out",
          "receiver interface gone: " + shown, "receiver removed: " + shown, "closed " + shown}) {
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return testing::wordsOf(line) == expected;
      })) << shownText(expected);
    }
  }
}

// Only the receiver is upgraded: its restart drops the connection, and the trackball, which was
// not touched, is read again once the receiver is back, so the screen learns its version anew.
TEST(DeviceManager, TheTrackballIsReadAgainAfterTheReceiversOwnRestart) {
  testing::E2eRig rig;
  rig.emulator.addReceiver(testing::upgradeReceiver());
  const std::string dongle = rig.firmware("dongle.bin", kTargetDongle, 1, 0, 1, 3, 1500, 22).first;
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  rig.manager->setUpgradeImages({{kTargetDongle, dongle}});
  rig.manager->startUpgrade();
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0", 2, 20000));
  ASSERT_TRUE(rig.ui.log.waitFor("dongle 1.0.1.3", 1, 20000));
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1", 2, 20000));
  // In the order the restarted receiver tells it: the receiver's new version, its link, then the
  // trackball's version, all after the connection came back.
  const std::vector<std::string> lines = rig.ui.log.lines();
  const auto back =
      std::find(std::find(lines.begin(), lines.end(), "connection false 0"), lines.end(), "connection true 0");
  ASSERT_NE(back, lines.end());
  std::vector<std::string> afterBack;
  std::copy_if(back + 1, lines.end(), std::back_inserter(afterBack), [](const std::string& line) {
    return line.rfind("dongle ", 0) == 0 || line.rfind("device ", 0) == 0 || line.rfind("link ", 0) == 0;
  });
  EXPECT_EQ(afterBack, (std::vector<std::string>{"dongle 1.0.1.3", "link 1", "device 1.2.3.1"}));
  EXPECT_EQ(rig.failures.log.lines().size(), 0u);
}

TEST(DeviceManager, StopJoinsEverythingWithAnIdleReceiver) {
  ManagerRig rig;
  rig.backend.addInterface(testing::receiverInterface(pathOf(0), kVid, kPid, 0xFFFC));
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));
  rig.manager->stop();
  EXPECT_FALSE(rig.manager->hasConnection());
  rig.manager->stop();
}

}  // namespace
}  // namespace orbitrack
