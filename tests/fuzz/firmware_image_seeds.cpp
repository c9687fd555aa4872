// Seeds of firmware_image: files written by the emulator's firmware file writer, as the tool finds
// them beside it: each target's image in one, two and three blocks (the last one short or whole),
// and the files it must refuse or pass over: another model, a header alone, a cut header, a body
// shorter or longer than declared, a negative length.
#include <string>

#include "emulator/firmware_file.h"
#include "fuzz/seeds.h"

namespace orbitrack::fuzz {

namespace {

std::vector<std::uint8_t> withDeclaredLength(std::vector<std::uint8_t> file, std::uint32_t length) {
  for (int i = 0; i < 4; ++i)
    file[fwheader::kBodyLength + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (8 * i));
  return file;
}

}  // namespace

void firmwareImageSeeds(const SeedSink& sink) {
  struct Image {
    const char* name;
    FirmwareTarget target;
    std::size_t bodySize;
  };
  for (const Image& image :
       {Image{"device-one-packet", kTargetDevice, 20}, Image{"device-two-blocks", kTargetDevice, kBlockSize + 40},
        Image{"dongle-one-block", kTargetDongle, kBlockSize},
        Image{"dongle-three-blocks", kTargetDongle, 2 * kBlockSize + 452}}) {
    sink(image.name, emu::firmwareFileBytes(image.target, 2, 1, 0, 7, emu::makeBody(image.bodySize, image.target)));
  }
  const auto body = emu::makeBody(100, 3);
  sink("other-model", emu::firmwareFileBytes(kTargetDevice, 2, 1, 0, 7, body, {0x12, 0x34, 0x56}));
  sink("other-target", emu::firmwareFileBytes(3, 2, 1, 0, 7, body));
  sink("header-only", emu::firmwareFileBytes(kTargetDongle, 1, 0, 0, 1, {}));
  auto cut = emu::firmwareFileBytes(kTargetDongle, 1, 0, 0, 1, body);
  cut.resize(fwheader::kSize - 1);
  sink("header-cut", cut);
  const auto file = emu::firmwareFileBytes(kTargetDevice, 2, 1, 0, 7, body);
  sink("body-short-of-declared", withDeclaredLength(file, 101));
  sink("body-longer-than-declared", withDeclaredLength(file, 60));
  sink("negative-length", withDeclaredLength(file, 0xFFFFFF9C));
}

}  // namespace orbitrack::fuzz
