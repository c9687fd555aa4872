#include "app/window_log.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/build_identity.h"
#include "core/support_log.h"

namespace orbitrack {

namespace {

bool absolute(const char* path) { return path != nullptr && path[0] == '/'; }

// Creates each missing folder of `folder` with 0700, as the state folders of XDG want them; the
// last one, ours, is set to 0700 even when it was there before. False when it is not a folder we
// could make private.
bool makePrivateFolder(const std::filesystem::path& folder) {
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat info {};
  return ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::chmod(folder.c_str(), 0700) == 0;
}

}  // namespace

std::string windowLogPath(const char* xdgStateHome, const char* home) {
  std::filesystem::path state;
  if (absolute(xdgStateHome)) {
    state = xdgStateHome;
  } else if (absolute(home)) {
    state = std::filesystem::path(home) / ".local" / "state";
  } else {
    return {};
  }
  return (state / "orbitrack" / kWindowLogName).string();
}

std::string startWindowLog(const char* xdgStateHome, const char* home) {
  const std::filesystem::path path = windowLogPath(xdgStateHome, home);
  if (path.empty() || !makePrivateFolder(path.parent_path())) return {};
  // A rename that failed leaves an older log in place; the new run is appended to it.
  (void)supportlog::rotateFiles(path.string(), kWindowLogRuns);
  if (!supportlog::toFile(path.string())) return {};
  supportlog::log("%s", buildIdentityText("orbitrack-upgrade").c_str());
  supportlog::log("this log: %s", path.c_str());
  return path.string();
}

}  // namespace orbitrack
