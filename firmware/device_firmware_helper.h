#pragma once
// One firmware image as the upgrade sends it: header, 1024-byte blocks, per-block and total sums.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/device_types.h"
#include "core/os.h"
#include "protocol/messages.h"

namespace orbitrack {

struct FirmwareBlock {
  std::array<std::uint8_t, kBlockSize> data{};
  std::int32_t length = 0;
};

struct FirmwarePacket {
  std::array<std::uint8_t, kPacketSize> data{};
  std::int32_t length = 0;
};

// The largest body the transfer can carry: its requests number blocks with 16 bits.
inline constexpr std::int64_t kMaxBodyLength = std::int64_t{65536} * kBlockSize;

// Why an image cannot be installed.
enum class ImageProblem {
  none,
  unreadable,           // the file cannot be opened or read (systemCode says why, when the system did)
  notRegular,           // not a regular file: a folder, a FIFO, a device node
  danglingLink,         // a symbolic link to nothing
  changed,              // another file, or other bytes, than the scan read
  shorterThanHeader,    // fewer bytes than the 32-byte header
  emptyBody,            // the header declares a body of 0 bytes
  negativeBodyLength,   // the header's body length is negative
  tooLarge,             // more than kMaxBodyLength
  shorterThanDeclared,  // the file holds less body than the header declares
};

struct ImageCheck {
  ImageProblem problem = ImageProblem::none;
  std::int64_t declaredLength = 0;  // the header's body length
  std::int64_t bodyBytes = 0;       // what the file holds after its header
  std::int64_t fileSize = 0;        // the whole file's
  int systemCode = 0;               // of the failed open or read behind `unreadable`; 0 when none

  [[nodiscard]] bool usable() const { return problem == ImageProblem::none; }
  // The problem in plain words ("its header declares 4096 bytes but the file holds 100"); empty
  // when usable.
  [[nodiscard]] std::string text() const;
  // The same, short, for a list of files ("0 bytes", "header declares 4096 bytes, file holds 100");
  // empty when usable.
  [[nodiscard]] std::string reason() const;
};

// A firmware file as the scan read it. The upgrade sends the bytes whose header was checked or
// none: the file it loads must be the same file, with the same size, modification time and header.
// A path alone (`read` unset) is taken as the file is when it is loaded.
struct FirmwareFile {
  struct Read {
    os::FileIdentity identity;
    std::array<std::uint8_t, fwheader::kSize> header{};
  };
  FirmwareFile() = default;
  // Not explicit: wherever a file is wanted, a path alone will do.
  FirmwareFile(std::string p) : path(std::move(p)) {}
  FirmwareFile(std::string p, std::optional<Read> r) : path(std::move(p)), read(std::move(r)) {}

  std::string path;
  std::optional<Read> read;
};

// The files of one upgrade, by target.
using UpgradeFiles = std::map<FirmwareTarget, FirmwareFile>;

// Checks a firmware file as the transfer would send it, from its header and size only; opens only
// a regular file, never waiting. `read`, when given, gets what identifies what was read (when the
// file was opened; its header holds zeros past what the file has).
[[nodiscard]] ImageCheck checkFirmwareImage(const std::string& path, std::optional<FirmwareFile::Read>* read = nullptr);
// The same checks on a header and the file's size.
[[nodiscard]] ImageCheck checkFirmwareHeader(const std::uint8_t* header, std::int64_t fileSize);

// The loader writes one diagnostic line per image to standard output; a front end whose standard
// output is its result (the command line's JSON) sends it elsewhere, or nowhere with null.
void setFirmwareDiagnostics(std::FILE* stream);

class DeviceFirmwareHelper {
 public:
  // Loads the file; never fails: an unusable file, or one that is not what the scan read (then
  // check() says `changed`), gives an object without blocks. Writes the diagnostic line.
  DeviceFirmwareHelper(const FirmwareFile& file, std::int32_t variant);
  // Loads a whole file's bytes (header, body, anything after it); never fails, prints nothing.
  DeviceFirmwareHelper(std::span<const std::uint8_t> fileBytes, std::int32_t variant);

  // The 32-bit wrapping sum of the first `count` bytes.
  [[nodiscard]] static std::uint32_t calcCrc(const std::uint8_t* data, std::size_t count);

  [[nodiscard]] FirmwarePacket getPacket(std::int32_t index) const;
  // The same packet's bytes where the block holds them; empty where getPacket's length is 0.
  [[nodiscard]] std::span<const std::uint8_t> packetBytes(std::int32_t index) const;
  [[nodiscard]] std::uint32_t getCrc() const;
  [[nodiscard]] std::int32_t packetCount() const;  // of the current block; 0 past the last block
  [[nodiscard]] std::int32_t blockCount() const { return static_cast<std::int32_t>(blocks_.size()); }
  [[nodiscard]] std::int32_t currentBlock() const { return currentBlock_; }
  void setCurrentBlock(std::int32_t block) {
    currentBlock_ = block;
    resends_ = 0;
  }
  // Counts one more sending of (part of) the current block after its first; the count so far.
  std::int32_t countResend() { return ++resends_; }

  [[nodiscard]] std::int32_t type() const { return type_; }
  [[nodiscard]] const std::array<std::uint8_t, fwheader::kSize>& header() const { return header_; }
  [[nodiscard]] std::int32_t bodyLength() const;  // header offset 28, signed little-endian
  [[nodiscard]] std::uint32_t totalCrc() const { return totalCrc_; }
  // True when the file passed checkFirmwareImage's checks and its whole body was read.
  [[nodiscard]] bool loaded() const { return loaded_; }
  // Why it did not load (none when it did).
  [[nodiscard]] const ImageCheck& check() const { return check_; }
  [[nodiscard]] const std::vector<FirmwareBlock>& blocks() const { return blocks_; }

 private:
  // The blocks of `body` when `check_` (of the header and the file's size) finds it usable and
  // `body` holds the whole declared body.
  void load(std::span<const std::uint8_t> body, std::int32_t variant);

  std::int32_t type_ = 0;
  std::array<std::uint8_t, fwheader::kSize> header_{};
  std::vector<FirmwareBlock> blocks_;
  std::int32_t currentBlock_ = 0;
  std::int32_t resends_ = 0;              // of the current block
  std::vector<std::uint32_t> blockCrcs_;  // by block
  std::uint32_t totalCrc_ = 0;
  bool loaded_ = false;
  ImageCheck check_{ImageProblem::unreadable, 0, 0};
};

}  // namespace orbitrack
