#pragma once
// Where the window keeps its support log: $XDG_STATE_HOME/orbitrack/orbitrack-upgrade.log
// (~/.local/state when XDG_STATE_HOME is unset or not an absolute path), in a folder only this user
// may enter, the file itself 0600; on Windows %LOCALAPPDATA%\Orbitrack\orbitrack-upgrade.log. Each start moves the
// earlier logs along (.1, .2), so the last kWindowLogRuns runs are kept, each file at most
// supportlog::kDefaultFileLimit bytes.
#include <functional>
#include <string>

namespace orbitrack {

inline constexpr int kWindowLogRuns = 3;
inline constexpr const char* kWindowLogName = "orbitrack-upgrade.log";

// The log's path from the environment (`env` reads a variable, null when unset): XDG_STATE_HOME
// and HOME, or LOCALAPPDATA on Windows; empty when none gives an absolute folder.
[[nodiscard]] std::string windowLogPath(const std::function<const char*(const char*)>& env);

// Creates the folder (0700), moves the earlier runs' logs along and makes the support log write to
// the file. Returns the file's path; empty when there is no log, which the window runs without.
[[nodiscard]] std::string startWindowLog(const std::function<const char*(const char*)>& env);

}  // namespace orbitrack
