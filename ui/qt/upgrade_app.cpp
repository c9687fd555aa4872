#include "ui/qt/upgrade_app.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "app/window_log.h"
#include "core/os.h"
#include "core/shown_text.h"
#include "transport/platform.h"
#include "ui/qt/upgrade_dialog.h"

namespace orbitrack {

namespace {

bool isSet(const char* value) { return value != nullptr && *value != '\0'; }

// The toolkit's messages while it starts, and the handler that was there before.
struct HeldMessage {
  QtMsgType type;
  std::string category;
  QString text;
};
QtMessageHandler gPreviousHandler = nullptr;
std::vector<HeldMessage> gHeldMessages;

// Which display could not be reached, as the environment named it.
std::string unreachableDisplay() {
  os::Environment environment;
  const char* platform = environment("QT_QPA_PLATFORM");
  if (isSet(platform)) return "the Qt platform \"" + shownText(platform) + "\" could not start";
  const char* display = environment("DISPLAY");
  const char* wayland = environment("WAYLAND_DISPLAY");
  if (!isSet(display) && isSet(wayland)) return "cannot connect to WAYLAND_DISPLAY " + shownText(wayland);
  return "cannot connect to DISPLAY " + shownText(isSet(display) ? display : "");
}

// Single-threaded: the toolkit starts no thread of its own before its platform is up.
void holdStartMessages(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type == QtFatalMsg) {
    // The toolkit's own words ("Reinstalling the application may fix this problem") would send
    // the user the wrong way; what is missing is a display.
    std::fputs(noDisplayLine(unreachableDisplay()).c_str(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  gHeldMessages.push_back({type, context.category ? context.category : "", text});
}

}  // namespace

std::string missingDisplay(int argc, char** argv, const std::function<const char*(const char*)>& environment) {
#if defined(_WIN32) || defined(__APPLE__)
  (void)argc, (void)argv, (void)environment;
  return {};  // the desktop is always there
#else
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0) return {};
  }
  if (isSet(environment("QT_QPA_PLATFORM"))) return {};
  if (isSet(environment("DISPLAY")) || isSet(environment("WAYLAND_DISPLAY"))) return {};
  return "DISPLAY is not set";
#endif
}

std::string noDisplayLine(const std::string& cause) {
  return "orbitrack-upgrade: no graphical display (" + cause +
         "); run it in a desktop session, or use orbitrack-fwupdate on a terminal.\n";
}

CTolvaneOrbitrackProFWUpgradeToolApp::DisplayStartGuard::DisplayStartGuard() {
  gPreviousHandler = qInstallMessageHandler(holdStartMessages);
}

void CTolvaneOrbitrackProFWUpgradeToolApp::DisplayStartGuard::started() {
  qInstallMessageHandler(gPreviousHandler);
  const std::vector<HeldMessage> held = std::move(gHeldMessages);
  gHeldMessages.clear();
  for (const HeldMessage& m : held) {
    const QMessageLogContext context(nullptr, 0, nullptr, m.category.empty() ? nullptr : m.category.c_str());
    qt_message_output(m.type, context, m.text);
  }
}

CTolvaneOrbitrackProFWUpgradeToolApp::CTolvaneOrbitrackProFWUpgradeToolApp(int& argc, char** argv)
    : application_(argc, argv) {
  displayGuard_.started();
  QApplication::setApplicationName(QStringLiteral("orbitrack-upgrade"));
  // Without a folder for it the window runs without a log.
  os::Environment environment;
  (void)startWindowLog([&environment](const char* name) { return environment(name); });
  const QStringList arguments = QApplication::arguments();
  for (qsizetype i = 1; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == QStringLiteral("--firmware-dir")) firmwareFolder_ = arguments[i + 1].toStdString();
  }
}

bool CTolvaneOrbitrackProFWUpgradeToolApp::initInstance() {
  CTolvaneOrbitrackProFWUpgradeToolDlg dialog(defaultPlatform(), firmwareFolder_);
  // The modal result is not used: the close button and the system's close both end the tool.
  (void)dialog.exec();
  return false;
}

}  // namespace orbitrack
