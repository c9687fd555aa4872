#pragma once
// A firmware file for the fuzz targets that read one from disk: image.bin in a folder of its own,
// in memory (/dev/shm where there is one) and kept open, so that each input is one write and one
// truncation, and each open of the path a short walk; the folder is removed when the object goes.
#include <fcntl.h>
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
    // The temporary folder where /dev/shm is missing or will not take a folder.
    std::string pattern = "/dev/shm/orbitrack-fuzz-image-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      pattern = (std::filesystem::temp_directory_path() / "orbitrack-fuzz-image-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) violated("no folder for the image");
    }
    folder_ = pattern + "/";
    path_ = folder_ + "image.bin";
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) violated("cannot make the image file");
  }
  ~ImageFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    ::close(fd_);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  // The bytes first, then the length: the file never holds more than the last input's bytes.
  void write(const std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) violated("cannot write the image file");
      done += static_cast<std::size_t>(n);
    }
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) violated("cannot cut the image file");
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
