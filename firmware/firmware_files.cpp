#include "firmware/firmware_files.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>

#include "core/ascii.h"
#include "core/device_types.h"
#include "core/os.h"
#include "core/product.h"
#include "core/shown_text.h"
#include "core/support_log.h"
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
  std::optional<FirmwareFile::Read> read;
  const ImageCheck check = checkFirmwareImage(path, &read);
  if (!read || check.fileSize < fwheader::kSize) return false;
  header = read->header;
  return true;
}

}  // namespace

std::string programFolderOf(const std::string& programPath) {
  const auto separator = std::find_if(programPath.rbegin(), programPath.rend(), os::isPathSeparator);
  if (separator == programPath.rend()) return "./";
  return std::string(programPath.begin(), separator.base());
}

std::string getProgramFolder() { return programFolderOf(os::programPath()); }

int listBinFiles(const std::string& folder, std::vector<std::string>& paths) {
  std::vector<std::string> entries;
  const int error = os::listFolder(folder, entries);
  for (std::string& path : entries) {
    if (hasBinExtension(path)) paths.push_back(std::move(path));
  }
  return error;
}

std::string firmwareVersionText(const std::uint8_t* header) {
  return std::to_string(header[fwheader::kVersionA]) + '.' + std::to_string(header[fwheader::kVersionB]) + '.' +
         std::to_string(header[fwheader::kVersionC]) + '.' + std::to_string(header[fwheader::kVersionD]);
}

std::string readFirmwareVersion(const std::string& path) {
  std::array<std::uint8_t, fwheader::kSize> header{};
  return readHeader(path, header) ? firmwareVersionText(header.data()) : std::string();
}

bool firmwareNameBefore(const std::string& a, const std::string& b) {
  const std::string la = lowerAscii(a);
  const std::string lb = lowerAscii(b);
  return la != lb ? la < lb : a < b;
}

namespace {

std::string nameOf(const std::string& path) {
  const auto separator = std::find_if(path.rbegin(), path.rend(), os::isPathSeparator);
  return std::string(separator.base(), path.end());
}

// One file as the scan sees it.
struct Examined {
  FirmwareFileEntry entry;
  ImageCheck check;
  FirmwareTarget candidateFor = 0;  // names this model and a known target: may be that target's file
};

Examined examine(const std::string& path) {
  Examined e;
  FirmwareFileEntry& entry = e.entry;
  entry.path = path;
  entry.name = nameOf(path);
  e.check = checkFirmwareImage(path, &entry.read);
  const std::array<std::uint8_t, fwheader::kSize> header =
      entry.read ? entry.read->header : std::array<std::uint8_t, fwheader::kSize>{};
  const bool wholeHeader = entry.read && e.check.fileSize >= fwheader::kSize;
  if (wholeHeader) {
    entry.version = firmwareVersionText(header.data());
    entry.target = header[fwheader::kTarget];
  }
  const std::array<std::uint8_t, 3> model{header[fwheader::kModelCode], header[fwheader::kModelCode + 1],
                                          header[fwheader::kModelCode + 2]};
  const bool thisModel = wholeHeader && model == kProduct.modelCode;
  const bool knownTarget = entry.target == kTargetDevice || entry.target == kTargetDongle;
  if (thisModel && knownTarget) e.candidateFor = static_cast<FirmwareTarget>(entry.target);
  // A header that does not fit its file is not a firmware file, whatever model it names; a file
  // that cannot be read may be the one meant. An entry that is no file at all holds no firmware.
  const bool noFile = e.check.problem == ImageProblem::notRegular || e.check.problem == ImageProblem::danglingLink;
  if (!e.check.usable()) {
    entry.reason = e.check.reason();
    entry.stopsUpgrade = !noFile;
  } else if (!thisModel) {
    entry.reason = "model code " + modelCodeText(model) + " is not this model's";
  } else if (!knownTarget) {
    entry.reason = "unknown target " + std::to_string(entry.target);
    entry.stopsUpgrade = true;
  }
  return e;
}

}  // namespace

FirmwareScanResult scanFirmwareFiles(const std::string& folder) {
  FirmwareScanResult result;
  std::vector<std::string> paths;
  result.folderError = listBinFiles(folder, paths);
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return firmwareNameBefore(nameOf(a), nameOf(b)); });

  struct Choice {
    int usable = -1;    // index of the last usable file for the target
    int unusable = -1;  // index of the last file for it that cannot be installed
    ImageCheck check;   // the unusable one's
  };
  std::map<FirmwareTarget, Choice> choices{{kTargetDevice, {}}, {kTargetDongle, {}}};
  for (const std::string& path : paths) {
    Examined e = examine(path);
    const int index = static_cast<int>(result.files.size());
    if (e.candidateFor != 0) {
      Choice& choice = choices[e.candidateFor];
      if (e.check.usable()) {
        choice.usable = index;
      } else {
        choice.unusable = index;
        choice.check = e.check;
      }
    }
    result.files.push_back(std::move(e.entry));
  }

  for (auto& [target, choice] : choices) {
    std::string& path = target == kTargetDevice ? result.deviceFwImagePath : result.dongleFwImagePath;
    std::string& version = target == kTargetDevice ? result.newDeviceFwVersion : result.newDongleFwVersion;
    std::string& problem = target == kTargetDevice ? result.deviceFwProblem : result.dongleFwProblem;
    if (choice.usable >= 0) {
      FirmwareFileEntry& used = result.files[static_cast<std::size_t>(choice.usable)];
      used.used = true;
      path = used.path;
      version = used.version;
      for (FirmwareFileEntry& other : result.files) {
        if (&other != &used && other.reason.empty() && other.target == target) {
          other.reason = std::string("another file for the ") + targetWord(target) + " was used";
        }
      }
    } else if (choice.unusable >= 0) {
      // Still shown with its version, so the user hears what is wrong with it instead of finding
      // it silently ignored.
      const FirmwareFileEntry& shown = result.files[static_cast<std::size_t>(choice.unusable)];
      path = shown.path;
      version = shown.version;
      problem = choice.check.reason();
    }
  }
  return result;
}

FirmwareFile firmwareFileOf(const FirmwareScanResult& scan, const std::string& path) {
  for (const FirmwareFileEntry& entry : scan.files) {
    if (entry.path == path) return {path, entry.read};
  }
  return {path};
}

std::string folderProblemText(const std::string& folder, int systemCode) {
  return "cannot read " + shownText(folder) + ": " + os::systemErrorWords(systemCode);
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

namespace {

void logUnreadable(const std::string& folder, int systemCode) {
  supportlog::log("firmware folder not read: %s", folderProblemText(folder, systemCode).c_str());
}

}  // namespace

FirmwareLocation locateFirmware(const std::string& namedFolder, const std::vector<std::string>& searchFolders) {
  if (!namedFolder.empty()) {
    const std::string folder = withSlash(namedFolder);
    FirmwareScanResult files = scanFirmwareFiles(folder);
    if (files.folderError != 0) logUnreadable(folder, files.folderError);
    return {folder, true, std::move(files), {folder}, {}};
  }
  std::vector<std::string> searched;
  std::vector<FolderProblem> unreadable;
  for (const std::string& folder : searchFolders) {
    searched.push_back(folder);
    FirmwareScanResult files = scanFirmwareFiles(folder);
    // Most folders of the search are not there at all; one that is there but cannot be read is
    // said, and the search goes on.
    if (files.folderError != 0 && !os::isNotFoundError(files.folderError)) {
      logUnreadable(folder, files.folderError);
      unreadable.push_back({folder, files.folderError});
    }
    if (!files.deviceFwImagePath.empty() || !files.dongleFwImagePath.empty()) {
      return {folder, true, std::move(files), std::move(searched), std::move(unreadable)};
    }
  }
  const std::string first = searchFolders.empty() ? std::string("./") : searchFolders.front();
  return {first, false, FirmwareScanResult{}, std::move(searched), std::move(unreadable)};
}

FolderCheck checkFolder(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(os::pathFromUtf8(path), error);
  if (status.type() == std::filesystem::file_type::not_found) return {FolderKind::missing};
  if (!error && !std::filesystem::is_directory(status)) return {FolderKind::notAFolder};
  // A folder that cannot be looked at (a link loop, a path too long) or cannot be opened or
  // listed says why when listing it.
  std::vector<std::string> entries;
  if (const int code = os::listFolder(path, entries); code != 0) return {FolderKind::unreadable, code};
  return {FolderKind::folder};
}

FirmwareLocation locateFirmware(const std::string& namedFolder) {
  if (!namedFolder.empty()) return locateFirmware(namedFolder, {});
  os::Environment environment;
  return locateFirmware(namedFolder, firmwareSearchFolders(getProgramFolder(), [&environment](const char* name) {
                          return environment(name);
                        }));
}

}  // namespace orbitrack
