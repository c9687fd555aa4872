#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it at the end.
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/os.h"

namespace orbitrack::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orbitrack-test") {
#ifdef _WIN32
    // Windows has no mkdtemp; CreateDirectoryW fails on a name that exists, so a new random name
    // is tried until one is made.
    std::random_device random;
    for (int attempt = 0; attempt < 100 && folder_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) folder_ = candidate;
    }
    if (folder_.empty()) throw std::runtime_error("no temporary folder could be made");
#else
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
#endif
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder in UTF-8, with a trailing separator (path()) or as a path to append to (folder()).
  [[nodiscard]] std::string path() const { return os::utf8FromPath(folder_) + (os::kWindows ? "\\" : "/"); }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_; }
  [[nodiscard]] std::string file(const std::string& name) const { return path() + name; }

 private:
  std::filesystem::path folder_;
};

}  // namespace orbitrack::testing
