#pragma once
// The firmware files: where they are looked for, and what a folder of them holds.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orbitrack {

struct FirmwareScanResult {
  std::string newDeviceFwVersion;
  std::string deviceFwImagePath;
  std::string newDongleFwVersion;
  std::string dongleFwImagePath;
  // Why the chosen file cannot be installed, in plain words; empty when it can (or there is none).
  std::string deviceFwProblem;
  std::string dongleFwProblem;
};

// Folder of a program path, ending in its separator ('/', or '\\' on Windows); "./" when it has none.
[[nodiscard]] std::string programFolderOf(const std::string& programPath);
// Folder of the running program (from the system: /proc/self/exe, GetModuleFileNameW).
[[nodiscard]] std::string getProgramFolder();
// Appends the full paths of the regular files of `folder` whose lower-cased name ends in ".bin",
// in the order the listing yields them.
void listBinFiles(const std::string& folder, std::vector<std::string>& paths);
// Version text of a 32-byte header: offsets 1, 2, 3 and 8 in decimal, joined by '.'.
[[nodiscard]] std::string firmwareVersionText(const std::uint8_t* header);
// The version text of a firmware file's header; empty when the header cannot be read.
[[nodiscard]] std::string readFirmwareVersion(const std::string& path);
// Scans `folder` (ending in '/'); the last matching file of each target wins.
[[nodiscard]] FirmwareScanResult scanFirmwareFiles(const std::string& folder);

// Where firmware files are looked for, in order, each ending in a separator: the program's own
// folder, then $XDG_DATA_HOME/orbitrack/firmware (~/.local/share when unset or not absolute), then
// orbitrack/firmware under each absolute folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share
// when unset), so a firmware package's files in /usr/share/orbitrack/firmware are found. On
// Windows: the program's folder, then %LOCALAPPDATA%\Orbitrack\firmware.
// `env` reads an environment variable (null when unset).
[[nodiscard]] std::vector<std::string> firmwareSearchFolders(
    const std::string& programFolder, const std::function<const char*(const char*)>& env);

struct FirmwareLocation {
  std::string folder;  // ends in '/'
  FirmwareScanResult files;
  std::vector<std::string> searched;  // every folder looked in, in order (the named one alone)
};

// The firmware the front ends use. A folder the user named is used alone; otherwise the first
// folder of firmwareSearchFolders() that holds a file for this model is used whole (the program's
// folder, with nothing in it, when none does).
[[nodiscard]] FirmwareLocation locateFirmware(const std::string& namedFolder);
[[nodiscard]] FirmwareLocation locateFirmware(const std::string& namedFolder, const std::vector<std::string>& searchFolders);

}  // namespace orbitrack
