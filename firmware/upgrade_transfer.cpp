#include "firmware/upgrade_transfer.h"

#include <algorithm>

#include "core/support_log.h"

namespace orbitrack {

namespace {

constexpr std::int32_t kCommitSendDelayMs = 20;
// A block sent again this often without the target taking it ends the transfer: a target that
// answers its block checks but stores nothing would otherwise be fed the same block for ever.
constexpr std::int32_t kMaxResendsPerBlock = 32;

// The two channels differ only in message type and command codes.
struct Channel {
  FirmwareTarget target;
  std::uint8_t messageType;
  std::int32_t start, data, blockCheck, blockCommit, imageEnd, verdict;
};

constexpr Channel kDongleChannel{kTargetDongle,
                                 msgtype::kDongleUpgrade,
                                 upgradecode::kDongleStart,
                                 upgradecode::kDongleData,
                                 upgradecode::kDongleBlockCheck,
                                 upgradecode::kDongleBlockCommit,
                                 upgradecode::kDongleImageEnd,
                                 upgradecode::kDongleVerdict};
constexpr Channel kDeviceChannel{kTargetDevice,
                                 msgtype::kDeviceUpgrade,
                                 upgradecode::kDeviceStart,
                                 upgradecode::kDeviceData,
                                 upgradecode::kDeviceBlockCheck,
                                 upgradecode::kDeviceBlockCommit,
                                 upgradecode::kDeviceImageEnd,
                                 upgradecode::kDeviceVerdict};

const Channel* channelOf(FirmwareTarget target) {
  if (target == kTargetDongle) return &kDongleChannel;
  if (target == kTargetDevice) return &kDeviceChannel;
  return nullptr;
}

Message newRequest(const Channel& channel, std::uint8_t kind) {
  Message m{};
  m[0] = channel.messageType;
  m[1] = kind;
  return m;
}

void putU16(Message& m, std::size_t at, std::uint32_t value) {
  m[at] = static_cast<std::uint8_t>(value);
  m[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

void putU32(Message& m, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) m[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A received answer addressed by message byte numbers; bytes past the body read as 0.
class Answer {
 public:
  Answer(const std::uint8_t* body, std::size_t length) : body_(body), length_(body ? length : 0) {}
  [[nodiscard]] std::uint8_t byte(std::size_t k) const {
    return (k >= 1 && k - 1 < length_) ? body_[k - 1] : 0;
  }
  [[nodiscard]] std::uint32_t u16(std::size_t k) const {
    return static_cast<std::uint32_t>(byte(k)) | static_cast<std::uint32_t>(byte(k + 1)) << 8;
  }
  [[nodiscard]] std::uint32_t u32(std::size_t k) const { return u16(k) | u16(k + 2) << 16; }

 private:
  const std::uint8_t* body_;
  std::size_t length_;
};

// A block status's bitmap, from byte 2: whether packet `index` of the block arrived.
bool packetArrived(const Answer& answer, std::int32_t index) {
  return (answer.byte(static_cast<std::size_t>(2 + index / 8)) >> (index % 8) & 1U) != 0;
}

// How many packets of the current block a block status says arrived.
std::int32_t packetsArrived(const Answer& answer, const DeviceFirmwareHelper& image) {
  std::int32_t arrived = 0;
  for (std::int32_t i = 0; i < image.packetCount(); ++i) arrived += packetArrived(answer, i) ? 1 : 0;
  return arrived;
}

// With 15-byte packets the bitmap reaches byte 10, so the sum moves behind it.
std::size_t blockSumAt(const UpgradeLink& link) { return link.linkProtocolVariant() == 1 ? 12 : 6; }

const char* answerName(std::uint8_t kind) {
  switch (kind) {
    case upgrademsg::kStartAck: return "upgrade start accepted";
    case upgrademsg::kBlockStatus: return "block status";
    case upgrademsg::kCommitAck: return "block commit";
    case upgrademsg::kImageTotal: return "image sum";
    case upgrademsg::kUpgradeDone: return "upgrade done";
    default: return "unknown answer";
  }
}

// One line per upgrade answer that was awaited; the words of a block status take a count.
void logAnswer(const UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image,
               const Answer& answer) {
  if (!supportlog::enabled()) return;
  const char* who = targetWord(channel.target);
  switch (answer.byte(1)) {
    case upgrademsg::kBlockStatus:
      supportlog::log("answer: %s block status for block %d, %d of %d packets, sum %s", who, image.currentBlock(),
                      packetsArrived(answer, image), image.packetCount(),
                      answer.u32(blockSumAt(link)) == image.getCrc() ? "matches" : "differs");
      break;
    case upgrademsg::kCommitAck:
      supportlog::log("answer: %s block commit %s, names block %u", who, answer.byte(2) == 0 ? "refused" : "accepted",
                      answer.u16(4));
      break;
    case upgrademsg::kImageTotal:
      supportlog::log("answer: %s image sum %s", who, answer.u32(2) == image.totalCrc() ? "matches" : "differs");
      break;
    default:
      supportlog::log("answer: %s %s", who, answerName(answer.byte(1)));
      break;
  }
}

void queueData(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image,
               std::int32_t index) {
  const FirmwarePacket packet = image.getPacket(index);
  Message m = newRequest(channel, upgrademsg::kData);
  putU16(m, upgrademsg::kIndexAt, static_cast<std::uint32_t>(index));
  m[4] = static_cast<std::uint8_t>(packet.length);
  std::copy_n(packet.data.begin(), packet.length, m.begin() + 5);
  // Packets are written once; the following block check finds the ones that got lost.
  link.queueUpgradeRequest(channel.data, m, false, 0);
}

void queueBlockCheck(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image) {
  Message m = newRequest(channel, upgrademsg::kBlockCheck);
  putU32(m, 6, image.getCrc());
  link.queueUpgradeRequest(channel.blockCheck, m, true, 0);
}

void sendCurrentBlock(UpgradeLink& link, const Channel& channel,
                      const DeviceFirmwareHelper& image) {
  const std::int32_t count = image.packetCount();
  supportlog::log("sending %s block %d of %d: %d packets", targetWord(channel.target), image.currentBlock(),
                  image.blockCount(), count);
  for (std::int32_t i = 0; i < count; ++i) queueData(link, channel, image, i);
  queueBlockCheck(link, channel, image);
}

void queueBlockCommit(UpgradeLink& link, const Channel& channel,
                      const DeviceFirmwareHelper& image) {
  Message m = newRequest(channel, upgrademsg::kBlockCommit);
  putU16(m, upgrademsg::kIndexAt, static_cast<std::uint32_t>(image.currentBlock()));
  m[4] = static_cast<std::uint8_t>(image.packetCount());
  m[5] = 0x01;
  // The target needs a moment to write the block before it is asked to commit it.
  link.queueUpgradeRequest(channel.blockCommit, m, true, kCommitSendDelayMs);
}

void queueSimple(UpgradeLink& link, const Channel& channel, std::uint8_t kind, std::int32_t code) {
  link.queueUpgradeRequest(code, newRequest(channel, kind), true, 0);
}

// Counted in blocks over both images. A target may name any block index in its CommitAck, so
// each image's position is clamped to its block count and the ratio stays within 0..1.
void raiseProgress(UpgradeLink& link) {
  std::int32_t total = 0;
  std::int32_t progress = 0;
  for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
    const DeviceFirmwareHelper* image = link.upgradeImage(target);
    if (image == nullptr) continue;
    const std::int32_t blocks = image->blockCount();
    total += blocks;
    progress += std::clamp(image->currentBlock(), 0, blocks);
  }
  link.raiseUpgradeProgress(total, progress);
}

void startImage(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image) {
  const auto& header = image.header();
  supportlog::log("starting the %s upgrade to %d.%d.%d.%d: %d bytes in %d blocks", targetWord(channel.target),
                  header[fwheader::kVersionA], header[fwheader::kVersionB], header[fwheader::kVersionC],
                  header[fwheader::kVersionD], image.bodyLength(), image.blockCount());
  Message m = newRequest(channel, upgrademsg::kStart);
  std::copy_n(header.begin() + fwheader::kBodyLength, 4, m.begin() + 8);  // already little-endian
  m[12] = header[fwheader::kVersionA];
  m[13] = header[fwheader::kVersionB];
  m[14] = header[fwheader::kVersionC];
  link.queueUpgradeRequest(channel.start, m, true, 0);
}

}  // namespace

void queueUpgradeStart(UpgradeLink& link, FirmwareTarget target) {
  const Channel* channel = channelOf(target);
  if (channel == nullptr) return;
  const DeviceFirmwareHelper* image = link.upgradeImage(target);
  if (image == nullptr) return;
  startImage(link, *channel, *image);
}

// Reader thread, connection lock held.
void handleUpgradeMessage(UpgradeLink& link, FirmwareTarget target, const std::uint8_t* body,
                          std::size_t length) {
  const Channel* channel = channelOf(target);
  if (channel == nullptr) return;
  const Answer answer(body, length);

  std::int32_t expected = -1;
  switch (answer.byte(1)) {
    case upgrademsg::kStartAck:
      expected = channel->start;
      break;
    case upgrademsg::kBlockStatus:
      expected = channel->blockCheck;
      break;
    case upgrademsg::kCommitAck:
      expected = channel->blockCommit;
      break;
    case upgrademsg::kImageTotal:
      expected = channel->imageEnd;
      break;
    case upgrademsg::kUpgradeDone:
      expected = channel->verdict;
      break;
    default:
      return;
  }
  // Late answers (after a failure or a time-out) and answers of a channel that was never
  // started find no matching command in flight and are dropped.
  if (!link.upgradeActive(target) || link.currentCommandCode() != expected) {
    supportlog::log("answer: %s %s, not awaited", targetWord(channel->target), answerName(answer.byte(1)));
    return;
  }
  DeviceFirmwareHelper* image = link.upgradeImage(target);
  if (image == nullptr) return;
  link.completeCurrentCommand();
  logAnswer(link, *channel, *image, answer);

  switch (answer.byte(1)) {
    case upgrademsg::kStartAck:
      sendCurrentBlock(link, *channel, *image);
      break;

    case upgrademsg::kBlockStatus: {
      const bool complete = packetsArrived(answer, *image) == image->packetCount();
      const std::size_t sumAt = blockSumAt(link);
      if ((!complete || answer.u32(sumAt) != image->getCrc()) && image->countResend() > kMaxResendsPerBlock) {
        supportlog::log("%s block %d not taken after %d resends: giving up", targetWord(channel->target),
                        image->currentBlock(), kMaxResendsPerBlock);
        link.raiseUpgradeFailed(target, upgradeerror::kNoAnswer);
        break;
      }
      std::int32_t resent = 0;
      const std::int32_t count = image->packetCount();
      for (std::int32_t i = 0; i < count; ++i) {
        if (!packetArrived(answer, i)) {
          queueData(link, *channel, *image, i);
          ++resent;
        }
      }
      if (resent > 0) {
        supportlog::log("resending %d of %d packets of %s block %d", resent, count, targetWord(channel->target),
                        image->currentBlock());
        queueBlockCheck(link, *channel, *image);
        break;
      }
      if (answer.u32(sumAt) == image->getCrc()) {
        queueBlockCommit(link, *channel, *image);
      } else {
        supportlog::log("%s block %d arrived with a wrong sum: sending it again", targetWord(channel->target),
                        image->currentBlock());
        sendCurrentBlock(link, *channel, *image);
        raiseProgress(link);
      }
      break;
    }

    case upgrademsg::kCommitAck: {
      if (answer.byte(2) == 0) {
        link.raiseUpgradeFailed(target, upgradeerror::kRefused);
        break;
      }
      const auto named = static_cast<std::int32_t>(answer.u16(4));
      image->setCurrentBlock(named == image->currentBlock() ? named + 1 : named);
      if (image->currentBlock() < image->blockCount()) {
        sendCurrentBlock(link, *channel, *image);
      } else {
        queueSimple(link, *channel, upgrademsg::kImageEnd, channel->imageEnd);
      }
      raiseProgress(link);
      break;
    }

    case upgrademsg::kImageTotal: {
      Message m = newRequest(*channel, upgrademsg::kVerdict);
      m[2] = answer.u32(2) == image->totalCrc() ? 1 : 0;
      link.queueUpgradeRequest(channel->verdict, m, true, 0);
      break;
    }

    case upgrademsg::kUpgradeDone:
      raiseProgress(link);
      link.raiseUpgradeDone(target);
      // The device goes first; its completion hands over to the dongle's image, if any.
      if (target == kTargetDevice && link.upgradeImage(kTargetDongle) != nullptr) {
        queueUpgradeStart(link, kTargetDongle);
      }
      break;

    default:
      break;
  }
}

}  // namespace orbitrack
