#include "firmware/firmware_files.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/ascii.h"
#include "core/device_types.h"
#include "core/os.h"
#include "firmware/device_firmware_helper.h"
#include "protocol/messages.h"

namespace orbitrack {

namespace {

bool hasBinExtension(const std::string& name) {
  // Last four characters, or the whole name when it is shorter; ".bin" itself matches.
  const std::size_t start = name.size() > 4 ? name.size() - 4 : 0;
  return lowerAscii(name.substr(start)) == ".bin";
}

// Reads the header of a file; false when it cannot be opened or is shorter.
bool readHeader(const std::string& path, std::array<std::uint8_t, fwheader::kSize>& header) {
  std::ifstream in(os::pathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  in.read(reinterpret_cast<char*>(header.data()), static_cast<std::streamsize>(header.size()));
  return in.gcount() == static_cast<std::streamsize>(header.size());
}

}  // namespace

std::string programFolderOf(const std::string& programPath) {
  const auto separator = std::find_if(programPath.rbegin(), programPath.rend(), os::isPathSeparator);
  if (separator == programPath.rend()) return "./";
  return std::string(programPath.begin(), separator.base());
}

std::string getProgramFolder() { return programFolderOf(os::programPath()); }

void listBinFiles(const std::string& folder, std::vector<std::string>& paths) {
  for (std::string& path : os::regularFilesIn(folder)) {
    if (hasBinExtension(path)) paths.push_back(std::move(path));
  }
}

std::string firmwareVersionText(const std::uint8_t* header) {
  return std::to_string(header[fwheader::kVersionA]) + '.' + std::to_string(header[fwheader::kVersionB]) + '.' +
         std::to_string(header[fwheader::kVersionC]) + '.' + std::to_string(header[fwheader::kVersionD]);
}

std::string readFirmwareVersion(const std::string& path) {
  std::array<std::uint8_t, fwheader::kSize> header{};
  return readHeader(path, header) ? firmwareVersionText(header.data()) : std::string();
}

FirmwareScanResult scanFirmwareFiles(const std::string& folder) {
  FirmwareScanResult result;
  std::vector<std::string> paths;
  listBinFiles(folder, paths);
  for (const std::string& path : paths) {
    std::array<std::uint8_t, fwheader::kSize> header{};
    if (!readHeader(path, header)) continue;  // a file that cannot be used only drops out

    char model[7] = {};
    std::snprintf(model, sizeof model, "%02X%02X%02X", header[fwheader::kModelCode],
                  header[fwheader::kModelCode + 1], header[fwheader::kModelCode + 2]);
    if (std::strcmp(model, kModelCodeText) != 0) continue;

    const std::string version = firmwareVersionText(header.data());
    if (header[fwheader::kTarget] == kTargetDongle) {
      result.newDongleFwVersion = version;
      result.dongleFwImagePath = path;
    } else if (header[fwheader::kTarget] == kTargetDevice) {
      result.newDeviceFwVersion = version;
      result.deviceFwImagePath = path;
    }
  }
  // The file of each target is still shown with its version when it cannot be installed, so the
  // user hears what is wrong with it instead of finding it silently ignored.
  if (!result.deviceFwImagePath.empty()) result.deviceFwProblem = checkFirmwareImage(result.deviceFwImagePath).text();
  if (!result.dongleFwImagePath.empty()) result.dongleFwProblem = checkFirmwareImage(result.dongleFwImagePath).text();
  return result;
}

namespace {

std::string withSlash(std::string folder) {
  if (folder.empty() || !os::isPathSeparator(folder.back())) folder.push_back(os::kWindows ? '\\' : '/');
  return folder;
}

}  // namespace

std::vector<std::string> firmwareSearchFolders(const std::string& programFolder,
                                               const std::function<const char*(const char*)>& env) {
  std::vector<std::string> folders{withSlash(programFolder)};
  if constexpr (os::kWindows) {
    const char* localAppData = env("LOCALAPPDATA");
    if (localAppData != nullptr && os::isAbsolutePath(localAppData)) {
      folders.push_back(withSlash(localAppData) + "Orbitrack\\firmware\\");
    }
    return folders;
  }
  constexpr const char* kSubfolder = "orbitrack/firmware/";
  // Relative entries are to be ignored, as the base directory rules say.
  const char* dataHome = env("XDG_DATA_HOME");
  if (dataHome != nullptr && dataHome[0] == '/') {
    folders.push_back(withSlash(dataHome) + kSubfolder);
  } else if (const char* home = env("HOME"); home != nullptr && home[0] == '/') {
    folders.push_back(withSlash(home) + ".local/share/" + kSubfolder);
  }
  const char* dataDirs = env("XDG_DATA_DIRS");
  const std::string dirs = dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs : "/usr/local/share:/usr/share";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') folders.push_back(withSlash(dir) + kSubfolder);
    start = end + 1;
  }
  return folders;
}

FirmwareLocation locateFirmware(const std::string& namedFolder, const std::vector<std::string>& searchFolders) {
  if (!namedFolder.empty()) {
    const std::string folder = withSlash(namedFolder);
    return {folder, scanFirmwareFiles(folder), {folder}};
  }
  std::vector<std::string> searched;
  for (const std::string& folder : searchFolders) {
    searched.push_back(folder);
    FirmwareScanResult files = scanFirmwareFiles(folder);
    if (!files.deviceFwImagePath.empty() || !files.dongleFwImagePath.empty()) {
      return {folder, std::move(files), std::move(searched)};
    }
  }
  const std::string first = searchFolders.empty() ? std::string("./") : searchFolders.front();
  return {first, FirmwareScanResult{}, std::move(searched)};
}

FirmwareLocation locateFirmware(const std::string& namedFolder) {
  if (!namedFolder.empty()) return locateFirmware(namedFolder, {});
  os::Environment environment;
  return locateFirmware(namedFolder, firmwareSearchFolders(getProgramFolder(), [&environment](const char* name) {
                          return environment(name);
                        }));
}

}  // namespace orbitrack
