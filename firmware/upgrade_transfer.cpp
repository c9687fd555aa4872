#include "firmware/upgrade_transfer.h"

#include <algorithm>

#include "core/byte_order.h"
#include "core/support_log.h"
#include "protocol/upgrade_messages.h"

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

// A block status's bitmap and sum, where the link's variant puts them.
upgrade::BlockStatus blockStatusOf(const UpgradeLink& link, const Message& answer) {
  return upgrade::readBlockStatus(answer, variantRules(link.linkProtocolVariant()));
}

// How many packets of the current block a block status says arrived.
std::int32_t packetsArrived(const upgrade::BlockStatus& status, const DeviceFirmwareHelper& image) {
  std::int32_t arrived = 0;
  for (std::int32_t i = 0; i < image.packetCount(); ++i) arrived += status.arrived(i) ? 1 : 0;
  return arrived;
}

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
               const Message& answer) {
  if (!supportlog::enabled()) return;
  const char* who = targetWord(channel.target);
  switch (upgrade::kindOf(answer)) {
    case upgrademsg::kBlockStatus: {
      const upgrade::BlockStatus status = blockStatusOf(link, answer);
      supportlog::log("answer: %s block status for block %d, %d of %d packets, sum %s", who, image.currentBlock(),
                      packetsArrived(status, image), image.packetCount(),
                      status.sum == image.getCrc() ? "matches" : "differs");
      break;
    }
    case upgrademsg::kCommitAck: {
      const upgrade::CommitAck ack = upgrade::readCommitAck(answer);
      supportlog::log("answer: %s block commit %s, names block %u", who, ack.accepted ? "accepted" : "refused",
                      static_cast<unsigned>(ack.block));
      break;
    }
    case upgrademsg::kImageTotal:
      supportlog::log("answer: %s image sum %s", who,
                      upgrade::readImageTotal(answer).total == image.totalCrc() ? "matches" : "differs");
      break;
    default:
      supportlog::log("answer: %s %s", who, answerName(upgrade::kindOf(answer)));
      break;
  }
}

void queueData(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image,
               std::int32_t index) {
  const FirmwarePacket packet = image.getPacket(index);
  const upgrade::Data data{static_cast<std::uint16_t>(index), static_cast<std::uint8_t>(packet.length), packet.data};
  // Packets are written once; the following block check finds the ones that got lost.
  link.queueUpgradeRequest(channel.data, upgrade::buildData(channel.messageType, data), false, 0);
}

void queueBlockCheck(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image) {
  const Message m = upgrade::buildBlockCheck(channel.messageType, {image.getCrc()});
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
  const upgrade::Commit commit{static_cast<std::uint16_t>(image.currentBlock()),
                               static_cast<std::uint8_t>(image.packetCount())};
  const Message m = upgrade::buildCommit(channel.messageType, commit);
  // The target needs a moment to write the block before it is asked to commit it.
  link.queueUpgradeRequest(channel.blockCommit, m, true, kCommitSendDelayMs);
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
  upgrade::Start start;
  start.bodyLength = le::load32(&header[fwheader::kBodyLength]);
  start.version = {header[fwheader::kVersionA], header[fwheader::kVersionB], header[fwheader::kVersionC]};
  link.queueUpgradeRequest(channel.start, upgrade::buildStart(channel.messageType, start), true, 0);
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
  const Message answer = upgrade::fromBody(channel->messageType, body, length);
  const std::uint8_t kind = upgrade::kindOf(answer);

  std::int32_t expected = -1;
  switch (kind) {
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
    supportlog::log("answer: %s %s, not awaited", targetWord(channel->target), answerName(kind));
    return;
  }
  DeviceFirmwareHelper* image = link.upgradeImage(target);
  if (image == nullptr) return;
  link.completeCurrentCommand();
  logAnswer(link, *channel, *image, answer);

  switch (kind) {
    case upgrademsg::kStartAck:
      sendCurrentBlock(link, *channel, *image);
      break;

    case upgrademsg::kBlockStatus: {
      const upgrade::BlockStatus status = blockStatusOf(link, answer);
      const bool complete = packetsArrived(status, *image) == image->packetCount();
      if ((!complete || status.sum != image->getCrc()) && image->countResend() > kMaxResendsPerBlock) {
        supportlog::log("%s block %d not taken after %d resends: giving up", targetWord(channel->target),
                        image->currentBlock(), kMaxResendsPerBlock);
        link.raiseUpgradeFailed(target, upgradeerror::kNoAnswer);
        break;
      }
      std::int32_t resent = 0;
      const std::int32_t count = image->packetCount();
      for (std::int32_t i = 0; i < count; ++i) {
        if (!status.arrived(i)) {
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
      if (status.sum == image->getCrc()) {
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
      const upgrade::CommitAck ack = upgrade::readCommitAck(answer);
      if (!ack.accepted) {
        link.raiseUpgradeFailed(target, upgradeerror::kRefused);
        break;
      }
      const std::int32_t named = ack.block;
      image->setCurrentBlock(named == image->currentBlock() ? named + 1 : named);
      if (image->currentBlock() < image->blockCount()) {
        sendCurrentBlock(link, *channel, *image);
      } else {
        link.queueUpgradeRequest(channel->imageEnd, upgrade::buildImageEnd(channel->messageType), true, 0);
      }
      raiseProgress(link);
      break;
    }

    case upgrademsg::kImageTotal: {
      const upgrade::Verdict verdict{upgrade::readImageTotal(answer).total == image->totalCrc()};
      link.queueUpgradeRequest(channel->verdict, upgrade::buildVerdict(channel->messageType, verdict), true, 0);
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
