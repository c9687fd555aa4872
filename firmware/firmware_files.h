#pragma once
// The firmware files beside the program.
#include <cstdint>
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

// Folder of a program path, ending in '/'; "./" when the path has no '/'.
[[nodiscard]] std::string programFolderOf(const std::string& programPath);
// Folder of the running program (from /proc/self/exe).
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

}  // namespace orbitrack
