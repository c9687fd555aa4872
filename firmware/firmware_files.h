#pragma once
// The firmware files: where they are looked for, and what a folder of them holds.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orbitrack {

// One .bin file of a folder: what its header says, and whether it is its target's file.
struct FirmwareFileEntry {
  std::string path;
  std::string name;     // within its folder
  std::string version;  // the header's; empty when the file has no whole header
  int target = -1;      // the header's target byte; -1 when the file has no whole header
  bool used = false;    // the file installed for its target
  // Why it is not used, in plain words ("0 bytes", "unknown target 7"); empty when used.
  std::string reason;
  // No upgrade may start beside it: it is not a firmware file at all (empty, cut inside its
  // header, a header that does not fit the file), or it names this model and cannot be installed.
  // A file of another model only stays unused.
  bool stopsUpgrade = false;
};

struct FirmwareScanResult {
  std::string newDeviceFwVersion;
  std::string deviceFwImagePath;
  std::string newDongleFwVersion;
  std::string dongleFwImagePath;
  // Why the chosen file cannot be installed, in plain words; empty when it can (or there is none).
  std::string deviceFwProblem;
  std::string dongleFwProblem;
  // Every .bin file of the folder in name order (firmwareNameBefore), used or not.
  std::vector<FirmwareFileEntry> files;
};

// The order files are read in: by name, ASCII letters compared without case (as Windows lists an
// NTFS folder), then byte by byte, so that one folder gives one order on every machine.
[[nodiscard]] bool firmwareNameBefore(const std::string& a, const std::string& b);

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
// Scans `folder` (ending in '/'): each target's file is the last usable file of this model for it
// in name order (or, when none is usable, the last one that is not, with its problem); every other
// .bin file is listed with its reason.
[[nodiscard]] FirmwareScanResult scanFirmwareFiles(const std::string& folder);

// Where firmware files are looked for, in order, each ending in a separator: the program's own
// folder, then $XDG_DATA_HOME/orbitrack/firmware (~/.local/share when unset or not absolute), then
// orbitrack/firmware under each absolute folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share
// when unset), so a firmware package's files in /usr/share/orbitrack/firmware are found. On
// Windows: the program's folder, then %LOCALAPPDATA%\Orbitrack\firmware.
// `env` reads an environment variable (null when unset).
[[nodiscard]] std::vector<std::string> firmwareSearchFolders(const std::string& programFolder,
                                                             const std::function<const char*(const char*)>& env);

struct FirmwareLocation {
  std::string folder;  // ends in '/'
  bool found = false;  // a folder was named, or one of the search holds a file for this model
  FirmwareScanResult files;
  std::vector<std::string> searched;  // every folder looked in, in order (the named one alone)
};

// The firmware the front ends use. A folder the user named is used alone; otherwise the first
// folder of firmwareSearchFolders() that holds a file for this model is used whole (the program's
// folder, with nothing in it and `found` false, when none does).
[[nodiscard]] FirmwareLocation locateFirmware(const std::string& namedFolder);
[[nodiscard]] FirmwareLocation locateFirmware(const std::string& namedFolder,
                                              const std::vector<std::string>& searchFolders);

// What a folder the user named is.
enum class FolderKind { folder, missing, notAFolder };
[[nodiscard]] FolderKind folderKindOf(const std::string& path);

}  // namespace orbitrack
