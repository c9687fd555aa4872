#include "firmware/upgrade_transfer.h"

#include <algorithm>
#include <array>

#include "core/byte_order.h"
#include "core/support_log.h"
#include "protocol/upgrade_messages.h"

namespace orbitrack {

namespace {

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
  const std::int32_t count = image.packetCount();
  for (std::int32_t i = 0; i < count; ++i) arrived += status.arrived(i) ? 1 : 0;
  return arrived;
}

const char* answerName(std::uint8_t kind);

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
    default: supportlog::log("answer: %s %s", who, answerName(upgrade::kindOf(answer))); break;
  }
}

void queueData(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image, std::int32_t index) {
  const Message m =
      upgrade::buildData(channel.messageType, static_cast<std::uint16_t>(index), image.packetBytes(index));
  // Packets are written once; the following block check finds the ones that got lost.
  link.queueUpgradeRequest(channel.data, m, false, 0);
}

void queueBlockCheck(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image) {
  const Message m = upgrade::buildBlockCheck(channel.messageType, {image.getCrc()});
  link.queueUpgradeRequest(channel.blockCheck, m, true, 0);
}

void sendCurrentBlock(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image) {
  const std::int32_t count = image.packetCount();
  supportlog::log("sending %s block %d of %d: %d packets", targetWord(channel.target), image.currentBlock(),
                  image.blockCount(), count);
  for (std::int32_t i = 0; i < count; ++i) queueData(link, channel, image, i);
  queueBlockCheck(link, channel, image);
}

void queueBlockCommit(UpgradeLink& link, const Channel& channel, const DeviceFirmwareHelper& image) {
  const upgrade::Commit commit{static_cast<std::uint16_t>(image.currentBlock()),
                               static_cast<std::uint8_t>(image.packetCount())};
  const Message m = upgrade::buildCommit(channel.messageType, commit);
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

// ---- the answers ---------------------------------------------------------------------------------

// One awaited answer of a channel, with the image it is about.
struct Answer {
  UpgradeLink& link;
  const Channel& channel;
  DeviceFirmwareHelper& image;
  const Message& message;
};

// The transfer of the channel ends here, at the block it was on.
void failAtCurrentBlock(const Answer& a, std::int32_t errorCode) {
  a.link.raiseUpgradeFailed(a.channel.target, {errorCode, a.image.currentBlock(), a.image.blockCount(), 0});
}

// The target took the start: the first block follows.
void onStartAccepted(const Answer& a) { sendCurrentBlock(a.link, a.channel, a.image); }

// Packets the block status misses are sent again, followed by another check; the count of them.
std::int32_t resendMissingPackets(const Answer& a, const upgrade::BlockStatus& status) {
  std::int32_t resent = 0;
  const std::int32_t count = a.image.packetCount();
  for (std::int32_t i = 0; i < count; ++i) {
    if (!status.arrived(i)) {
      queueData(a.link, a.channel, a.image, i);
      ++resent;
    }
  }
  if (resent > 0) {
    supportlog::log("resending %d of %d packets of %s block %d", resent, count, targetWord(a.channel.target),
                    a.image.currentBlock());
    queueBlockCheck(a.link, a.channel, a.image);
  }
  return resent;
}

// Every packet arrived: a matching sum commits the block, another sends it whole again.
void commitOrResendBlock(const Answer& a, const upgrade::BlockStatus& status) {
  if (status.sum == a.image.getCrc()) {
    queueBlockCommit(a.link, a.channel, a.image);
    return;
  }
  supportlog::log("%s block %d arrived with a wrong sum: sending it again", targetWord(a.channel.target),
                  a.image.currentBlock());
  sendCurrentBlock(a.link, a.channel, a.image);
  raiseProgress(a.link);
}

void onBlockStatus(const Answer& a) {
  const upgrade::BlockStatus status = blockStatusOf(a.link, a.message);
  const bool complete = packetsArrived(status, a.image) == a.image.packetCount();
  if ((!complete || status.sum != a.image.getCrc()) && a.image.countResend() > kMaxResendsPerBlock) {
    supportlog::log("%s block %d not taken after %d resends: giving up", targetWord(a.channel.target),
                    a.image.currentBlock(), kMaxResendsPerBlock);
    failAtCurrentBlock(a, upgradeerror::kNoAnswer);
    return;
  }
  if (resendMissingPackets(a, status) > 0) return;
  commitOrResendBlock(a, status);
}

// A committed block moves on to the block after the one the target names (or to that one, when
// it names another); after the last block the image's end is asked for its sum.
void onCommitAck(const Answer& a) {
  const upgrade::CommitAck ack = upgrade::readCommitAck(a.message);
  if (!ack.accepted) {
    failAtCurrentBlock(a, upgradeerror::kRefused);
    return;
  }
  const std::int32_t named = ack.block;
  a.image.setCurrentBlock(named == a.image.currentBlock() ? named + 1 : named);
  if (a.image.currentBlock() < a.image.blockCount()) {
    sendCurrentBlock(a.link, a.channel, a.image);
  } else {
    a.link.queueUpgradeRequest(a.channel.imageEnd, upgrade::buildImageEnd(a.channel.messageType), true, 0);
  }
  raiseProgress(a.link);
}

// The target's sum over the whole image decides the verdict it is sent.
void onImageTotal(const Answer& a) {
  const upgrade::Verdict verdict{upgrade::readImageTotal(a.message).total == a.image.totalCrc()};
  a.link.queueUpgradeRequest(a.channel.verdict, upgrade::buildVerdict(a.channel.messageType, verdict), true, 0);
}

void onUpgradeDone(const Answer& a) {
  raiseProgress(a.link);
  a.link.raiseUpgradeDone(a.channel.target);
  // The device goes first; its completion hands over to the dongle's image, if any.
  if (a.channel.target == kTargetDevice && a.link.upgradeImage(kTargetDongle) != nullptr) {
    queueUpgradeStart(a.link, kTargetDongle);
  }
}

// Each answer the transfer knows: its words in the log, the request of the channel it answers,
// and its handler.
struct AnswerRule {
  std::uint8_t kind;
  const char* name;
  std::int32_t Channel::*answers;
  void (*handle)(const Answer&);
};

constexpr std::array<AnswerRule, 5> kAnswerRules{{
    {upgrademsg::kStartAck, "upgrade start accepted", &Channel::start, onStartAccepted},
    {upgrademsg::kBlockStatus, "block status", &Channel::blockCheck, onBlockStatus},
    {upgrademsg::kCommitAck, "block commit", &Channel::blockCommit, onCommitAck},
    {upgrademsg::kImageTotal, "image sum", &Channel::imageEnd, onImageTotal},
    {upgrademsg::kUpgradeDone, "upgrade done", &Channel::verdict, onUpgradeDone},
}};

const AnswerRule* answerRuleOf(std::uint8_t kind) {
  for (const AnswerRule& rule : kAnswerRules) {
    if (rule.kind == kind) return &rule;
  }
  return nullptr;
}

const char* answerName(std::uint8_t kind) {
  const AnswerRule* rule = answerRuleOf(kind);
  return rule != nullptr ? rule->name : "unknown answer";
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
void handleUpgradeMessage(UpgradeLink& link, FirmwareTarget target, const std::uint8_t* body, std::size_t length) {
  const Channel* channel = channelOf(target);
  if (channel == nullptr) return;
  const Message answer = upgrade::fromBody(channel->messageType, body, length);
  const AnswerRule* rule = answerRuleOf(upgrade::kindOf(answer));
  if (rule == nullptr) return;
  // Late answers (after a failure or a time-out) and answers of a channel that was never
  // started find no matching command in flight and are dropped.
  if (!link.upgradeActive(target) || link.currentCommandCode() != channel->*rule->answers) {
    supportlog::log("answer: %s %s, not awaited", targetWord(channel->target), rule->name);
    return;
  }
  DeviceFirmwareHelper* image = link.upgradeImage(target);
  if (image == nullptr) return;
  link.completeCurrentCommand();
  logAnswer(link, *channel, *image, answer);
  rule->handle({link, *channel, *image, answer});
}

}  // namespace orbitrack
