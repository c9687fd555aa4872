// The upgrade transfer's answer handlers, fuzzed in memory: the in-memory half of connection_input.
// A small link plays the connection (its queue, the command in flight, the images, the end of an
// upgrade as DeviceConnection ends it) and the receiver's right answers take the transfer to a
// checkpoint the input names, a target's request of any phase at any block, without a cipher, a
// file or a recorded exchange; from there the input answers anything. Each checkpoint is reached
// once per process and kept: an input starts from a copy of it.
//
// The input: as fuzz/upgrade_transfer.h describes it.
//
// Checked after every operation: a handler completes only the command in flight; every request
// queued is one of the channel's, its data packets are the image's bytes of its block, its
// checks and commits name a block the image has; progress counts within the images' blocks; each
// target ends at most once, the device before the dongle, failures with the no-answer or refused
// code; after the end nothing of the transfer is queued.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "firmware/upgrade_transfer.h"
#include "fuzz/connection_script.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/upgrade_transfer.h"
#include "protocol/upgrade_messages.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;
using namespace orbitrack::fuzz::transfer;

namespace {

std::uint8_t typeOf(FirmwareTarget target) {
  return target == kTargetDevice ? msgtype::kDeviceUpgrade : msgtype::kDongleUpgrade;
}

// The request codes of a target's channel, start first (upgradecode's order).
int codeOf(FirmwareTarget target, int phase) {
  return upgradecode::kDongleStart + phase + (target == kTargetDevice ? upgradecode::kDeviceOffset : 0);
}
FirmwareTarget targetOf(int code) { return upgradecode::isDeviceCode(code) ? kTargetDevice : kTargetDongle; }
int phaseOf(int code) {
  return code - upgradecode::kDongleStart - (upgradecode::isDeviceCode(code) ? upgradecode::kDeviceOffset : 0);
}

// A queued request as the link keeps it: its payload is checked when it is queued, and of it only
// a commit's block is read again (to answer it), so no message is copied per request.
struct Request {
  int code;
  bool awaitsReply;
  std::uint16_t commitBlock;  // a commit's; 0 for the other requests
};

// The link's queue: requests taken from the front leave the storage in place until the queue is
// empty (or half of it is taken), so that neither taking one nor copying the queue moves the rest.
class RequestQueue {
 public:
  void push_back(const Request& r) { items_.push_back(r); }
  [[nodiscard]] bool empty() const { return head_ == items_.size(); }
  [[nodiscard]] const Request& front() const { return items_[head_]; }
  void pop_front() {
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ > 64 && head_ * 2 > items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  [[nodiscard]] auto begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  [[nodiscard]] auto end() const { return items_.end(); }
  // Removes the requests from the `skip`th on that `drop` takes, keeping the order of the rest.
  template <typename Drop>
  void removeFrom(std::size_t skip, Drop drop) {
    items_.erase(std::remove_if(items_.begin() + static_cast<std::ptrdiff_t>(head_ + skip), items_.end(), drop),
                 items_.end());
  }

 private:
  std::vector<Request> items_;
  std::size_t head_ = 0;
};

// A link of an upgrade just begun. Copies are whole links (the images they hold are their own),
// and a copy assigned over another reuses its memory.
class Link final : public UpgradeLink {
 public:
  Link(int variant, bool withDevice)
      : variant_(variant),
        withDevice_(withDevice),
        deviceStore_(scriptImage(variant, kTargetDevice)),
        dongleStore_(scriptImage(variant, kTargetDongle)),
        deviceHeld_(withDevice),
        dongleHeld_(true) {
    totalBlocks_ = dongleStore_.blockCount() + (withDevice ? deviceStore_.blockCount() : 0);
    deviceActive_ = withDevice;
    dongleActive_ = true;
  }

  // From here on every request queued is checked. Those before the checkpoint are the same for
  // every input that names it, and the seeds check them, from the earlier checkpoints.
  void check() { checking_ = true; }

  // As beginUpgrade starts it: the device first when it has an image.
  void begin() { queueUpgradeStart(*this, withDevice_ ? kTargetDevice : kTargetDongle); }

  void queueUpgradeRequest(std::int32_t code, const Message& payload, bool awaitsReply, std::int32_t) override {
    require(upgradecode::isUpgradeCode(code), "a transfer request of no upgrade code");
    require(payload[0] == typeOf(targetOf(code)), "a request of one channel's code in the other's message type");
    if (checking_) checkRequest(code, payload);
    const std::uint16_t commitBlock = phaseOf(code) == 3 ? upgrade::readCommit(payload).block : 0;
    queue_.push_back({code, awaitsReply, commitBlock});
  }
  void completeCurrentCommand() override {
    require(inFlight_, "a handler completed a command that was not in flight");
    queue_.pop_front();
    inFlight_ = false;
  }
  std::int32_t currentCommandCode() const override { return inFlight_ ? queue_.front().code : -1; }
  DeviceFirmwareHelper* upgradeImage(FirmwareTarget target) override {
    if (target == kTargetDevice) return deviceHeld_ ? &deviceStore_ : nullptr;
    return target == kTargetDongle && dongleHeld_ ? &dongleStore_ : nullptr;
  }
  bool upgradeActive(FirmwareTarget target) const override {
    return target == kTargetDevice ? deviceActive_ : target == kTargetDongle && dongleActive_;
  }
  std::int32_t linkProtocolVariant() const override { return variant_; }
  void raiseUpgradeProgress(std::int32_t total, std::int32_t progress) override {
    require(!ended_, "progress after the upgrade ended");
    require(total == totalBlocks_ && progress >= 0 && progress <= total, "progress outside the images' blocks");
  }
  void raiseUpgradeDone(FirmwareTarget target) override {
    require(!ended_, "done after the upgrade ended");
    if (target == kTargetDevice) {
      require(withDevice_ && !deviceDone_, "the device done twice or without its image");
      deviceDone_ = true;
      return;
    }
    require(!withDevice_ || deviceDone_, "the dongle done before the device");
    end();
  }
  void raiseUpgradeFailed(FirmwareTarget target, const TransferFailure& failure) override {
    require(!ended_, "a failure after the upgrade ended");
    require(failure.errorCode == upgradeerror::kRefused || failure.errorCode == upgradeerror::kNoAnswer,
            "a failure's code");
    require(target == kTargetDongle || !deviceDone_, "the device failed after it was done");
    end();
  }

  // The front request goes out; one that awaits an answer is then in flight. False when nothing
  // went.
  bool cycle() {
    if (queue_.empty() || inFlight_) return false;
    if (queue_.front().awaitsReply) {
      inFlight_ = true;
    } else {
      queue_.pop_front();
    }
    return true;
  }

  // The requests go out up to the next that awaits an answer, which is then in flight.
  void sendAhead() {
    while (!inFlight_ && cycle()) {
    }
  }

  // The requests go out up to the next that awaits an answer, and the receiver answers it
  // rightly; false when none awaits one.
  bool answerRightly() {
    sendAhead();
    if (!inFlight_) return false;
    const Request& r = queue_.front();
    const FirmwareTarget target = targetOf(r.code);
    DeviceFirmwareHelper* image = upgradeImage(target);
    const std::uint8_t type = typeOf(target);
    Message m{};
    switch (phaseOf(r.code)) {
      case 0: m = upgrade::buildAnswer(type, upgrademsg::kStartAck); break;
      case 2: {
        upgrade::BlockStatus status;
        const int packets = image != nullptr ? image->packetCount() : 0;
        for (int i = 0; i < packets; ++i) status.markArrived(i);
        status.sum = image != nullptr ? image->getCrc() : 0;
        m = upgrade::buildBlockStatus(type, variantRules(variant_), status);
        break;
      }
      case 3: m = upgrade::buildCommitAck(type, {true, r.commitBlock}); break;
      case 4: m = upgrade::buildImageTotal(type, {image != nullptr ? image->totalCrc() : 0}); break;
      case 5: m = upgrade::buildAnswer(type, upgrademsg::kUpgradeDone); break;
      default: return false;
    }
    deliver(target, m.data() + 1, m.size() - 1);
    return true;
  }

  void deliver(FirmwareTarget target, const std::uint8_t* body, std::size_t length) {
    handleUpgradeMessage(*this, target, body, length);
    if (ended_) {
      require(std::none_of(queue_.begin() + (inFlight_ ? 1 : 0), queue_.end(),
                           [](const Request& r) { return upgradecode::isUpgradeCode(r.code); }),
              "transfer requests queued after the upgrade ended");
    }
  }

  [[nodiscard]] bool ended() const { return ended_; }
  [[nodiscard]] std::optional<Request> inFlight() const {
    if (!inFlight_) return std::nullopt;
    return queue_.front();
  }

 private:
  void checkRequest(int code, const Message& payload) {
    const DeviceFirmwareHelper* image = upgradeImage(targetOf(code));
    require(image != nullptr, "a request for a target without an image");
    switch (phaseOf(code)) {
      case 1: {
        const upgrade::Data data = upgrade::readData(payload);
        const std::span<const std::uint8_t> packet = image->packetBytes(data.index);
        require(data.length >= 1 && data.length == packet.size(), "a data packet not of its packet's length");
        require(std::equal(packet.begin(), packet.end(), data.bytes.begin()),
                "a data packet's bytes are not the image's");
        break;
      }
      case 2:
        require(upgrade::readBlockCheck(payload).blockSum == image->getCrc(), "a check without its block's sum");
        break;
      case 3:
        require(upgrade::readCommit(payload).block < image->blockCount(), "a commit of a block the image lacks");
        break;
      default: break;
    }
  }

  // As DeviceConnection::endUpgradeLocked: the images go, and the transfer's queued requests but
  // the one in flight.
  void end() {
    ended_ = true;
    deviceActive_ = false;
    dongleActive_ = false;
    deviceHeld_ = false;
    dongleHeld_ = false;
    queue_.removeFrom(inFlight_ ? 1 : 0, [](const Request& r) { return upgradecode::isUpgradeCode(r.code); });
  }

  int variant_;
  bool withDevice_;
  DeviceFirmwareHelper deviceStore_;
  DeviceFirmwareHelper dongleStore_;
  bool deviceHeld_;  // the stores are the upgrade's images while it has them
  bool dongleHeld_;
  std::int32_t totalBlocks_ = 0;
  bool deviceActive_ = false;
  bool dongleActive_ = false;
  bool deviceDone_ = false;
  bool ended_ = false;
  RequestQueue queue_;
  bool inFlight_ = false;
  bool checking_ = false;
};

// The right answers until `code` is in flight with its image at `block` or later (or the upgrade
// ended): the checkpoint the input starts from.
void enter(Link& link, int code, int block) {
  for (int guard = 0; guard < 2000 && !link.ended(); ++guard) {
    link.cycle();
    const std::optional<Request> r = link.inFlight();
    if (!r) continue;
    const DeviceFirmwareHelper* image = link.upgradeImage(targetOf(r->code));
    if (r->code == code && (image == nullptr || image->currentBlock() >= block)) return;
    link.answerRightly();
  }
}

FirmwareTarget targetByte(std::uint8_t b) { return (b & 1) != 0 ? kTargetDevice : kTargetDongle; }

// An answer's target byte: bit 0 the device, bit 1 the requests go out first up to one that awaits
// an answer, so that an answer to the block check behind a block's packets takes one operation.
FirmwareTarget answerTarget(std::uint8_t b, Link& link) {
  if ((b & 2) != 0) link.sendAhead();
  return targetByte(b);
}

constexpr int kPhases = 6;
constexpr int kBlocks = 2;  // the images' block count: a checkpoint's block is one of them

int checkpointIndex(int variant, bool withDevice, FirmwareTarget target, int phase, int block) {
  const int images = withDevice ? 1 : 0;
  const int device = target == kTargetDevice ? 1 : 0;
  return (((variant * 2 + images) * 2 + device) * kPhases + phase) * kBlocks + block;
}

// The upgrade's first request: the start of the device when it has an image, else the dongle's.
// (Its checkpoint at block 1 is never reached: the right answers there run to the upgrade's end.)
bool isFirstRequest(bool withDevice, FirmwareTarget target, int phase, int block) {
  return phase == 0 && block == 0 && (target == kTargetDevice) == withDevice;
}

// Every checkpoint an input can name, reached once per process (before the first input, so that
// no input's coverage holds the way there). The first request's is kept as the link before the
// upgrade begins: the begin is one step, and then it stays in every such input's coverage.
const std::vector<Link>& checkpoints() {
  static const std::vector<Link> made = [] {
    std::vector<Link> links;
    for (int variant = 0; variant < 3; ++variant) {
      for (const bool withDevice : {false, true}) {
        for (const FirmwareTarget target : {kTargetDongle, kTargetDevice}) {
          for (int phase = 0; phase < kPhases; ++phase) {
            for (int block = 0; block < kBlocks; ++block) {
              require(static_cast<int>(links.size()) == checkpointIndex(variant, withDevice, target, phase, block),
                      "the checkpoints' order");
              Link& link = links.emplace_back(variant, withDevice);
              if (isFirstRequest(withDevice, target, phase, block)) continue;
              link.begin();
              // Data packets await no answer: their checkpoint is the block check that follows them.
              enter(link, codeOf(target, phase == 1 ? 2 : phase), block);
            }
          }
        }
      }
    }
    return links;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)checkpoints();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const int variant = in.u8() % 3;
  const bool withDevice = (in.u8() & 1) != 0;
  const FirmwareTarget target = targetByte(in.u8());
  const int phase = in.u8() % kPhases;
  const int block = in.u8() % kBlocks;
  // One link for every input, set to a copy of its checkpoint: the memory it holds is reused.
  static Link link = checkpoints().front();
  link = checkpoints()[static_cast<std::size_t>(checkpointIndex(variant, withDevice, target, phase, block))];
  if (isFirstRequest(withDevice, target, phase, block)) {
    link.begin();
    enter(link, codeOf(target, phase), block);
  }
  link.check();

  while (!in.empty()) {
    switch (static_cast<Op>(in.u8() % static_cast<std::uint8_t>(Op::count))) {
      case Op::cycle: link.cycle(); break;
      case Op::right: link.answerRightly(); break;
      case Op::answer: {
        const FirmwareTarget to = answerTarget(in.u8(), link);
        Message m{};
        m[0] = typeOf(to);
        m[1] = kKinds[in.u8() % std::size(kKinds)];
        const auto rest = in.bytes(in.u8());
        std::copy_n(rest.begin(), std::min(rest.size(), m.size() - 2), m.begin() + 2);
        link.deliver(to, m.data() + 1, m.size() - 1);
        break;
      }
      case Op::raw: {
        const FirmwareTarget to = answerTarget(in.u8(), link);
        const auto body = in.bytes(in.u8());
        link.deliver(to, body.data(), body.size());
        break;
      }
      case Op::count: break;
    }
  }
  return 0;
}
