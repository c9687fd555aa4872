/*
 * Works out where the window's support log belongs from an injected environment lookup, then
 * prepares the folder, rotates older logs and opens the new one, giving an empty string on
 * failure.
 */
#include "app/window_log.h"

#include <filesystem>

#include "core/build_identity.h"
#include "core/os.h"
#include "core/shown_text.h"
#include "core/support_log.h"

namespace orbitrack {

namespace {

// Null is ruled out first, so os::isAbsolutePath is asked only about variables that are set.
bool absolute(const char* path) { return path != nullptr && os::isAbsolutePath(path); }

}  // namespace

std::string windowLogPath(const std::function<const char*(const char*)>& env) {
  std::string state;
  if constexpr (os::kWindows) {
    const char* localAppData = env("LOCALAPPDATA");
    if (!absolute(localAppData)) return {};
    state = std::string(localAppData) + "\\Orbitrack\\";
  } else if (const char* stateHome = env("XDG_STATE_HOME"); absolute(stateHome)) {
    state = std::string(stateHome) + "/orbitrack/";
  } else if (const char* home = env("HOME"); absolute(home)) {
    // With XDG_STATE_HOME=state (relative) and HOME=/home/u, this gives
    // /home/u/.local/state/orbitrack/.
    state = std::string(home) + "/.local/state/orbitrack/";
  } else {
    return {};
  }
  return state + kWindowLogName;
}

std::string startWindowLog(const std::function<const char*(const char*)>& env) {
  const std::string path = windowLogPath(env);
  // An empty path stops here, before any folder is made.
  if (path.empty() || !os::makePrivateFolder(os::pathFromUtf8(path).parent_path())) return {};
  // A rename that failed leaves an older log in place; the new run is appended to it.
  (void)supportlog::rotateFiles(path, kWindowLogRuns);
  // Opened after the rotation, so this run's lines stay out of the previous log once it has been
  // moved.
  if (!supportlog::toFile(path)) return {};
  supportlog::log("%s", buildIdentityText("orbitrack-upgrade").c_str());
  supportlog::log("this log: %s", shownText(path).c_str());  // made from the environment
  return path;
}

}  // namespace orbitrack
