#pragma once
// Where the window keeps its support log: $XDG_STATE_HOME/orbitrack/orbitrack-upgrade.log
// (~/.local/state when XDG_STATE_HOME is unset or not an absolute path), in a folder only this user
// may enter, the file itself 0600. Each start moves the earlier logs along (.1, .2), so the last
// kWindowLogRuns runs are kept, each file at most supportlog::kDefaultFileLimit bytes.
#include <string>

namespace orbitrack {

inline constexpr int kWindowLogRuns = 3;
inline constexpr const char* kWindowLogName = "orbitrack-upgrade.log";

// The log's path from the values of XDG_STATE_HOME and HOME (null when unset); empty when
// neither gives an absolute folder.
[[nodiscard]] std::string windowLogPath(const char* xdgStateHome, const char* home);

// Creates the folder (0700), moves the earlier runs' logs along and makes the support log write to
// the file. Returns the file's path; empty when there is no log, which the window runs without.
[[nodiscard]] std::string startWindowLog(const char* xdgStateHome, const char* home);

}  // namespace orbitrack
