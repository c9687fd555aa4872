#pragma once
// A firmware file for the fuzz targets that read one from disk: image.bin in a folder of its own,
// a link to a memory file that every input rewrites, so the file system sees one link per process;
// the folder is removed when the object goes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "firmware/device_firmware_helper.h"
#include "fuzz/fuzz_check.h"

namespace orbitrack::fuzz {

class ImageFile {
 public:
  ImageFile() {
    fd_ = ::memfd_create("orbitrack-fuzz-image", MFD_CLOEXEC);
    std::string pattern = (std::filesystem::temp_directory_path() / "orbitrack-fuzz-image-XXXXXX").string();
    if (fd_ < 0 || ::mkdtemp(pattern.data()) == nullptr) violated("no memory file or folder for the image");
    folder_ = pattern + "/";
    path_ = folder_ + "image.bin";
    const std::string target = "/proc/self/fd/" + std::to_string(fd_);
    if (::symlink(target.c_str(), path_.c_str()) != 0) violated("cannot link the image into its folder");
  }
  ~ImageFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    ::close(fd_);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  void write(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0) violated("cannot empty the image file");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) violated("cannot write the image file");
      done += static_cast<std::size_t>(n);
    }
  }
  [[nodiscard]] const std::string& folder() const { return folder_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string folder_;
  std::string path_;
};

// The process's image file holding the input's bytes. The loader's line per image would flood
// the fuzzer's output, so it is turned off the first time.
inline const ImageFile& imageFileOf(const std::uint8_t* data, std::size_t size) {
  static ImageFile file = [] {
    setFirmwareDiagnostics(nullptr);
    return ImageFile();
  }();
  file.write(data, size);
  return file;
}

inline bool sameCheck(const ImageCheck& a, const ImageCheck& b) {
  return a.problem == b.problem && a.declaredLength == b.declaredLength && a.bodyBytes == b.bodyBytes;
}

}  // namespace orbitrack::fuzz
