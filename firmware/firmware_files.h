#pragma once
// The firmware files: where they are looked for, and what a folder of them holds.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "firmware/device_firmware_helper.h"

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
  // A file of another model, and an entry that is no file (a folder, a FIFO, a link to nothing),
  // only stay unused.
  bool stopsUpgrade = false;
  // What identifies the bytes read, for the load to check; unset when it could not be opened.
  std::optional<FirmwareFile::Read> read;
};

struct FirmwareScanResult {
  std::string newDeviceFwVersion;
  std::string deviceFwImagePath;
  std::string newDongleFwVersion;
  std::string dongleFwImagePath;
  // Why the chosen file cannot be installed, in plain words; empty when it can (or there is none).
  std::string deviceFwProblem;
  std::string dongleFwProblem;
  // Every .bin entry of the folder in name order (firmwareNameBefore), used or not.
  std::vector<FirmwareFileEntry> files;
  // The system's code when the folder could not be opened or listed (whole); 0 when it was.
  int folderError = 0;
};

// The file at `path` as the scan read it (its entry's identity and header), for the upgrade to
// load; a path alone when the scan has no entry for it.
[[nodiscard]] FirmwareFile firmwareFileOf(const FirmwareScanResult& scan, const std::string& path);

// "cannot read FOLDER: Permission denied": a folder that could not be opened or listed, with the
// system's words for `systemCode`; the folder shown through shownText.
[[nodiscard]] std::string folderProblemText(const std::string& folder, int systemCode);

// The order files are read in: by name, ASCII letters compared without case (as Windows lists an
// NTFS folder), then byte by byte, so that one folder gives one order on every machine.
[[nodiscard]] bool firmwareNameBefore(const std::string& a, const std::string& b);

// Folder of a program path, ending in its separator ('/', or '\\' on Windows); "./" when it has none.
[[nodiscard]] std::string programFolderOf(const std::string& programPath);
// Folder of the running program (from the system: /proc/self/exe, GetModuleFileNameW).
[[nodiscard]] std::string getProgramFolder();
// Appends the full paths of the entries of `folder` whose lower-cased name ends in ".bin", files
// or not (the scan tells them apart), in the order the listing yields them. The system's code when
// the folder cannot be opened or listed, 0 when it was.
[[nodiscard]] int listBinFiles(const std::string& folder, std::vector<std::string>& paths);
// Version text of a 32-byte header: offsets 1, 2, 3 and 8 in decimal, joined by '.'.
[[nodiscard]] std::string firmwareVersionText(const std::uint8_t* header);
// The version text of a firmware file's header; empty when the header cannot be read.
[[nodiscard]] std::string readFirmwareVersion(const std::string& path);
// Scans `folder` (ending in '/'): each target's file is the last usable file of this model for it
// in name order (or, when none is usable, the last one that is not, with its problem); every other
// .bin entry is listed with its reason. Opens regular files only, and never waits on one.
[[nodiscard]] FirmwareScanResult scanFirmwareFiles(const std::string& folder);

// Where firmware files are looked for, in order, each ending in a separator: the program's own
// folder, then $XDG_DATA_HOME/orbitrack/firmware (~/.local/share when unset or not absolute), then
// orbitrack/firmware under each absolute folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share
// when unset), so a firmware package's files in /usr/share/orbitrack/firmware are found. On
// Windows: the program's folder, then %LOCALAPPDATA%\Orbitrack\firmware.
// `env` reads an environment variable (null when unset).
[[nodiscard]] std::vector<std::string> firmwareSearchFolders(const std::string& programFolder,
                                                             const std::function<const char*(const char*)>& env);

// A folder that could not be opened or listed, and the system's code for why.
struct FolderProblem {
  std::string folder;
  int systemCode = 0;
};

struct FirmwareLocation {
  std::string folder;  // ends in '/'
  bool found = false;  // a folder was named, or one of the search holds a file for this model
  FirmwareScanResult files;
  std::vector<std::string> searched;  // every folder looked in, in order (the named one alone)
  // Folders of the search that are there but could not be read, in order; one that is not there
  // at all is no problem. The named folder's own problem is files.folderError.
  std::vector<FolderProblem> unreadable;
};

// The firmware the front ends use. A folder the user named is used alone; otherwise the first
// folder of firmwareSearchFolders() that holds a file for this model is used whole (the program's
// folder, with nothing in it and `found` false, when none does), and a folder that cannot be read
// is passed over. Each folder that could not be read is written to the support log.
[[nodiscard]] FirmwareLocation locateFirmware(const std::string& namedFolder);
[[nodiscard]] FirmwareLocation locateFirmware(const std::string& namedFolder,
                                              const std::vector<std::string>& searchFolders);

// What a folder the user named is.
enum class FolderKind { folder, missing, notAFolder, unreadable };
struct FolderCheck {
  FolderKind kind = FolderKind::folder;
  int systemCode = 0;  // why it is unreadable: it cannot be opened or listed
};
[[nodiscard]] FolderCheck checkFolder(const std::string& path);

}  // namespace orbitrack
