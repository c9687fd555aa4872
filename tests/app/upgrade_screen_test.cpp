// The upgrade screen's decisions, driven through a fake window and a fake device manager.
#include "app/upgrade_screen.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/screen_fakes.h"
#include "build_settings.h"
#include "core/os.h"
#include "devices/device_manager.h"
#include "protocol/messages.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"

namespace orbitrack {
namespace {

using testing::FakeService;
using testing::FakeView;

// These texts are compared whole, so their odd spacing matters: two blanks before "is" in the
// ready line, and none after the full stop in the finished line. The up-to-date line ends in an
// exclamation mark where the finished line goes on with a full stop, which keeps the two outcomes
// apart in a failed comparison.
const std::string kReady = "Current Orbitrack  is ready to upgrade.";
const std::string kUpToDate = "Current FW Version is up-to-date!";
const std::string kFinished = "Current FW Version is up-to-date.Click cross button to exit.";
const std::string kUpgrading = "Upgrading...";

// One event or action as it reaches the screen.
struct Step {
  // The kind decides which of the other fields apply holds for. A step is plain data rather than a
  // call so that a whole course of events can stand in a table of cases and be replayed on a fresh
  // screen.
  enum class Kind { connected, lost, link, dongle, device, progress, finished, upgradeNow, failed };
  Kind kind;
  // The variant for connected and lost, the link state for link, the percentage for progress and
  // the failure kind for failed. The remaining kinds leave it at 0 and apply does not read it for
  // them.
  int number = 0;
  std::string text;
  bool fastPace = false;
};

Step Connected(int variant) { return {Step::Kind::connected, variant, {}, false}; }
// The screen's connection event takes a variant for a closed connection too. Most courses lose a
// variant 0 receiver, so that is the default.
Step Lost(int variant = 0) { return {Step::Kind::lost, variant, {}, false}; }
Step Link(int state) { return {Step::Kind::link, state, {}, false}; }
Step Dongle(std::string v) { return {Step::Kind::dongle, 0, std::move(v), false}; }
Step Device(std::string v, bool fastPace = false) { return {Step::Kind::device, 0, std::move(v), fastPace}; }
Step Progress(int percent) { return {Step::Kind::progress, percent, {}, false}; }
Step Finished() { return {Step::Kind::finished, 0, {}, false}; }
Step UpgradeNow() { return {Step::Kind::upgradeNow, 0, {}, false}; }
// The target's number goes in `text`, the kind in `number`.
Step Failed(FirmwareTarget target, UpgradeFailureKind kind) {
  // Step has one number and one text, so the second number of a failure travels as text: a target
  // 2 becomes "2" here, and apply turns it back with std::stoi.
  return {Step::Kind::failed, static_cast<int>(kind), std::to_string(target), false};
}

// The one place where a step becomes a call on the screen. A new Kind needs its own case here:
// there is no default label, so a step without one would silently do nothing and its course would
// test less than it seems to.
void apply(UpgradeScreen& screen, const Step& step) {
  switch (step.kind) {
    case Step::Kind::connected: screen.onConnectionChanged(true, step.number); break;
    case Step::Kind::lost: screen.onConnectionChanged(false, step.number); break;
    case Step::Kind::link: screen.onLinkStateChanged(step.number); break;
    case Step::Kind::dongle: screen.onDongleVersionChanged(step.text); break;
    case Step::Kind::device: screen.onDeviceVersionChanged(step.text, step.fastPace); break;
    case Step::Kind::progress: screen.onProgress(step.number); break;
    case Step::Kind::finished: screen.onUpgradeFinished(); break;
    case Step::Kind::upgradeNow: screen.onUpgradeNow(); break;
    case Step::Kind::failed:
      // Just the kind and the target are given; percent, block, file and system code keep their
      // defaults. A course that expects a percentage in the failure, such as
      // FailedKeepsWhereTheBarStood with 45, therefore shows that the screen takes it from its own
      // progress and not from the report.
      screen.onUpgradeFailed({static_cast<UpgradeFailureKind>(step.number), std::stoi(step.text)});
      break;
  }
}

// Builds a scan result from the two versions. An empty string stands for "no file for this target"
// and leaves version and path both unset, so files("", "") is a folder without firmware. The fixed
// paths come back in expected image maps and failure texts, and the list of scanned files stays
// empty unless a test fills it.
FirmwareScanResult files(std::string device, std::string dongle) {
  FirmwareScanResult r;
  if (!device.empty()) {
    r.newDeviceFwVersion = device;
    r.deviceFwImagePath = "/opt/fw/device.bin";
  }
  if (!dongle.empty()) {
    r.newDongleFwVersion = dongle;
    r.dongleFwImagePath = "/opt/fw/dongle.bin";
  }
  return r;
}

// A screen with its fakes, started as the window starts it.
struct ScreenFixture {
  // The screen is handed the view and the service, so both are declared before it and exist when
  // it is built. Showing the scan belongs to the start: it happens before the constructor returns,
  // so a test that wants to see its log lines must start capturing before it makes the fixture.
  explicit ScreenFixture(const FirmwareScanResult& scan) : screen(view, &service) { screen.showFirmwareFiles(scan); }
  void run(const std::vector<Step>& steps) {
    for (const auto& s : steps) apply(screen, s);
  }
  const std::string& text(ControlId id) const { return view.texts.at(id); }
  bool shown(ControlId id) const { return view.visible.at(id); }

  FakeView view;
  FakeService service;
  UpgradeScreen screen;
};

// The support log names every file of the folder: the one used for each target, and each other
// with the reason it is not used. The window's texts show the used files' versions only.
TEST(UpgradeScreenLog, NamesTheFilesNotUsedWithTheirReasons) {
  // Three files, one of them in use. files() supplies the version and the path that the screen
  // takes for the trackball, while the list added below is what the log goes through, so the two
  // must name the same device.bin.
  FirmwareScanResult scan = files("1.2.4.7", "");
  scan.files = {{"/opt/fw/a.bin", "a.bin", "", -1, false, "0 bytes", true, {}},
                {"/opt/fw/device.bin", "device.bin", "1.2.4.7", kTargetDevice, true, "", false, {}},
                {"/opt/fw/other.bin",
                 "other.bin",
                 "3.0.0.1",
                 kTargetDevice,
                 false,
                 "model code 123456 is not this model's",
                 false,
                 {}}};
  // Capturing has to start before the fixture exists, because the fixture's constructor shows the
  // scan and the lines are written then.
  testing::CapturedLog log;
  ScreenFixture f(scan);
  std::vector<std::string> words;
  for (const std::string& line : log.lines()) words.push_back(testing::wordsOf(line));
  // The expected lines follow the order of scan.files, with the used file between the two others,
  // not sorted by whether a file is used.
  EXPECT_EQ(words, (std::vector<std::string>{"firmware file not used: /opt/fw/a.bin: 0 bytes",
                                             "firmware file for the trackball: /opt/fw/device.bin, version 1.2.4.7",
                                             "firmware file not used: /opt/fw/other.bin: model code 123456 is not this "
                                             "model's"}));
  EXPECT_EQ(f.text(ControlId::newDeviceText), std::string(screentext::kNewDevicePrefix) + "1.2.4.7");
}

// ---------------------------------------------------------------------------------------------
// Decisions: what the status line, the button and the progress bar show after a course of events.

struct DecisionCase {
  const char* name;
  FirmwareScanResult scan;
  std::vector<Step> steps;
  std::string status;
  bool button;
  bool progress;
  // The two optional values are compared when a case gives them and skipped otherwise. They are
  // separate because the version the screen decides by and the version its line shows can differ
  // while a transfer runs.
  std::optional<std::string> currentDeviceFwVersion = std::nullopt;
  std::optional<std::string> currentDeviceText = std::nullopt;
};

// GoogleTest prints a parameter through this operator when a case fails, so the report shows the
// case's name instead of the bytes of the struct.
std::ostream& operator<<(std::ostream& os, const DecisionCase& c) { return os << c.name; }

class ScreenDecision : public ::testing::TestWithParam<DecisionCase> {};

// Replays one course on a fresh screen and then looks at the end state alone. What the screen
// showed between two steps is not checked, so a course has to stop at the moment it is about.
TEST_P(ScreenDecision, ShowsExpectedScreen) {
  const DecisionCase& c = GetParam();
  ScreenFixture f(c.scan);
  f.run(c.steps);
  EXPECT_EQ(f.text(ControlId::statusText), c.status);
  EXPECT_EQ(f.shown(ControlId::upgradeButton), c.button);
  EXPECT_EQ(f.shown(ControlId::upgradeProgress), c.progress);
  if (c.currentDeviceFwVersion) {
    EXPECT_EQ(f.screen.currentDeviceFwVersion(), *c.currentDeviceFwVersion);
  }
  if (c.currentDeviceText) {
    EXPECT_EQ(f.text(ControlId::currentDeviceText), *c.currentDeviceText);
  }
}

// A version differs when its text differs, with no idea of newer: a 1.2.3 file is offered to a
// trackball with 1.2.10, and 1.2.A differs from 1.2.a. A trackball report weighs both targets but
// leaves out a receiver that has not reported. A link that goes down decides from the receiver
// alone, and there an unreported version counts as different from 2.0.0.1. In
// FastTransferOnlyRefreshesDeviceLine the line moves to 1.2.9 while the version decided by stays
// 1.2.3.
INSTANTIATE_TEST_SUITE_P(
    Courses, ScreenDecision,
    ::testing::Values(
        DecisionCase{"BothEqualIsUpToDate",
                     files("1.2.3", "1.0.0.4"),
                     {Connected(0), Dongle("1.0.0.4"), Link(1), Device("1.2.3")},
                     kUpToDate,
                     false,
                     false,
                     "1.2.3",
                     "Current Device FW Version: 1.2.3"},
        DecisionCase{
            "OlderImageIsStillOffered", files("1.2.3", ""), {Connected(1), Device("1.2.10")}, kReady, true, false},
        DecisionCase{"DongleDiffersDeviceEqual",
                     files("1.2.3", "1.0.0.5"),
                     {Connected(0), Dongle("1.0.0.4"), Link(1), Device("1.2.3")},
                     kReady,
                     true,
                     false},
        DecisionCase{"VersionsCompareCaseSensitively", files("1.2.A", ""), {Device("1.2.a")}, kReady, true, false},
        DecisionCase{"LinkDownDecidesFromDongleNotYetReported",
                     files("", "2.0.0.1"),
                     {Connected(0), Link(0)},
                     kReady,
                     true,
                     false},
        DecisionCase{"LinkDownDongleEqual",
                     files("1.2.3", "2.0.0.1"),
                     {Connected(0), Dongle("2.0.0.1"), Link(0)},
                     kUpToDate,
                     false,
                     false},
        DecisionCase{"LinkDownDongleEqualKeepsOfferedButton",
                     files("1.2.4", "2.0.0.1"),
                     {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), Link(0)},
                     kUpToDate,
                     true,
                     false},
        DecisionCase{"LinkDownWithoutDongleImageDecidesNothing",
                     files("1.2.3", ""),
                     {Connected(0), Dongle("2.0.0.1"), Link(0)},
                     "",
                     false,
                     false},
        DecisionCase{"LinkUpDecidesNothing", files("", "2.0.0.1"), {Connected(0), Link(1)}, "", false, false},
        DecisionCase{"LinkDownDuringUpgradeDecidesNothing",
                     files("", "2.0.0.1"),
                     {Connected(0), Link(0), UpgradeNow(), Link(0)},
                     kUpgrading,
                     false,
                     true},
        DecisionCase{"NoFilesSaysSoWhenDeviceReports",
                     files("", ""),
                     {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3")},
                     screentext::kNoFirmwareFile,
                     false,
                     false},
        DecisionCase{"NoFilesAndNoTrackballLeavesStatusEmpty",
                     files("", ""),
                     {Connected(0), Dongle("2.0.0.1"), Link(0)},
                     "",
                     false,
                     false},
        DecisionCase{"UnreportedDongleDoesNotCountForDeviceDecision",
                     files("1.2.3", "2.0.0.1"),
                     {Connected(1), Device("1.2.3")},
                     kUpToDate,
                     false,
                     false},
        DecisionCase{"FinishedAfterVersionsReadBack",
                     files("1.2.4", ""),
                     {Connected(1), Device("1.2.3"), UpgradeNow(), Progress(100), Finished(), Device("1.2.4")},
                     kFinished,
                     false,
                     true},
        DecisionCase{"FinishedAfterReceiverRestarts",
                     files("1.2.4", "2.0.0.2"),
                     {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(), Progress(100),
                      Finished(), Lost(0), Connected(0), Dongle("2.0.0.2"), Link(1), Device("1.2.4")},
                     kFinished,
                     false,
                     true},
        DecisionCase{"FinishedNotYetShownWithoutVersionEvent",
                     files("1.2.4", ""),
                     {Device("1.2.3"), UpgradeNow(), Finished()},
                     kUpgrading,
                     false,
                     true},
        DecisionCase{"NewUpgradeClearsFinished",
                     files("1.2.4", ""),
                     {Device("1.2.3"), UpgradeNow(), Finished(), Device("1.2.4"), UpgradeNow(), Device("1.2.4")},
                     kUpToDate,
                     false,
                     true},
        DecisionCase{"FastTransferOnlyRefreshesDeviceLine",
                     files("1.2.4", ""),
                     {Device("1.2.3"), UpgradeNow(), Device("1.2.9", true)},
                     kUpgrading,
                     false,
                     true,
                     "1.2.3",
                     "Current Device FW Version: 1.2.9"},
        DecisionCase{"OldVersionAtSlowPaceDuringUpgradeOffersNothing",
                     files("1.2.4", ""),
                     {Device("1.2.3"), UpgradeNow(), Device("1.2.3", false)},
                     kUpgrading,
                     false,
                     true,
                     "1.2.3"},
        DecisionCase{"FastPaceWithoutProgressBarDecides",
                     files("1.2.4", ""),
                     {Device("1.2.4", true)},
                     kUpToDate,
                     false,
                     false,
                     "1.2.4"},
        DecisionCase{"ReceiverGoneThenReplugOffersAgain",
                     files("1.2.4", ""),
                     {Connected(1), Device("1.2.3"), UpgradeNow(), Progress(40), Lost(1),
                      Failed(kTargetDevice, UpgradeFailureKind::receiverGone), Connected(1), Device("1.2.3")},
                     kReady,
                     true,
                     false},
        DecisionCase{
            "RemovalAloneDuringTransferOffersNothing",
            files("1.2.4", ""),
            {Connected(1), Device("1.2.3"), UpgradeNow(), Progress(40), Lost(1), Connected(1), Device("1.2.3")},
            kUpgrading,
            false,
            true}),
    [](const ::testing::TestParamInfo<DecisionCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The phase: what front ends decide on instead of the texts, after a course of events.

struct PhaseCase {
  const char* name;
  FirmwareScanResult scan;
  std::vector<Step> steps;
  ScreenPhase phase;
  // Targets and percentage are compared in every case, so the defaults are expectations too: a
  // course that lists neither must end with no target and 0 percent.
  std::set<FirmwareTarget> targets = {};
  int percent = 0;
  OpenError openError = {};           // what the service says when the connection is reported closed
  std::string transportProblem = {};  // shown before the steps
};

// As for the decision cases, a failed case is reported by its name.
std::ostream& operator<<(std::ostream& os, const PhaseCase& c) { return os << c.name; }

class ScreenPhaseCourse : public ::testing::TestWithParam<PhaseCase> {};

TEST_P(ScreenPhaseCourse, ReachesThePhase) {
  const PhaseCase& c = GetParam();
  ScreenFixture f(c.scan);
  // The screen asks the service for the reason when it hears that the connection is closed. The
  // error therefore has to be in place before the steps, which contain that event.
  f.service.openError = c.openError;
  // Shown ahead of the steps, as at start-up, so that a case can also tell whether a later event
  // replaces the problem.
  if (!c.transportProblem.empty()) f.screen.showTransportProblem(c.transportProblem);
  f.run(c.steps);
  const UpgradeScreen::State state = f.screen.state();
  EXPECT_EQ(state.phase, c.phase);
  // phase() and state().phase are two ways to the same answer, and front ends may use either, so
  // both are compared.
  EXPECT_EQ(f.screen.phase(), c.phase);
  EXPECT_EQ(state.targets, c.targets);
  EXPECT_EQ(state.percent, c.percent);
  // A failure is present exactly in the failed phase. Checking this for all courses catches one
  // that lingers after a re-plug as well as one that was not recorded.
  EXPECT_EQ(state.failure.has_value(), c.phase == ScreenPhase::failed);
  // The phase and what the window shows tell the same.
  EXPECT_EQ(f.shown(ControlId::upgradeButton), c.phase == ScreenPhase::upgradeOffered);
  // finishing is the stretch between the finish report and the targets' return, and
  // waitingForTargets must say the same in all courses.
  EXPECT_EQ(f.screen.waitingForTargets(), c.phase == ScreenPhase::finishing);
}

INSTANTIATE_TEST_SUITE_P(
    Courses, ScreenPhaseCourse,
    ::testing::Values(
        PhaseCase{"NothingReportedYet",
                  files("1.2.4", "2.0.0.2"),
                  {Connected(0), Dongle("2.0.0.1"), Link(1)},
                  ScreenPhase::waitingForVersions},
        PhaseCase{"BothEqual",
                  files("1.2.3", "1.0.0.4"),
                  {Connected(0), Dongle("1.0.0.4"), Link(1), Device("1.2.3")},
                  ScreenPhase::upToDate},
        PhaseCase{"BothDiffer",
                  files("1.2.4", "1.0.0.5"),
                  {Connected(0), Dongle("1.0.0.4"), Link(1), Device("1.2.3")},
                  ScreenPhase::upgradeOffered,
                  {kTargetDevice, kTargetDongle}},
        PhaseCase{"OnlyTheDongleDiffers",
                  files("1.2.3", "1.0.0.5"),
                  {Connected(0), Dongle("1.0.0.4"), Link(1), Device("1.2.3")},
                  ScreenPhase::upgradeOffered,
                  {kTargetDongle}},
        PhaseCase{"LinkDownOffersTheDongle",
                  files("1.2.4", "2.0.0.2"),
                  {Connected(0), Dongle("2.0.0.1"), Link(0)},
                  ScreenPhase::upgradeOffered,
                  {kTargetDongle}},
        PhaseCase{"OfferGoneWithTheReceiver",
                  files("1.2.4", ""),
                  {Connected(1), Device("1.2.3"), Lost(1)},
                  ScreenPhase::waitingForVersions},
        PhaseCase{"UpToDateGoneWithTheReceiver",
                  files("1.2.4", ""),
                  {Connected(1), Device("1.2.4"), Lost(1)},
                  ScreenPhase::waitingForVersions},
        PhaseCase{"Upgrading",
                  files("1.2.4", "2.0.0.2"),
                  {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(), Progress(37)},
                  ScreenPhase::upgrading,
                  {kTargetDevice, kTargetDongle},
                  37},
        PhaseCase{"RemovalDuringTheTransferKeepsUpgrading",
                  files("1.2.4", ""),
                  {Connected(1), Device("1.2.3"), UpgradeNow(), Progress(40), Lost(1)},
                  ScreenPhase::upgrading,
                  {kTargetDevice},
                  40},
        PhaseCase{"FinishCommandsOut",
                  files("1.2.4", "2.0.0.2"),
                  {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(), Progress(100), Finished(),
                   Lost(0)},
                  ScreenPhase::finishing,
                  {kTargetDevice, kTargetDongle},
                  100},
        PhaseCase{"OneTargetBackStillFinishing",
                  files("1.2.4", "2.0.0.2"),
                  {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(), Progress(100), Finished(),
                   Device("1.2.4")},
                  ScreenPhase::finishing,
                  {kTargetDevice, kTargetDongle},
                  100},
        PhaseCase{"Finished",
                  files("1.2.4", "2.0.0.2"),
                  {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(), Progress(100), Finished(),
                   Lost(0), Connected(0), Dongle("2.0.0.2"), Link(1), Device("1.2.4")},
                  ScreenPhase::finished,
                  {kTargetDevice, kTargetDongle},
                  100},
        PhaseCase{"FailedKeepsWhereTheBarStood",
                  files("1.2.4", ""),
                  {Connected(1), Device("1.2.3"), UpgradeNow(), Progress(45),
                   Failed(kTargetDevice, UpgradeFailureKind::refused), Device("1.2.3")},
                  ScreenPhase::failed,
                  {},
                  45},
        PhaseCase{"RePlugAfterAFailureOffersAgain",
                  files("1.2.4", ""),
                  {Connected(1), Device("1.2.3"), UpgradeNow(), Progress(45),
                   Failed(kTargetDevice, UpgradeFailureKind::refused), Lost(1), Connected(1), Device("1.2.3")},
                  ScreenPhase::upgradeOffered,
                  {kTargetDevice}},
        PhaseCase{"NoFirmwareFile",
                  files("", ""),
                  {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3")},
                  ScreenPhase::noFirmware},
        PhaseCase{"NoPermission",
                  files("1.2.4", ""),
                  {Lost(0)},
                  ScreenPhase::noPermission,
                  {},
                  0,
                  {OpenFailure::accessDenied, 13}},
        PhaseCase{"Busy", files("1.2.4", ""), {Lost(0)}, ScreenPhase::busy, {}, 0, {OpenFailure::busy, 16}},
        PhaseCase{"TransportProblem",
                  files("1.2.4", ""),
                  {},
                  ScreenPhase::transportProblem,
                  {},
                  0,
                  {},
                  "no emulated receiver listens"},
        PhaseCase{"TransportProblemUntilAReceiverDecides",
                  files("1.2.4", ""),
                  {Connected(1), Device("1.2.4")},
                  ScreenPhase::upToDate,
                  {},
                  0,
                  {},
                  "no emulated receiver listens"}),
    [](const ::testing::TestParamInfo<PhaseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Upgrade Now: which images the manager gets, and what the screen shows.

struct ImagesCase {
  const char* name;
  FirmwareScanResult scan;
  std::string currentDongle;  // empty: never reported
  std::string currentDevice;
  // The expected map from target to file path. An empty map is a real expectation: Upgrade Now is
  // pressed, but no target qualifies.
  std::map<FirmwareTarget, std::string> images;
};

// Names the case in GoogleTest's report.
std::ostream& operator<<(std::ostream& os, const ImagesCase& c) { return os << c.name; }

class UpgradeNowImages : public ::testing::TestWithParam<ImagesCase> {};

TEST_P(UpgradeNowImages, ChoosesTargetsWhoseVersionsDiffer) {
  const ImagesCase& c = GetParam();
  ScreenFixture f(c.scan);
  // An empty version means that the target did not report at all. Sending an empty report instead
  // would test something else, so the event is left out.
  if (!c.currentDongle.empty()) f.screen.onDongleVersionChanged(c.currentDongle);
  if (!c.currentDevice.empty()) f.screen.onDeviceVersionChanged(c.currentDevice, false);
  // Leaves a finish report and a bar position of 57 behind from before. Upgrade Now must drop the
  // finished mark and put the bar at 0, whatever stood there, and the checks below would show
  // either one if it stayed.
  f.screen.onUpgradeFinished();
  f.view.progressPosition = 57;

  f.screen.onUpgradeNow();

  // FakeService starts with an entry under 99, so this comparison also fails when the images are
  // not handed over. That matters most for the cases that expect an empty map: just a call with no
  // files gets rid of the entry.
  EXPECT_EQ(f.service.images, c.images);
  // The images are in place before the upgrade starts, and the upgrade starts once.
  EXPECT_EQ(f.service.calls, (std::vector<std::string>{"setUpgradeImages", "startUpgrade"}));
  EXPECT_FALSE(f.screen.upgradeFinished());
  EXPECT_EQ(f.text(ControlId::statusText), kUpgrading);
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
  EXPECT_TRUE(f.shown(ControlId::upgradeProgress));
  // FakeView starts its range at -1, so 0 and 100 can come from nothing but a range call made by
  // the screen.
  EXPECT_EQ(f.view.progressLow, 0);
  EXPECT_EQ(f.view.progressHigh, 100);
  EXPECT_EQ(f.view.progressPosition, 0);
}

FirmwareScanResult versionWithoutPath() {
  FirmwareScanResult r = files("", "2.0.0.1");
  r.newDeviceFwVersion = "1.2.4";  // a version without a path cannot be installed
  return r;
}

// A target's file is handed over when three things hold: the target has reported a version, the
// file's version differs from it, and the file has a path. NoVersionReported shows the first: both
// files are there and the reported versions are empty, which would count as different, yet nothing
// is chosen. Key 1 is the trackball and key 2 the receiver, as the paths beside them show.
INSTANTIATE_TEST_SUITE_P(
    Targets, UpgradeNowImages,
    ::testing::Values(
        ImagesCase{"OnlyDongleDiffers", files("1.2.3", "2.0.0.2"), "2.0.0.1", "1.2.3", {{2, "/opt/fw/dongle.bin"}}},
        ImagesCase{"OnlyDeviceDiffers", files("1.2.4", "2.0.0.1"), "2.0.0.1", "1.2.3", {{1, "/opt/fw/device.bin"}}},
        ImagesCase{"BothDiffer",
                   files("1.2.4", "2.0.0.2"),
                   "2.0.0.1",
                   "1.2.3",
                   {{1, "/opt/fw/device.bin"}, {2, "/opt/fw/dongle.bin"}}},
        ImagesCase{"NothingDiffers", files("1.2.3", "2.0.0.1"), "2.0.0.1", "1.2.3", {}},
        ImagesCase{"NoVersionReported", files("1.2.4", "2.0.0.2"), "", "", {}},
        ImagesCase{"NoFiles", files("", ""), "2.0.0.1", "1.2.3", {}},
        ImagesCase{"VersionWithoutPath", versionWithoutPath(), "2.0.0.1", "1.2.3", {}}),
    [](const ::testing::TestParamInfo<ImagesCase>& info) { return std::string(info.param.name); });

TEST(ScreenState, KeepsWhyTheReceiverCouldNotBeOpenedAndSaysWhatToDo) {
  ScreenFixture f(files("1.2.4", "1.0.1.3"));
  f.service.openError = {OpenFailure::accessDenied, 13};
  // Reported closed without ever having been open, which is how a receiver that cannot be opened
  // reaches the screen. The reason does not come with the event; the screen fetches it from the
  // service.
  f.screen.onConnectionChanged(false, 0);
  EXPECT_EQ(f.screen.openError(), (OpenError{OpenFailure::accessDenied, 13}));
  EXPECT_EQ(f.text(ControlId::statusText), screentext::kNoPermission);
  // A reference into the view's map, not a copy. The next tooltip is written into the same string,
  // so everything that reads tip has to come before the receiver is opened again.
  const std::string& tip = f.view.toolTips.at(ControlId::statusText);
#ifdef _WIN32
  // The advice depends on the platform: Windows has a fixed text, while elsewhere the tooltip
  // names a udev rule, its folder and the command that applies it.
  EXPECT_NE(tip.find(screentext::kAccessAdvice), std::string::npos) << tip;
#else
  // The rule's folder is where this build installs it, and the rule covers the local seat only.
  EXPECT_NE(tip.find(std::string("70-orbitrack-receiver.rules into ") + settings::kUdevRulesDir + "/ "),
            std::string::npos)
      << tip;
  // Copying the rule does nothing for a receiver that is already plugged in until udev handles it
  // again, so the tooltip has to name this step as well.
  EXPECT_NE(tip.find("udevadm trigger"), std::string::npos) << tip;
  EXPECT_NE(tip.find("the local seat's active session), not to SSH"), std::string::npos) << tip;
#endif
  // The service must have forgotten the error before the connection opens, as the screen may ask
  // again at that point.
  f.service.openError = {};
  f.screen.onConnectionChanged(true, 0);
  EXPECT_FALSE(f.screen.openError().failed());
  f.run({Dongle("1.0.1.3"), Device("1.2.4")});
  EXPECT_EQ(f.text(ControlId::statusText), kUpToDate);
  // The entry has to exist and be empty. at() throws for a tooltip that was not set, so this also
  // shows that the screen writes the empty text instead of leaving the old advice beside an
  // up-to-date status.
  EXPECT_EQ(f.view.toolTips.at(ControlId::statusText), "");
  // A plain removal after a good open carries no open failure.
  f.screen.onConnectionChanged(false, 0);
  EXPECT_FALSE(f.screen.openError().failed());
}

// A transport that can never find a receiver is shown at once, the cause in the tooltip; a
// receiver found after all (the emulator started later) decides the screen as usual.
TEST(ScreenState, ShowsATransportThatCannotFindAReceiverUntilOneIsFound) {
  // The files hold the versions that are reported further down, so the screen's first decision
  // after the problem is a plain "up to date".
  ScreenFixture f(files("1.2.4", "1.0.1.3"));
  const std::string detail = "ORBITRACK_EMULATOR names /x, where no emulated receiver listens: no such file.";
  f.screen.showTransportProblem(detail);
  EXPECT_EQ(f.text(ControlId::statusText), screentext::kNoEmulator);
  EXPECT_EQ(f.view.toolTips.at(ControlId::statusText), detail);
  // The same sentence is kept for front ends without tooltips. It comes back unchanged here, since
  // it holds no control characters.
  EXPECT_EQ(f.screen.statusDetail(), detail);
  // Opening the receiver is followed by the versions before anything is checked, because it is the
  // trackball's report that makes the screen decide and replaces the status text.
  f.screen.onConnectionChanged(true, 0);
  f.run({Dongle("1.0.1.3"), Device("1.2.4")});
  EXPECT_EQ(f.text(ControlId::statusText), kUpToDate);
  EXPECT_EQ(f.view.toolTips.at(ControlId::statusText), "");
}

// Another program holds the receiver: a short status line, and who holds it in the tooltip and
// statusDetail(), with what the system did not tell left out. Freed, the versions decide again.
TEST(ScreenState, BusyReceiverSaysWhoHoldsIt) {
  struct Case {
    // An empty program and a pid of 0 both mean that the system did not tell.
    const char* program;
    std::int64_t pid;
    const char* sentence;
  };
  // The four combinations of known and unknown. With neither, the sentence falls back to "another
  // program", and with one of them the other is dropped together with its comma, so no "process 0"
  // can show up.
  const Case cases[] = {
      {"orbitrack-upgrade", 1234, "The receiver is in use by orbitrack-upgrade, process 1234."},
      {"", 77, "The receiver is in use by process 77."},
      {"orbitrack-fwupdate", 0, "The receiver is in use by orbitrack-fwupdate."},
      {"", 0, "The receiver is in use by another program."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sentence);
    // A new screen for each case, so that no holder named in an earlier round can linger in the
    // tooltip.
    ScreenFixture f(files("1.2.4", "1.0.1.3"));
    f.service.openError = {OpenFailure::busy, 11};
    f.service.openError.holderProgram = c.program;
    f.service.openError.holderPid = c.pid;
    EXPECT_EQ(receiverInUseText(f.service.openError), c.sentence);
    f.screen.onConnectionChanged(false, 0);
    EXPECT_EQ(f.screen.openError(), f.service.openError);
    // The same short line for all four cases. The name of the holder, whose length is not known,
    // goes to the tooltip alone.
    EXPECT_EQ(f.text(ControlId::statusText), "The receiver is in use by another program.");
    // rfind with position 0 matches at the start or not at all, so this asks whether the tooltip
    // begins with the sentence. What follows it is left open.
    EXPECT_EQ(f.view.toolTips.at(ControlId::statusText).rfind(c.sentence, 0), 0u)
        << f.view.toolTips.at(ControlId::statusText);
    EXPECT_EQ(f.screen.statusDetail(), f.view.toolTips.at(ControlId::statusText));
    EXPECT_FALSE(f.view.isControlVisible(ControlId::upgradeButton));

    f.service.openError = {};
    f.screen.onConnectionChanged(true, 0);
    f.run({Dongle("1.0.1.3"), Device("1.2.3")});
    EXPECT_EQ(f.text(ControlId::statusText), kReady);
  }
}

TEST(ScreenState, WithoutAnyFirmwareFileItSaysSoInsteadOfUpToDate) {
  ScreenFixture f(files("", ""));
  // The fixture's constructor gave no folders, so the scan is shown again with them. The second
  // call has to replace what the first one noted, or the tooltip could not name where the tool
  // looked.
  f.screen.showFirmwareFiles(files("", ""), {"/opt/tool/", "/usr/share/orbitrack/firmware/"});
  f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3")});
  EXPECT_EQ(f.text(ControlId::statusText), screentext::kNoFirmwareFile);
  // The tooltip names where the files were looked for and what to do.
  const std::string& tip = f.view.toolTips.at(ControlId::statusText);
  // The folders are joined by a comma and a blank and closed by a full stop, in the order in which
  // they were given.
  EXPECT_NE(tip.find("was found in /opt/tool/, /usr/share/orbitrack/firmware/."), std::string::npos) << tip;
  EXPECT_NE(tip.find("--firmware-dir"), std::string::npos) << tip;
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
}

// A failure of any kind: its own line with the tooltip, the bar where it stopped, no offer while
// the receiver stays plugged in, and Upgrade Now back once the re-plugged receiver reported.
struct FailureCase {
  // The order of the fields matters, since the cases below fill them by position and leave the
  // trailing ones at their defaults. The test in turn passes the same values to UpgradeFailure by
  // position.
  const char* name;
  FirmwareTarget target;
  UpgradeFailureKind kind;
  const char* status;
  // A part of the tooltip, looked up with find. A case can therefore name the words it is about
  // and leave out the advice that follows them.
  std::string detailWords;
  std::string file{};  // imageUnusable: the file and its check's reason, as the manager reports them
  std::string reason{};
  std::int32_t block = -1;  // refused, noAnswer: where the transfer stopped
  std::int32_t blockCount = 0;
  int systemCode = 0;  // the failed read or write behind it
  bool writeFailed = false;
};

class ScreenFailure : public ::testing::TestWithParam<FailureCase> {};

// Goes through the life of a failure in three stages: reported during a transfer at 45 percent,
// then held while the receiver stays plugged in, then cleared by a removal and a new connection.
// All causes share the course, so a new kind of failure needs a row in the table and no new test.
TEST_P(ScreenFailure, ShowsTheCauseKeepsTheBarAndOffersAgainOnlyAfterARePlug) {
  const FailureCase& c = GetParam();
  ScreenFixture f(files("1.2.4.7", "1.0.1.3"));
  // Both targets report old versions, so both are to be upgraded, and a failure of either one is
  // plausible in the cases below.
  f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5"), UpgradeNow(), Progress(45)});
  EXPECT_TRUE(f.screen.upgradeUnderWay());
  // The percentage in the report is 0 on purpose of the course: the screen stands at 45, and 45 is
  // what the stored cause must hold further down. The screen puts its own position in place of the
  // reported one.
  f.screen.onUpgradeFailed({c.kind, c.target, 0, c.file, c.reason, c.block, c.blockCount, c.systemCode, c.writeFailed});
  f.screen.onUpgradeFailed({UpgradeFailureKind::noAnswer, kTargetDongle});  // a second one changes nothing

  EXPECT_EQ(f.text(ControlId::statusText), c.status);
  const std::string& tip = f.view.toolTips.at(ControlId::statusText);
  EXPECT_NE(tip.find(c.detailWords), std::string::npos) << tip;
  // Tooltip and statusDetail must be the same words, as a front end may show either.
  EXPECT_EQ(f.screen.statusDetail(), tip);
  ASSERT_TRUE(f.screen.upgradeFailure());
  EXPECT_EQ(f.screen.upgradeFailure()->cause.target, c.target);
  EXPECT_EQ(f.screen.upgradeFailure()->cause.kind, c.kind);
  EXPECT_EQ(f.screen.upgradeFailure()->cause.percent, 45);
  // The same explanation with another front end's position where the transfer stopped.
  EXPECT_EQ(f.screen.failureDetail("45 %"), tip);
  const std::string elsewhere = f.screen.failureDetail("1.0/2.0 KiB");
  // With no known block, the bracket holds the position alone and closes right after it. The full
  // stop in the expected words makes sure that no "block -1" follows.
  if (c.kind == UpgradeFailureKind::refused && c.block < 0) {
    EXPECT_NE(elsewhere.find("block it had received (at 1.0/2.0 KiB)."), std::string::npos) << elsewhere;
  }
  // For block 12 of 96 the words are "(at 1.0/2.0 KiB, block 12 of 96". The closing bracket is
  // left out of the search because a system error may stand between the count and the bracket.
  if (c.block >= 0) {
    // The block stays beside whatever position the front end names.
    EXPECT_NE(
        elsewhere.find("(at 1.0/2.0 KiB, block " + std::to_string(c.block) + " of " + std::to_string(c.blockCount)),
        std::string::npos)
        << elsewhere;
  }
  // The failure ends the transfer, yet the bar stays in view at 45 to show how far it came.
  // Visible progress is thus no sign that an upgrade is running; upgradeUnderWay is.
  EXPECT_FALSE(f.screen.upgradeUnderWay());
  EXPECT_TRUE(f.shown(ControlId::upgradeProgress));
  EXPECT_EQ(f.view.progressPosition, 45);
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));

  // Still plugged in: the versions come again, but the failure stands.
  f.run({Device("1.2.3.5"), Link(0)});
  EXPECT_EQ(f.text(ControlId::statusText), c.status);
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));

  // The removal followed by a new connection is what lifts the failure. The bar goes with it, and
  // the versions that come afterwards lead to an ordinary offer.
  f.run({Lost(0), Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5")});
  EXPECT_EQ(f.text(ControlId::statusText), kReady);
  EXPECT_TRUE(f.shown(ControlId::upgradeButton));
  EXPECT_FALSE(f.shown(ControlId::upgradeProgress));
  EXPECT_FALSE(f.screen.upgradeFailure());
}

INSTANTIATE_TEST_SUITE_P(
    Causes, ScreenFailure,
    ::testing::Values(
        FailureCase{"RefusedBlock", kTargetDevice, UpgradeFailureKind::refused, screentext::kFailedRefused,
                    "trackball (device) refused a firmware block it had received (at 45 %)"},
        FailureCase{"NoAnswer", kTargetDongle, UpgradeFailureKind::noAnswer, screentext::kFailedNoAnswer,
                    "receiver (dongle) stopped answering"},
        FailureCase{"RefusedBlock12Of96", kTargetDevice, UpgradeFailureKind::refused, screentext::kFailedRefused,
                    "trackball (device) refused a firmware block it had received (at 45 %, block 12 of 96). Re-plug",
                    "", "", 12, 96},
        FailureCase{"NoAnswerWhileReadsFail", kTargetDongle, UpgradeFailureKind::noAnswer, screentext::kFailedNoAnswer,
                    "receiver (dongle) stopped answering during its firmware transfer (at 45 %, block 3 of 10, " +
                        os::describeSystemError(EIO) + ").",
                    "", "", 3, 10, EIO},
        FailureCase{"NoAnswerWhileWritesFail", kTargetDevice, UpgradeFailureKind::noAnswer, screentext::kFailedNoAnswer,
                    "trackball (device) stopped answering during its firmware transfer: the receiver takes no "
                    "reports (at 45 %, block 7 of 10, " +
                        os::describeSystemError(ETIMEDOUT) + ").",
                    "", "", 7, 10, ETIMEDOUT, true},
        FailureCase{"NotBack", kTargetDongle, UpgradeFailureKind::notBack, screentext::kFailedNotBack,
                    "did not report its new version 1.0.1.3 within 30 s"},
        FailureCase{"FileChangedSinceTheScan", kTargetDevice, UpgradeFailureKind::imageUnusable,
                    screentext::kFailedFile,
                    "/opt/fw/device.bin: its body holds 100 of the 4000 bytes its header names. Nothing was sent",
                    "/opt/fw/device.bin", "its body holds 100 of the 4000 bytes its header names"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// The order of events is the point. In the other failures the removal follows the report; here it
// comes first, so the next connection must already count as the re-plug. If the screen waited for
// another removal after the report, the user would have to plug the receiver in twice.
TEST(ScreenState, ReceiverGoneDuringTheTransferCountsItsReturnAsTheRePlug) {
  ScreenFixture f(files("1.2.4.7", "1.0.1.3"));
  f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5"), UpgradeNow(), Progress(20), Lost(0)});
  // The manager tells of the failure after the removal.
  UpgradeFailure gone{UpgradeFailureKind::receiverGone, kTargetDevice};
  gone.systemCode = ENODEV;  // the write that met the removal
  f.screen.onUpgradeFailed(gone);
  EXPECT_EQ(f.text(ControlId::statusText), screentext::kFailedGone);
  // Compared whole, unlike the details of the other failures: the position 20 comes from the last
  // progress step, and the error from the code in the report. No block is named because the report
  // leaves it unset.
  EXPECT_EQ(f.screen.statusDetail(),
            "The receiver went away during the trackball (device)'s firmware upgrade (at 20 %, " +
                os::describeSystemError(ENODEV) +
                "). Re-plug the receiver, wait until its versions show, then start the "
                "upgrade again.");
  // The bar stays through both the removal and the report, and it is the return of the receiver
  // that leads back to an offer.
  EXPECT_TRUE(f.shown(ControlId::upgradeProgress));
  f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5")});
  EXPECT_EQ(f.text(ControlId::statusText), kReady);
  EXPECT_TRUE(f.shown(ControlId::upgradeButton));
}

TEST(ScreenState, AnUnusableFileStopsTheUpgradeBeforeAnythingIsSent) {
  FirmwareScanResult scan = files("1.2.4.7", "1.0.1.3");
  // Just the receiver's file has a problem. The trackball's file could be installed, but the
  // upgrade as a whole is held back, so that the pair is not left half upgraded.
  scan.dongleFwProblem = "its header declares an empty firmware body";
  ScreenFixture f(scan);
  f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5"), UpgradeNow()});
  // The failure comes from the screen itself, out of what the scan found, and the service is not
  // started.
  EXPECT_EQ(f.service.starts(), 0);
  EXPECT_EQ(f.text(ControlId::statusText), screentext::kFailedFile);
  EXPECT_EQ(f.screen.statusDetail(),
            "/opt/fw/dongle.bin: its header declares an empty firmware body. Nothing was sent to the trackball or "
            "the receiver. Replace the file and start the tool again.");
  ASSERT_TRUE(f.screen.upgradeFailure());
  EXPECT_EQ(f.screen.upgradeFailure()->cause.target, kTargetDongle);
  // The bar belongs to a transfer, and none began, so this failure shows its text without one.
  EXPECT_FALSE(f.shown(ControlId::upgradeProgress));
  EXPECT_FALSE(f.screen.upgradeUnderWay());
}

// Both images: the trackball comes back before the receiver restarts. Until both report their
// files' versions nothing is offered, and the full bar stays beside the finished text.
TEST(ScreenState, NoOfferWhileTheUpgradeEnds) {
  ScreenFixture f(files("1.2.4.7", "1.0.1.3"));
  f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5"), UpgradeNow(), Progress(100), Finished()});
  EXPECT_FALSE(f.screen.upgradeUnderWay()) << "the finish commands are out";
  f.run({Device("1.2.4.7")});  // the receiver has not restarted yet
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
  EXPECT_EQ(f.text(ControlId::statusText), kUpgrading);
  // First the link, then the receiver itself goes away, as in a restart. A link that goes down
  // normally decides from the receiver's version, and a removal normally drops the state; neither
  // may happen here.
  f.run({Link(0), Lost(0)});
  EXPECT_TRUE(f.shown(ControlId::upgradeProgress));
  EXPECT_EQ(f.text(ControlId::statusText), kUpgrading);
  // The receiver's report alone is not enough for the finished text; the trackball reports once
  // more through the restarted receiver, and then both match their files.
  f.run({Connected(0), Dongle("1.0.1.3"), Device("1.2.4.7")});
  EXPECT_EQ(f.text(ControlId::statusText), kFinished);
  EXPECT_TRUE(f.shown(ControlId::upgradeProgress));
  EXPECT_EQ(f.view.progressPosition, 100);
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
}

// While the targets restart the status line keeps its text and its explanation says what the
// screen waits for: the receiver when its image was sent (its restart brings the trackball back
// too), else the trackball. The explanation goes once they are back.
TEST(ScreenState, SaysWhatItWaitsForWhileTheTargetsRestart) {
  struct Case {
    const char* name;
    FirmwareScanResult scan;
    // The events that bring the awaited targets back. They differ by what was sent: an upgraded
    // receiver drops off and reconnects, while an upgraded trackball just loses its link for a
    // while and the connection stays open.
    std::vector<Step> back;
    std::string waiting;
  };
  const Case cases[] = {
      {"both",
       files("1.2.4.7", "1.0.1.3"),
       {Lost(0), Connected(0), Dongle("1.0.1.3"), Device("1.2.4.7")},
       "Waiting for the receiver to restart (up to 30 s)..."},
      {"receiver only",
       files("", "1.0.1.3"),
       {Lost(0), Connected(0), Dongle("1.0.1.3"), Device("1.2.3.5")},
       "Waiting for the receiver to restart (up to 30 s)..."},
      {"trackball only",
       files("1.2.4.7", ""),
       {Link(0), Link(1), Device("1.2.4.7")},
       "Waiting for the trackball to restart (up to 30 s)..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f(c.scan);
    // A full bar is not yet the end. Until the finish report arrives the screen is not waiting for
    // a restart, so there is no explanation to show.
    f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5"), UpgradeNow(), Progress(100)});
    EXPECT_FALSE(f.screen.waitingForTargets());
    EXPECT_EQ(f.screen.statusDetail(), "");
    f.run({Finished()});
    EXPECT_TRUE(f.screen.waitingForTargets());
    // The status line keeps saying that the upgrade runs; what changed is told by the explanation
    // alone.
    EXPECT_EQ(f.text(ControlId::statusText), kUpgrading);
    EXPECT_EQ(f.screen.statusDetail(), c.waiting);
    EXPECT_EQ(f.view.toolTips.at(ControlId::statusText), c.waiting);
    f.run(c.back);
    EXPECT_FALSE(f.screen.waitingForTargets());
    EXPECT_EQ(f.text(ControlId::statusText), kFinished);
    // An explanation left over would tell the user to wait beside a text that says it is done.
    EXPECT_EQ(f.screen.statusDetail(), "");
  }
}

// A target that did not come back with its file's version: the last version it reported after
// its transfer, or that it reported none. The trackball may come back before the receiver's finish
// command is out. Versions from before the transfer's end (the trackball's during the transfer,
// the receiver's) are not its return.
TEST(ScreenState, NotBackSaysWhatTheTargetReportedInstead) {
  struct Case {
    const char* name;
    FirmwareTarget target;
    std::vector<Step> afterTransfer;
    // The last version the target reported after its transfer, empty if there was none. It selects
    // between the two sentences: "came back with" and "did not report".
    std::string versionRead;
    std::string detail;
  };
  // The advice common to the failures, kept apart so that the cases can append it to their
  // sentence. Cases that are about the version alone leave it out, since the detail is looked up
  // as a part.
  const std::string advice = " Re-plug the receiver; if its versions still differ, start the upgrade again.";
  const Case cases[] = {
      {"receiver back with another version",
       kTargetDongle,
       {Finished(), Lost(0), Connected(0), Dongle("1.0.1.1"), Device("1.2.4.7")},
       "1.0.1.1",
       "The receiver (dongle) came back with 1.0.1.1; the file holds 1.0.1.3." + advice +
           " If the receiver comes back with 1.0.1.1 again, the file's image is not the version its header names: "
           "get the firmware file again."},
      {"trackball back with three numbers",
       kTargetDevice,
       {Finished(), Lost(0), Connected(0), Dongle("1.0.1.3"), Device("1.2.4")},
       "1.2.4",
       "The trackball (device) came back with 1.2.4; the file holds 1.2.4.7." + advice +
           " If the trackball comes back with 1.2.4 again, the file's image is not the version its header names: "
           "get the firmware file again."},
      {"trackball back before the receiver's finish, not reported again",
       kTargetDevice,
       {Link(0), Link(1), Device("1.2.4.5"), Finished(), Lost(0), Connected(0), Dongle("1.0.1.3"), Link(0)},
       "1.2.4.5",
       "The trackball (device) came back with 1.2.4.5; the file holds 1.2.4.7."},
      {"the last report counts",
       kTargetDongle,
       {Finished(), Lost(0), Connected(0), Dongle("1.0.1.1"), Lost(0), Connected(0), Dongle("1.0.1.2")},
       "1.0.1.2",
       "came back with 1.0.1.2; the file holds 1.0.1.3."},
      {"receiver never back",
       kTargetDongle,
       {Finished(), Lost(0)},
       "",
       "The receiver (dongle) did not report its new version 1.0.1.3 within 30 s of the end of its upgrade." + advice},
      {"trackball never back",
       kTargetDevice,
       {Finished(), Link(0)},
       "",
       "The trackball (device) did not report its new version 1.2.4.7 within 30 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f(files("1.2.4.7", "1.0.1.3"));
    f.run({Connected(0), Dongle("1.0.0.2"), Device("1.2.3.5"), UpgradeNow(), Device("1.2.3.5", true), Dongle("1.0.0.2"),
           Progress(60), Device("1.2.3.5", true), Progress(100)});
    f.run(c.afterTransfer);
    // Sent by the test because the screen does not measure the 30 seconds here; the report that
    // the time is up comes from outside. It carries no version, so the one in the text is what the
    // screen remembered.
    f.screen.onUpgradeFailed({UpgradeFailureKind::notBack, c.target});
    EXPECT_EQ(f.text(ControlId::statusText), screentext::kFailedNotBack);
    ASSERT_TRUE(f.screen.upgradeFailure());
    EXPECT_EQ(f.screen.upgradeFailure()->versionRead, c.versionRead);
    // The full bar once more shows that the screen adds its own position to the report.
    EXPECT_EQ(f.screen.upgradeFailure()->cause.percent, 100);
    EXPECT_NE(f.screen.statusDetail().find(c.detail), std::string::npos) << f.screen.statusDetail();
    EXPECT_EQ(f.view.toolTips.at(ControlId::statusText), f.screen.statusDetail());
  }
}

// The receiver restarts after its own transfer: a trackball that was not upgraded keeps its
// version (and its line) through the restart, and the upgrade ends with it known. An upgraded
// trackball, a removal during the transfer and a receiver gone before its finish command forget it.
TEST(ScreenVersions, ATrackballNotUpgradedKeepsItsVersionThroughTheReceiversRestart) {
  struct Case {
    const char* name;
    FirmwareScanResult scan;
    std::vector<Step> after;  // after Upgrade Now
    // Compared with the screen's stored version and, behind its prefix, with the line in the
    // window, so the two cannot drift apart. An empty value expects the bare prefix.
    std::string device;       // the trackball's version afterwards; empty: not known
    ScreenPhase phase;
  };
  const std::vector<Step> transferred = {Progress(100), Finished()};
  // Puts the end of the transfer in front of a case's own steps: then({Lost(0)}) gives
  // Progress(100), Finished(), Lost(0). The steps are taken by value, so they can be extended and
  // handed back. Cases that are about a transfer which did not end that way spell out their steps
  // instead.
  auto then = [&transferred](std::vector<Step> steps) {
    steps.insert(steps.begin(), transferred.begin(), transferred.end());
    return steps;
  };
  const Case cases[] = {
      {"receiver only, restarting", files("1.2.3.5", "1.0.1.3"), then({Lost(0)}), "1.2.3.5", ScreenPhase::finishing},
      {"receiver only, back", files("1.2.3.5", "1.0.1.3"), then({Lost(0), Connected(0), Dongle("1.0.1.3")}), "1.2.3.5",
       ScreenPhase::finished},
      {"receiver only, trackball read again", files("1.2.3.5", "1.0.1.3"),
       then({Lost(0), Connected(0), Dongle("1.0.1.3"), Link(1), Device("1.2.3.5")}), "1.2.3.5", ScreenPhase::finished},
      {"receiver only, no trackball file", files("", "1.0.1.3"), then({Lost(0), Connected(0), Dongle("1.0.1.3")}),
       "1.2.3.5", ScreenPhase::finished},
      // The finish commands' order does not matter: the transfer's end is what counts.
      {"receiver only, restart seen before the finish",
       files("1.2.3.5", "1.0.1.3"),
       {Progress(100), Lost(0), Finished(), Connected(0), Dongle("1.0.1.3")},
       "1.2.3.5",
       ScreenPhase::finished},
      {"both, restarting", files("1.2.4.7", "1.0.1.3"), then({Lost(0)}), "", ScreenPhase::finishing},
      {"receiver only, removed during the transfer",
       files("1.2.3.5", "1.0.1.3"),
       {Progress(40), Lost(0)},
       "",
       ScreenPhase::upgrading},
      {"receiver only, gone before its finish command",
       files("1.2.3.5", "1.0.1.3"),
       {Progress(100), Lost(0), Failed(kTargetDongle, UpgradeFailureKind::receiverGone)},
       "",
       ScreenPhase::failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScreenFixture f(c.scan);
    f.run({Connected(0), Dongle("1.0.0.2"), Link(1), Device("1.2.3.5"), UpgradeNow()});
    f.run(c.after);
    // The phase is checked too, because a version that is kept also has to let the upgrade end:
    // "receiver only, back" reaches finished without another report from the trackball.
    EXPECT_EQ(f.screen.phase(), c.phase);
    EXPECT_EQ(f.screen.currentDeviceFwVersion(), c.device);
    EXPECT_EQ(f.text(ControlId::currentDeviceText), screentext::kCurrentDevicePrefix + c.device);
  }
}

// ---------------------------------------------------------------------------------------------
// Text from outside (file and folder names, the holder's program name, the transport's words with
// ORBITRACK_EMULATOR's value) reaches the window's texts and tooltips and the support log with
// its control characters written out; what the screen keeps stays as it came.

TEST(ScreenShownText, OutsideNamesAreWrittenOutInTextsTooltipsAndTheLog) {
  // Every name is tried in four places, each with a screen of its own, and the log is shared by
  // the four. raw is the name as it comes from outside, and shown is the form expected on the
  // screen and in the log.
  for (const testing::HostileName& name : testing::hostileNames()) {
    SCOPED_TRACE(name.what);
    // Made before the first fixture of the round, whose constructor writes the lines about the
    // files. A log per name keeps one round's lines out of the next one's search.
    testing::CapturedLog log;
    // Pointers to the views of the fixtures below. The fixtures live to the end of this round, so
    // the pointers hold until the loop at its end has gone through them.
    std::vector<const FakeView*> views;
    const std::string shownFolder = "/opt/" + name.shown + "/";

    // A device file that cannot be installed beside one that is not used.
    FirmwareScanResult scan = files("1.2.4.7", "");
    scan.deviceFwImagePath = "/opt/" + name.raw + "/device.bin";
    // A problem noted by the scan makes Upgrade Now fail at once and puts the path into the
    // failure text, which is the quickest way to get it on the screen.
    scan.deviceFwProblem = "its header declares an empty firmware body";
    scan.files = {{scan.deviceFwImagePath, "device.bin", "1.2.4.7", kTargetDevice, true, "", true, {}},
                  {"/opt/" + name.raw + "/old.bin", "old.bin", "", -1, false, "0 bytes", true, {}}};
    ScreenFixture unusable(scan);
    views.push_back(&unusable.view);
    unusable.run({Connected(0), Dongle("1.0.0.2"), Link(1), Device("1.2.3.5"), UpgradeNow()});
    EXPECT_EQ(unusable.screen.statusDetail(), shownFolder +
                                                  "device.bin: its header declares an empty firmware body. "
                                                  "Nothing was sent to the trackball or the receiver. "
                                                  "Replace the file and start the tool again.");
    EXPECT_EQ(unusable.view.toolTips.at(ControlId::statusText), unusable.screen.statusDetail());
    // The stored path is still the raw one. Writing the name out belongs to the display; a path
    // changed in the stored failure would no longer name the file on disk.
    EXPECT_EQ(unusable.screen.upgradeFailure()->cause.file, scan.deviceFwImagePath);

    // No file found in a folder of that name.
    ScreenFixture none(files("", ""));
    views.push_back(&none.view);
    none.screen.showFirmwareFiles(files("", ""), {"/opt/" + name.raw + "/"});
    none.run({Connected(0), Dongle("1.0.0.2"), Link(1), Device("1.2.3")});
    EXPECT_NE(none.screen.statusDetail().find("was found in " + shownFolder + ". Put"), std::string::npos)
        << none.screen.statusDetail();

    // A program of that name holds the receiver.
    ScreenFixture busy(files("1.2.4", ""));
    views.push_back(&busy.view);
    busy.service.openError = {OpenFailure::busy, 11, name.raw, 42};
    busy.screen.onConnectionChanged(false, 0);
    // A prefix test again: the sentence about the holder comes first and advice may follow.
    EXPECT_EQ(busy.screen.statusDetail().rfind("The receiver is in use by " + name.shown + ", process 42. ", 0), 0u)
        << busy.screen.statusDetail();
    // The holder's name is kept raw in the error, like the path above, so that it still compares
    // equal to what the system reported.
    EXPECT_EQ(busy.screen.openError().holderProgram, name.raw);

    // ORBITRACK_EMULATOR names a path of that name.
    ScreenFixture transport(files("1.2.4", ""));
    views.push_back(&transport.view);
    // Here the name arrives inside a finished sentence, so the screen has to treat the whole text
    // and cannot rely on having put the name in itself.
    transport.screen.showTransportProblem("ORBITRACK_EMULATOR names /tmp/" + name.raw + ", where no emulator listens.");
    EXPECT_EQ(transport.screen.statusDetail(),
              "ORBITRACK_EMULATOR names /tmp/" + name.shown + ", where no emulator listens.");

    // Goes over all texts and tooltips of the four views, including those that no check above
    // names, so a control that starts to show an outside name is covered without a new check.
    for (const FakeView* view : views) {
      for (const auto& [id, text] : view->texts) EXPECT_EQ(testing::unsafeLine(text), "") << static_cast<int>(id);
      for (const auto& [id, tip] : view->toolTips) EXPECT_EQ(testing::unsafeLine(tip), "") << static_cast<int>(id);
    }
    const std::vector<std::string> lines = log.lines();
    for (const std::string& line : lines) EXPECT_EQ(testing::unsafeLine(line), "");
    // The failure's log line holds the whole detail, while the one for the busy receiver ends
    // after its sentence. The expected lines are built from the shown name, so a raw one in the
    // log would not match.
    for (const std::string& expected :
         {"firmware file for the trackball: " + shownFolder + "device.bin, version 1.2.4.7",
          "firmware file not used: " + shownFolder + "old.bin: 0 bytes",
          "upgrade failed: " + unusable.screen.statusDetail(),
          "showing: The receiver is in use by " + name.shown + ", process 42."}) {
      // Searches rather than compares the whole log, because the four screens also write other
      // lines and their order is not the subject here. The expected line is passed through
      // shownText just for the failure message.
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return testing::wordsOf(line) == expected;
      })) << shownText(expected);
    }
  }
}

TEST(UpgradeNow, WithoutManagerStillShowsUpgrading) {
  FakeView view;
  // No service is passed. The screen has to check for one before it hands over images or starts,
  // and its own display must not depend on that.
  UpgradeScreen screen(view);
  screen.showFirmwareFiles(files("1.2.4", ""));
  screen.onDeviceVersionChanged("1.2.3", false);
  screen.onUpgradeNow();
  EXPECT_EQ(view.texts.at(ControlId::statusText), kUpgrading);
  EXPECT_TRUE(view.visible.at(ControlId::upgradeProgress));
}

TEST(UpgradeNow, LinkDownOfferWithUnreportedDongleTransfersNothing) {
  ScreenFixture f(files("", "2.0.0.1"));
  f.run({Connected(0), Link(0)});
  ASSERT_TRUE(f.shown(ControlId::upgradeButton));
  f.screen.onUpgradeNow();
  // The fake's initial entry must be gone, so this also shows that an empty set was handed over
  // and not that the call was skipped.
  EXPECT_TRUE(f.service.images.empty());
  EXPECT_EQ(f.text(ControlId::statusText), kUpgrading);
  EXPECT_EQ(f.view.progressPosition, 0);
}

// ---------------------------------------------------------------------------------------------
// Start-up, version lines, progress.

TEST(StartUp, ShowsVersionsOfFoundFiles) {
  // The constructor alone fills these lines. No event has arrived, so there is no decision: no
  // status, no button, no bar.
  ScreenFixture f(files("1.0.5.12", "2.0.0.1"));
  EXPECT_EQ(f.text(ControlId::newDeviceText), "New Device FW Version: 1.0.5.12");
  EXPECT_EQ(f.text(ControlId::newDongleText), "New Dongle FW Version: 2.0.0.1");
  EXPECT_EQ(f.text(ControlId::statusText), "");
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
  EXPECT_FALSE(f.shown(ControlId::upgradeProgress));
}

// Without a file the line must keep the template's prefix and its trailing blank, not be emptied
// or given a placeholder.
TEST(StartUp, KeepsTemplateTextsWithoutFiles) {
  ScreenFixture f(files("", ""));
  EXPECT_EQ(f.text(ControlId::newDeviceText), "New Device FW Version: ");
  EXPECT_EQ(f.text(ControlId::newDongleText), "New Dongle FW Version: ");
}

TEST(StartUp, ToolTitleNamesTheProduct) { EXPECT_EQ(toolTitle(), "Orbitrack QX510 FW Upgrade Tool"); }

TEST(VersionLines, ShowReportedVersions) {
  ScreenFixture f(files("", ""));
  // No connection event comes first. The version lines follow the reports by themselves and need
  // no firmware file either.
  f.run({Dongle("1.0.0.4"), Device("1.2.3")});
  EXPECT_EQ(f.text(ControlId::currentDongleText), "Current Dongle FW Version: 1.0.0.4");
  EXPECT_EQ(f.text(ControlId::currentDeviceText), "Current Device FW Version: 1.2.3");
  EXPECT_EQ(f.screen.currentDongleFwVersion(), "1.0.0.4");
}

TEST(VersionLines, DongleVersionDecidesNothing) {
  ScreenFixture f(files("", "2.0.0.2"));
  f.run({Connected(0), Dongle("2.0.0.1")});
  EXPECT_EQ(f.text(ControlId::statusText), "");
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
}

TEST(Progress, MovesOnlyTheBar) {
  ScreenFixture f(files("1.2.4", ""));
  f.run({Device("1.2.3"), UpgradeNow()});
  // The position is the percentage itself, which fits the range of 0 to 100 set by Upgrade Now. No
  // version event comes in between, so text and button must stay as they were.
  for (int percent : {33, 66, 100}) {
    f.screen.onProgress(percent);
    EXPECT_EQ(f.view.progressPosition, percent);
  }
  EXPECT_EQ(f.text(ControlId::statusText), kUpgrading);
  EXPECT_TRUE(f.shown(ControlId::upgradeProgress));
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
}

TEST(Progress, FinishedChangesNothingOnScreen) {
  ScreenFixture f(files("1.2.4", ""));
  f.run({Device("1.2.3"), UpgradeNow(), Progress(50)});
  // Copies, taken before the event, so the whole of both maps can be compared afterwards. The
  // tooltips are left out because they do change: the status line then explains what the screen is
  // waiting for.
  const auto texts = f.view.texts;
  const auto visible = f.view.visible;
  f.screen.onUpgradeFinished();
  EXPECT_TRUE(f.screen.upgradeFinished());
  EXPECT_EQ(f.view.texts, texts);
  EXPECT_EQ(f.view.visible, visible);
  // The bar stays at 50 although the upgrade is reported finished; it moves with progress events
  // and is not filled up by the finish.
  EXPECT_EQ(f.view.progressPosition, 50);
}

// ---------------------------------------------------------------------------------------------
// Connection changes.

struct ConnectionCase {
  const char* name;
  std::vector<Step> steps;
  // One value for two lines, the receiver's current and new version, which have to appear and
  // disappear together.
  bool dongleLines;
  bool progress;
  std::string status;
};

std::ostream& operator<<(std::ostream& os, const ConnectionCase& c) { return os << c.name; }

class ConnectionChange : public ::testing::TestWithParam<ConnectionCase> {};

// Both files are present in all cases, so the receiver's lines would have something to show
// whenever they are visible. Whether they are is up to the variant alone.
TEST_P(ConnectionChange, ShowsExpectedLines) {
  const ConnectionCase& c = GetParam();
  ScreenFixture f(files("1.2.4", "2.0.0.2"));
  f.run(c.steps);
  EXPECT_EQ(f.shown(ControlId::currentDongleText), c.dongleLines);
  EXPECT_EQ(f.shown(ControlId::newDongleText), c.dongleLines);
  EXPECT_EQ(f.shown(ControlId::upgradeProgress), c.progress);
  EXPECT_EQ(f.text(ControlId::statusText), c.status);
  // The new-version lines never change after start-up.
  EXPECT_EQ(f.text(ControlId::newDeviceText), "New Device FW Version: 1.2.4");
  EXPECT_EQ(f.text(ControlId::newDongleText), "New Dongle FW Version: 2.0.0.2");
}

// Variant 0 shows the receiver's lines and variants 1 and 2 hide them. The first case connects
// variant 1 before variant 0 because the lines are visible from the start: without the detour it
// would pass even if the screen did nothing. A removal leaves the lines as the last variant set
// them, and it keeps the bar both during a transfer and while the targets restart.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionChange,
    ::testing::Values(ConnectionCase{"Variant0ShowsDongleLines", {Connected(1), Connected(0)}, true, false, ""},
                      ConnectionCase{"Variant1HidesDongleLines", {Connected(1)}, false, false, ""},
                      ConnectionCase{"Variant2HidesDongleLines", {Connected(2)}, false, false, ""},
                      ConnectionCase{"LostKeepsDongleLineVisibility", {Connected(2), Lost(2)}, false, false, ""},
                      ConnectionCase{"LostWithoutOpenKeepsStartUpLook", {Lost(0)}, true, false, ""},
                      ConnectionCase{"LostDuringUpgradeKeepsBar",
                                     {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(),
                                      Progress(40), Lost(0)},
                                     true,
                                     true,
                                     kUpgrading},
                      ConnectionCase{"LostAfterFinishedKeepsBar",
                                     {Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3"), UpgradeNow(),
                                      Progress(100), Finished(), Lost(0)},
                                     true,
                                     true,
                                     kUpgrading}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return std::string(info.param.name); });

TEST(ConnectionChange, LostForgetsCurrentVersions) {
  ScreenFixture f(files("1.2.4", "2.0.0.2"));
  f.run({Connected(0), Dongle("2.0.0.1"), Link(1), Device("1.2.3")});
  // The offer has to stand first, or the hidden button after the removal would prove nothing.
  ASSERT_TRUE(f.shown(ControlId::upgradeButton));
  f.screen.onConnectionChanged(false, 0);
  EXPECT_EQ(f.screen.currentDongleFwVersion(), "");
  EXPECT_EQ(f.screen.currentDeviceFwVersion(), "");
  EXPECT_EQ(f.text(ControlId::currentDongleText), "Current Dongle FW Version: ");
  EXPECT_EQ(f.text(ControlId::currentDeviceText), "Current Device FW Version: ");
  EXPECT_FALSE(f.shown(ControlId::upgradeButton));
  // The status text outlives the offer: it still says ready, while the button is gone and the
  // versions are forgotten. Front ends that need to know whether there is an offer should
  // therefore go by the phase or the button.
  EXPECT_EQ(f.text(ControlId::statusText), kReady);
  // With the versions forgotten, Upgrade Now has nothing to install.
  f.screen.onUpgradeNow();
  // Calls the action directly, past the hidden button. The forgotten versions count as not
  // reported, so no target is chosen.
  EXPECT_TRUE(f.service.images.empty());
}

// ---------------------------------------------------------------------------------------------
// Keys.

struct KeyCase {
  const char* name;
  int key;
  ModifierKeys modifiers;
  bool buttonShown;
  // Whether the window may handle the key further. It is independent of starts: a key can start
  // the upgrade and still be passed on.
  UpgradeScreen::KeyResult result;
  int starts;
};

std::ostream& operator<<(std::ostream& os, const KeyCase& c) { return os << c.name; }

class KeyRule : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyRule, StartsAndRoutesAsExpected) {
  const KeyCase& c = GetParam();
  ScreenFixture f(files("1.2.4", ""));
  // The offer is brought about by a real version report instead of showing the button by hand, so
  // the screen's own state and the view agree when the key arrives.
  if (c.buttonShown) {
    f.screen.onDeviceVersionChanged("1.2.3", false);
    ASSERT_TRUE(f.shown(ControlId::upgradeButton));
  }
  // The screen asks the view for the modifiers while it handles the key, so they must be set
  // before the call.
  f.view.keys = c.modifiers;
  EXPECT_EQ(f.screen.onKeyDown(c.key), c.result);
  EXPECT_EQ(f.service.starts(), c.starts);
  // Both directions in one check: the upgrading text is there after a start and absent without
  // one, so a key that just changes the text is caught too.
  EXPECT_EQ(f.text(ControlId::statusText) == kUpgrading, c.starts == 1);
}

using KR = UpgradeScreen::KeyResult;
// The flags stand for Ctrl, Alt and Shift in that order, as the constants below show.
constexpr ModifierKeys kNone{};
constexpr ModifierKeys kShift{false, false, true};
constexpr ModifierKeys kCtrl{true, false, false};
constexpr ModifierKeys kAlt{false, true, false};
constexpr ModifierKeys kCtrlAlt{true, true, false};

// Starting depends on the key and the offer; the modifiers decide about routing alone. Enter and
// Space start when the button is shown, with or without modifiers. They are passed on with Shift
// or with Ctrl and Alt together, and consumed with Ctrl or Alt alone. Escape is consumed even with
// Shift, so it cannot close the window in the middle of an upgrade, and it starts nothing. Other
// keys are passed on and start nothing.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyRule,
    ::testing::Values(KeyCase{"EnterWhenOffered", keycode::kEnter, kNone, true, KR::consumed, 1},
                      KeyCase{"EnterWhenNotOffered", keycode::kEnter, kNone, false, KR::consumed, 0},
                      KeyCase{"SpaceWhenOffered", keycode::kSpace, kNone, true, KR::consumed, 1},
                      KeyCase{"SpaceWhenNotOffered", keycode::kSpace, kNone, false, KR::consumed, 0},
                      KeyCase{"ShiftEnterWhenOffered", keycode::kEnter, kShift, true, KR::passOn, 1},
                      KeyCase{"ShiftEnterWhenNotOffered", keycode::kEnter, kShift, false, KR::passOn, 0},
                      KeyCase{"CtrlAltSpaceWhenOffered", keycode::kSpace, kCtrlAlt, true, KR::passOn, 1},
                      KeyCase{"CtrlEnterIsConsumed", keycode::kEnter, kCtrl, true, KR::consumed, 1},
                      KeyCase{"AltSpaceIsConsumed", keycode::kSpace, kAlt, false, KR::consumed, 0},
                      KeyCase{"EscapeIsConsumed", keycode::kEscape, kNone, true, KR::consumed, 0},
                      KeyCase{"ShiftEscapeIsConsumed", keycode::kEscape, kShift, false, KR::consumed, 0},
                      KeyCase{"OtherKeyPassesOn", 0x41, kNone, true, KR::passOn, 0}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(KeyRuleSequence, SecondEnterDoesNotStartAgain) {
  ScreenFixture f(files("1.2.4", ""));
  f.screen.onDeviceVersionChanged("1.2.3", false);
  EXPECT_EQ(f.screen.onKeyDown(keycode::kEnter), KR::consumed);
  // The first Enter hid the button, so this one meets no offer. It is still consumed, and the
  // count of one shows that a key held down or pressed twice does not start a second transfer over
  // the first.
  EXPECT_EQ(f.screen.onKeyDown(keycode::kEnter), KR::consumed);
  EXPECT_EQ(f.service.starts(), 1);
}

}  // namespace
}  // namespace orbitrack
