// What the dongle and the trackball do with each request. Everything here runs with the
// emulator's state lock held, on the thread that wrote the output report (or the timer thread for
// the delayed steps of a restart).
#include <algorithm>
#include <cstdio>

#include "emulator/emulator_state.h"
#include "emulator/firmware_file.h"
#include "protocol/report_framing.h"
#include "protocol/status_messages.h"
#include "protocol/upgrade_messages.h"

namespace orbitrack::emu {

namespace {

// The sum is a 32-bit counter that wraps on overflow, so it depends on the bytes but not on their
// order.
std::uint32_t byteSum(const std::vector<std::uint8_t>& bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t b : bytes) sum += b;
  return sum;
}

std::string tag(const Receiver& r, std::size_t iface) {
  // Nine characters of text, an int, " mi_", the interface number and ": " fit in 48 bytes for
  // every value, so the prefix is never cut.
  char text[48];
  std::snprintf(text, sizeof text, "receiver %d mi_%02u: ", r.id, static_cast<unsigned>(iface));
  return text;
}

bool matches(const PacketRef& ref, FirmwareTarget target, int block, int packet) {
  return ref.target == target && ref.block == block && ref.packet == packet;
}

// Removes the first matching entry; true when there was one.
template <typename List, typename Pred>
bool takeFirst(List& list, Pred pred) {
  // Only one entry goes per call, so an entry listed twice takes effect twice: a packet named two
  // times in the drop list is lost on its first two arrivals and stored on the third.
  const auto it = std::find_if(list.begin(), list.end(), pred);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

// The message type picks the group first, then dongle and device messages are told apart by their
// command bytes and upgrade messages by their kind. Whatever fits nothing falls through to
// unknown, which handleOutput counts and leaves unanswered.
RequestKind classifyRequest(const Message& m) {
  const int type = messageType(m);
  // A request is the status answer's layout from byte 1 on.
  auto is = [body = bodyOf(m)](const statusmsg::Command& c) { return status::answers(body, c); };
  if (type == msgtype::kDongle) {
    if (is(statusmsg::kLinkState)) return RequestKind::linkStateQuery;
    if (is(statusmsg::kDongleVersion)) return RequestKind::dongleVersionQuery;
    if (is(statusmsg::kDongleFinish)) return RequestKind::dongleFinish;
  } else if (type == msgtype::kDevice) {
    if (is(statusmsg::kDevicePreamble)) return RequestKind::devicePreamble;
    if (is(statusmsg::kDeviceVersion)) return RequestKind::deviceVersionQuery;
    if (is(statusmsg::kDeviceFinish)) return RequestKind::deviceFinish;
  } else if (type == msgtype::kDongleUpgrade || type == msgtype::kDeviceUpgrade) {
    switch (upgrade::kindOf(m)) {
      case upgrademsg::kStart: return RequestKind::upgradeStart;
      case upgrademsg::kData: return RequestKind::upgradeData;
      case upgrademsg::kBlockCheck: return RequestKind::blockCheck;
      case upgrademsg::kBlockCommit: return RequestKind::blockCommit;
      case upgrademsg::kImageEnd: return RequestKind::imageEnd;
      case upgrademsg::kVerdict: return RequestKind::imageVerdict;
      default: break;
    }
  }
  return RequestKind::unknown;
}

// ---------------------------------------------------------------------------------------------
// Transfer

void Transfer::reset() { *this = Transfer{}; }

// Bytes of the image that belong to a block: a full block for all but the last, the remainder for
// the last, and 0 for a negative block or one past the end. A body of two and a half blocks gives
// full, full, half, then 0.
int Transfer::blockLength(int block) const {
  if (block < 0) return 0;
  // Widened to 64 bits before multiplying, because a large block number times the block size could
  // overflow an int.
  const std::int64_t start = static_cast<std::int64_t>(block) * kBlockSize;
  const std::int64_t left = static_cast<std::int64_t>(bodyLength) - start;
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(kBlockSize, left));
}

int Transfer::packetCount(int block) const {
  const int size = packetSize();
  // Rounds up, so a short last packet counts as one. With 100 bytes in packets of 16 this is (100
  // + 15) / 16 = 7; an empty block gives 0 packets.
  return (blockLength(block) + size - 1) / size;
}

// The exact length the packet at this index must have, or 0 when the block has no such packet. For
// 100 bytes in packets of 16, index 6 starts at 96 and has 4 bytes, while index 7 starts at 112
// and yields 0.
int Transfer::expectedPacketLength(int block, int index) const {
  const int length = blockLength(block);
  const int start = index * packetSize();
  if (index < 0 || start >= length) return 0;
  return std::min(packetSize(), length - start);
}

// Each packet has a fixed place at index times packet size, so packets may arrive in any order.
// Input that is empty or would not fit is ignored without a sign. All packets of one block must
// use the same packet size, since sum() and joined() find every one of them with the size stored
// last.
void HeldPackets::store(int index, int packetSize, std::span<const std::uint8_t> bytes) {
  if (index < 0 || index >= kMostPacketsPerBlock || bytes.empty()) return;
  const std::size_t at = static_cast<std::size_t>(index) * static_cast<std::size_t>(packetSize);
  if (at + bytes.size() > bytes_.size()) return;
  packetSize_ = packetSize;
  std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  // A repeated packet overwrites its bytes but is counted once, which keeps the count equal to the
  // number of different packets held.
  if (lengths_[static_cast<std::size_t>(index)] == 0) ++count_;
  lengths_[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(bytes.size());
}

bool HeldPackets::holds(int index) const {
  // A length of 0 marks an empty place, which is why store() turns away empty packets.
  return index >= 0 && index < kMostPacketsPerBlock && lengths_[static_cast<std::size_t>(index)] != 0;
}

// Adds up only the packets held, so before the block is complete this is the sum of a part of it.
std::uint32_t HeldPackets::sum() const {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < lengths_.size(); ++i) {
    const std::size_t at = i * static_cast<std::size_t>(packetSize_);
    for (std::size_t k = 0; k < lengths_[i]; ++k) sum += bytes_[at + k];
  }
  return sum;
}

// Strings the held packets together in index order and closes any gap, so the result is the real
// block only when no packet is missing. handleCommit checks the count before it relies on this.
std::vector<std::uint8_t> HeldPackets::joined() const {
  std::vector<std::uint8_t> block;
  for (std::size_t i = 0; i < lengths_.size(); ++i) {
    if (lengths_[i] == 0) continue;
    const auto from = bytes_.begin() + static_cast<std::ptrdiff_t>(i * static_cast<std::size_t>(packetSize_));
    block.insert(block.end(), from, from + lengths_[i]);
  }
  return block;
}

void HeldPackets::clear() {
  // The old bytes stay in the buffer; with every length at 0 nothing reads them any more.
  lengths_.fill(0);
  count_ = 0;
}

std::uint32_t Transfer::heldSum() const { return packets.sum(); }

std::vector<std::uint8_t> Transfer::heldBlock() const { return packets.joined(); }

std::vector<std::uint8_t> Transfer::storedImage() const {
  std::vector<std::uint8_t> stored = image;
  // Cuts the image to the announced length but does not pad it, so an incomplete image stays short
  // and accepted() can tell.
  if (stored.size() > bodyLength) stored.resize(bodyLength);
  return stored;
}

// Without a verdict the transfer counts as not accepted, and a good verdict alone is not enough
// either: the committed blocks must cover the whole announced length.
bool Transfer::accepted() const { return verdict.value_or(false) && image.size() >= bodyLength; }

namespace {
// The version a target runs once it installed this transfer's image: the image's version mark, or
// the UpgradeStart's three numbers and 1; `fourth`, when set, replaces the fourth number.
std::array<int, 4> installedVersion(const Transfer& t, std::optional<int> fourth) {
  std::array<int, 4> version =
      markedVersion(t.storedImage()).value_or(std::array<int, 4>{t.version[0], t.version[1], t.version[2], 1});
  // Applied last, so it overrides the fourth number from the image's mark as well as the default
  // 1.
  if (fourth) version[3] = *fourth;
  return version;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Requests

bool Emulator::State::silenced(const Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target) const {
  return std::any_of(r.config.faults.silent.begin(), r.config.faults.silent.end(), [&](const SilenceRule& rule) {
    if (rule.kind != kind) return false;
    // The target matters only for upgrade requests, the kinds both the dongle and the trackball
    // receive. A rule without a target covers both.
    return !isUpgradeRequest(kind) || !rule.target || rule.target == target;
  });
}

namespace {
bool refersTo(const RequestRef& ref, RequestKind kind, std::optional<FirmwareTarget> target) {
  return ref.kind == kind && (!isUpgradeRequest(kind) || !ref.target || ref.target == target);
}
}  // namespace

// Goes through every rule even after one has matched, because each keeps its own count of the
// requests it has seen. Stopping early would shift the later rules by one request. lossSeen needs
// an entry for each rule.
bool Emulator::State::lostByRule(Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target) {
  bool lost = false;
  const auto& rules = r.config.faults.loseRequests;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!refersTo(rules[i].first, kind, target)) continue;
    const int seen = ++r.lossSeen[i];
    const int from = rules[i].first.nth;
    // Counting starts at 1. With nth 3 and count 2, the third and fourth matching requests are
    // lost and the fifth passes; a negative count loses everything from the third on.
    if (seen >= from && (rules[i].count < 0 || seen < from + rules[i].count)) lost = true;
  }
  return lost;
}

// Fires once, at the nth matching request, and then disarms itself, so the receiver is not pulled
// out again after it is plugged back in. Requests lost earlier in handleOutput do not reach this
// count.
bool Emulator::State::unplugsAt(Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target) {
  if (!r.unplugAtRequest || !refersTo(*r.unplugAtRequest, kind, target)) return false;
  if (++r.unplugSeen < r.unplugAtRequest->nth) return false;
  r.unplugAtRequest.reset();
  return true;
}

// Two independent triggers, each disarmed when it fires: the nth request of a kind, or the first
// data packet or block check while the target expects a given block. If the first fires, the
// second stays armed.
bool Emulator::State::stopsTakingAt(Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target) {
  if (r.stopTakingAtRequest && refersTo(*r.stopTakingAtRequest, kind, target) &&
      ++r.stopTakingSeen >= r.stopTakingAtRequest->nth) {
    r.stopTakingAtRequest.reset();
    return true;
  }
  // The block the target expects is the one a data packet or block check is about.
  if (r.stopTakingAtBlock && target && r.stopTakingAtBlock->target == *target &&
      (kind == RequestKind::upgradeData || kind == RequestKind::blockCheck)) {
    const Transfer& t = r.transfer(*target);
    // Without the started check, a rule for block 0 could match before any transfer, as no block
    // has been committed then either.
    if (t.started && t.nextBlock == r.stopTakingAtBlock->block) {
      r.stopTakingAtBlock.reset();
      return true;
    }
  }
  return false;
}

// Takes the receiver off the bus and, when a replug delay is configured, schedules its return. The
// restarting state is passed on unchanged, so unplugging does not end a restart in progress.
void Emulator::State::pullOut(Receiver& r, const std::string& when, LogLines& log) {
  if (logging_) log.push_back("receiver " + std::to_string(r.id) + ": pulled out " + when);
  changeBus(r, false, r.restarting, log);
  const int replugMs = r.config.faults.replugAfterMs;
  // A negative delay means the receiver stays out; 0 still goes through the timer.
  if (replugMs < 0) return;
  const int id = r.id;
  post(replugMs, [this, id](LogLines& log3) {
    // Looked up again by id, since the receiver may be gone when the timer fires. If it has been
    // plugged in by other means meanwhile, there is nothing left to do.
    Receiver* back = find(id);
    if (back == nullptr || back->plugged) return;
    if (logging_) log3.push_back("receiver " + std::to_string(id) + ": plugged in again");
    changeBus(*back, true, back->restarting, log3);
  });
}

// The checks run in a fixed order: random loss, foreign interface, the endpoint hanging, loss by
// rule, then the request is counted, and after that unknown messages, unplugging and silence. The
// order decides which counters move and which rules see the request, so moving a step changes what
// a fault setting means.
void Emulator::State::handleOutput(Receiver& r, std::size_t iface, std::span<const std::uint8_t> report,
                                   LogLines& log) {
  ++r.counters.outputReports;
  // Drawn for every report before it is opened, so reports to interfaces of other functions use up
  // random numbers too.
  if (r.lossRandom.chance(r.config.faults.lossProbability)) {
    ++r.counters.lost;
    if (logging_) log.push_back(tag(r, iface) + "output report lost");
    return;
  }
  const int variant = variantOfUsagePage(r.config.interfaces[iface].usagePage);
  if (!isProtocolVariant(variant)) return;  // an interface of another function: not ours to answer

  const Message m = framing::openOutputReport(report.data(), report.size(), variant, r.config.key);
  const RequestKind kind = classifyRequest(m);
  const int type = messageType(m);
  // Stays empty for the plain dongle and device messages; the fault rules and the choice of
  // handler below depend on that.
  std::optional<FirmwareTarget> target;
  if (type == msgtype::kDongleUpgrade) target = kTargetDongle;
  if (type == msgtype::kDeviceUpgrade) target = kTargetDevice;
  // The endpoint hangs at this report: neither it nor any after it is taken (State::write fails them).
  if (stopsTakingAt(r, kind, target)) {
    r.takesNoReports = true;
    if (logging_) {
      log.push_back(tag(r, iface) + "stops taking reports at a " + std::string(requestKindName(kind)) + " request" +
                    (target ? " for the " + std::string(targetWord(*target)) : std::string()));
    }
    return;
  }
  // Picked by kind, so the report is read before it is dropped; like a random loss it is no request.
  if (lostByRule(r, kind, target)) {
    ++r.counters.lost;
    if (logging_) log.push_back(tag(r, iface) + std::string(requestKindName(kind)) + " lost");
    return;
  }
  // Counted before unplugging and silence, so these requests appear here although they get no
  // answer; lost ones do not.
  ++r.counters.requests[static_cast<std::size_t>(kind)];
  if (kind == RequestKind::unknown) {
    if (logging_) {
      char text[64];
      std::snprintf(text, sizeof text, "message not understood (type %d, bytes %02X %02X)", type, m[1], m[2]);
      log.push_back(tag(r, iface) + text);
    }
    return;
  }
  // Comes before the silence check, so a request that is both silenced and set to unplug still
  // pulls the receiver out.
  if (unplugsAt(r, kind, target)) {
    pullOut(r, "at a " + std::string(requestKindName(kind)) + " request", log);
    return;
  }
  if (silenced(r, kind, target)) {
    ++r.counters.silenced;
    if (logging_) {
      log.push_back(tag(r, iface) + std::string(requestKindName(kind)) + (target ? " for the " : "") +
                    (target ? targetWord(*target) : "") + " left unanswered");
    }
    return;
  }
  if (target) {
    handleUpgrade(r, iface, m, kind, *target, log);
  } else if (type == msgtype::kDongle) {
    handleDongle(r, iface, m, kind, log);
  } else {
    handleDevice(r, iface, m, kind, log);
  }
}

void Emulator::State::handleDongle(Receiver& r, std::size_t iface, const Message& m, RequestKind kind, LogLines& log) {
  Message a = status::answerTo(m);
  switch (kind) {
    case RequestKind::linkStateQuery:
      status::parametersOf(a)[0] = r.link ? 1 : 0;
      if (logging_) log.push_back(tag(r, iface) + "link state query -> " + (r.link ? "up" : "down"));
      answer(r, iface, a, log);
      break;
    case RequestKind::dongleVersionQuery:
      std::copy(r.dongleVersion.begin(), r.dongleVersion.end(), status::parametersOf(a));
      if (logging_) log.push_back(tag(r, iface) + "dongle version query -> " + versionNumbersText(r.dongleVersion));
      answer(r, iface, a, log);
      break;
    case RequestKind::dongleFinish: {
      if (logging_) {
        log.push_back(tag(r, iface) + "dongle finish -> done" +
                      (r.dongle.completed ? ", restarting" : ", nothing to install"));
      }
      // The answer goes first and the restart is timed from its delay. Restarting sooner would
      // take the dongle off the bus before the host could read the answer.
      const int delay = answer(r, iface, a, log);
      if (r.dongle.completed) restartDongle(r, delay + r.config.actAfterAnswerMs, log);
      break;
    }
    default: break;
  }
}

void Emulator::State::handleDevice(Receiver& r, std::size_t iface, const Message& m, RequestKind kind, LogLines& log) {
  // Trackball requests travel through the dongle, so without a link they get no answer at all, not
  // an error. The sender sees the same silence as for a lost report.
  if (!r.deviceReachable()) {
    ++r.counters.ignored;
    if (logging_)
      log.push_back(tag(r, iface) + std::string(requestKindName(kind)) + ": no trackball link, not relayed");
    return;
  }
  Message a = status::answerTo(m);
  switch (kind) {
    case RequestKind::devicePreamble:
      status::parametersOf(a)[0] = r.config.preambleValue;
      if (logging_) log.push_back(tag(r, iface) + "trackball preamble -> done");
      answer(r, iface, a, log);
      break;
    case RequestKind::deviceVersionQuery:
      std::copy(r.deviceVersion.begin(), r.deviceVersion.end(), status::parametersOf(a));
      if (logging_) log.push_back(tag(r, iface) + "trackball version query -> " + versionNumbersText(r.deviceVersion));
      answer(r, iface, a, log);
      break;
    case RequestKind::deviceFinish: {
      if (logging_) {
        log.push_back(tag(r, iface) + "trackball finish -> done" +
                      (r.device.completed ? ", restarting" : ", nothing to install"));
      }
      const int delay = answer(r, iface, a, log);
      // Only a completed transfer leads to a restart; a finish without one is answered and changes
      // nothing.
      if (r.device.completed) restartDevice(r, delay + r.config.actAfterAnswerMs, log);
      break;
    }
    default: break;
  }
}

void Emulator::State::restartDongle(Receiver& r, int afterMs, LogLines&) {
  // The finish command installs what the transfer completed; a transfer that ended with a bad
  // verdict is discarded and the dongle comes back with its old firmware.
  const bool install = r.dongle.accepted();
  const auto version = installedVersion(r.dongle, r.config.newDongleFourth);
  // Cleared at once, so a repeated finish is answered but does not schedule a second restart.
  r.dongle.completed = false;
  const int id = r.id;
  post(afterMs, [this, id, install, version](LogLines& log) {
    Receiver* rr = find(id);
    if (rr == nullptr) return;
    if (logging_) log.push_back("receiver " + std::to_string(id) + ": dongle restarts");
    // Only the restarting state changes; whether the receiver is plugged in is taken as it stands
    // at that moment, since it may have been pulled out while the timer ran.
    changeBus(*rr, rr->plugged, true, log);
    post(rr->config.restartDelayMs, [this, id, install, version](LogLines& log2) {
      Receiver* back = find(id);
      if (back == nullptr) return;
      // The new version appears only when the dongle is back, and without an accepted image the
      // old numbers stay.
      if (install) {
        setVersionNumbers(back->dongleVersion, version[0], version[1], version[2], version[3]);
      }
      if (logging_)
        log2.push_back("receiver " + std::to_string(id) + ": dongle back with " +
                       versionNumbersText(back->dongleVersion));
      changeBus(*back, back->plugged, false, log2);
    });
  });
}

void Emulator::State::restartDevice(Receiver& r, int afterMs, LogLines&) {
  // Same pattern as restartDongle: the outcome is fixed before the timers start and a repeated
  // finish finds nothing to install. The difference is that the dongle stays on the bus and only
  // the link goes down and up.
  const bool install = r.device.accepted();
  const auto version = installedVersion(r.device, r.config.newDeviceFourth);
  r.device.completed = false;
  // The trackball reboots at once; the dongle notices the lost link a moment later.
  r.deviceRestarting = true;
  const int id = r.id;
  post(afterMs, [this, id, install, version](LogLines& log) {
    Receiver* rr = find(id);
    if (rr == nullptr) return;
    changeLink(*rr, false, log);
    post(rr->config.deviceRestartMs, [this, id, install, version](LogLines& log2) {
      Receiver* back = find(id);
      if (back == nullptr) return;
      if (install) {
        setVersionNumbers(back->deviceVersion, version[0], version[1], version[2], version[3]);
      }
      // Cleared before the link comes up, so the trackball no longer counts as restarting when the
      // link change takes effect.
      back->deviceRestarting = false;
      if (logging_)
        log2.push_back("receiver " + std::to_string(id) + ": trackball back with " +
                       versionNumbersText(back->deviceVersion));
      changeLink(*back, true, log2);
    });
  });
}

// One path for both targets, each with its own Transfer. The sequence is start, then for each
// block its data packets, a block check and a commit, and finally image end and verdict.
// Everything but data is answered from here or from handleCommit.
void Emulator::State::handleUpgrade(Receiver& r, std::size_t iface, const Message& m, RequestKind kind,
                                    FirmwareTarget target, LogLines& log) {
  // Who a log line names, made only when there is a log: most requests log nothing.
  const std::string who = logging_ ? tag(r, iface) + targetWord(target) + " " : std::string();
  if (target == kTargetDevice && !r.deviceReachable()) {
    ++r.counters.ignored;
    if (logging_) log.push_back(who + std::string(requestKindName(kind)) + ": no trackball link, not relayed");
    return;
  }
  Transfer& t = r.transfer(target);
  // Data is let through because handleUpgradeData makes the same check itself and can name the
  // packet in its log line.
  if (kind != RequestKind::upgradeStart && kind != RequestKind::upgradeData && !t.started) {
    ++r.counters.ignored;
    if (logging_) log.push_back(who + std::string(requestKindName(kind)) + " without a started transfer: ignored");
    return;
  }
  switch (kind) {
    case RequestKind::upgradeStart: {
      // The writer repeats the start until its answer arrives, always before any data, so starting
      // afresh on every copy loses nothing.
      t.reset();
      t.started = true;
      // Remembered from the interface that carried the start, because the later block status is
      // laid out by this variant's rules.
      t.variant = variantOfUsagePage(r.config.interfaces[iface].usagePage);
      const upgrade::Start start = upgrade::readStart(m);
      t.bodyLength = start.bodyLength;
      t.version = {start.version[0], start.version[1], start.version[2]};
      if (logging_) {
        log.push_back(who + "upgrade start: " + std::to_string(t.bodyLength) + " bytes, version " +
                      std::to_string(t.version[0]) + "." + std::to_string(t.version[1]) + "." +
                      std::to_string(t.version[2]) + " -> start acknowledged");
      }
      answer(r, iface, upgrade::buildAnswer(typeByteOf(m), upgrademsg::kStartAck), log);
      break;
    }
    case RequestKind::upgradeData: handleUpgradeData(r, t, m, target, log); break;
    case RequestKind::blockCheck: {
      // Kept for the commit, which compares it with the sum of the packets held then. A later
      // check of the same block replaces it.
      t.toolSum = upgrade::readBlockCheck(m).blockSum;
      upgrade::BlockStatus status;
      const int count = t.packetCount(t.nextBlock);
      int held = 0;
      // Marks each packet of the expected block that is held, so the writer can tell from the
      // answer which ones to send again.
      for (int index = 0; index < count; ++index) {
        if (!t.packets.holds(index)) continue;
        status.markArrived(index);
        ++held;
      }
      status.sum = t.heldSum();
      const std::uint32_t sum = status.sum;
      const Message a = upgrade::buildBlockStatus(typeByteOf(m), variantRules(t.variant), status);
      if (logging_) {
        char text[128];
        std::snprintf(text, sizeof text, "block check of block %d: %d of %d packets held, sum %08X (tool's %08X)",
                      t.nextBlock, held, count, static_cast<unsigned>(sum), static_cast<unsigned>(*t.toolSum));
        log.push_back(who + text);
      }
      answer(r, iface, a, log);
      break;
    }
    case RequestKind::blockCommit: handleCommit(r, iface, t, m, target, log); break;
    case RequestKind::imageEnd: {
      t.ended = true;
      // Summed over the blocks committed so far and not over the announced length, so a missing
      // block normally shows as a different total.
      const std::uint32_t total = byteSum(t.storedImage());
      const Message a = upgrade::buildImageTotal(typeByteOf(m), {total});
      if (logging_) {
        char text[96];
        std::snprintf(text, sizeof text, "image end -> image total %08X over %zu bytes", static_cast<unsigned>(total),
                      t.storedImage().size());
        log.push_back(who + text);
      }
      answer(r, iface, a, log);
      break;
    }
    case RequestKind::imageVerdict: {
      // A bad verdict completes the transfer too. The finish command then still restarts the
      // target, but accepted() is false and the old version stays.
      t.verdict = upgrade::readVerdict(m).good;
      t.completed = true;
      if (logging_) log.push_back(who + "verdict " + (*t.verdict ? "good" : "bad") + " -> upgrade done");
      answer(r, iface, upgrade::buildAnswer(typeByteOf(m), upgrademsg::kUpgradeDone), log);
      break;
    }
    default: break;
  }
}

// Data packets get no answer of their own, whether stored, dropped or rejected; the writer learns
// the result from the next block check. A packet carries an index but no block number here, so it
// is always taken for the block expected next.
void Emulator::State::handleUpgradeData(Receiver& r, Transfer& t, const Message& m, FirmwareTarget target,
                                        LogLines& log) {
  const upgrade::Data data = upgrade::readData(m);
  const int index = data.index;
  const int length = data.length;
  const std::string who = logging_ ? "receiver " + std::to_string(r.id) + ": " + targetWord(target) + " packet " +
                                         std::to_string(index) + " of block " + std::to_string(t.nextBlock)
                                   : std::string();
  if (!t.started) {
    ++r.counters.ignored;
    if (logging_) log.push_back(who + " without a started transfer: ignored");
    return;
  }
  // Applied before the length check, so a matching packet uses up its drop entry even if it would
  // have been rejected. Once the entry is gone, the resent packet gets through.
  if (takeFirst(r.dropPackets, [&](const PacketRef& p) { return matches(p, target, t.nextBlock, index); })) {
    ++r.counters.packetsDropped;
    if (logging_) log.push_back(who + " lost");
    return;
  }
  const int expected = t.expectedPacketLength(t.nextBlock, index);
  // The length must match exactly, so a short packet is accepted only as the last of the last
  // block. A wrong one leaves its place as it was.
  if (expected == 0 || length != expected) {
    ++r.counters.packetsRejected;
    if (logging_) {
      log.push_back(who + " rejected: " + std::to_string(length) + " bytes where " + std::to_string(expected) +
                    " belong");
    }
    return;
  }
  // The length matched a packet's, so it is within the request's bytes.
  std::array<std::uint8_t, kPacketSize> bytes{};
  std::copy_n(data.bytes.begin(), length, bytes.begin());
  if (takeFirst(r.corruptPackets, [&](const PacketRef& p) { return matches(p, target, t.nextBlock, index); })) {
    // Inverting one byte always changes the byte sum (by 255 - 2b, never 0).
    bytes[0] = static_cast<std::uint8_t>(~bytes[0]);
    ++r.counters.packetsCorrupted;
    if (logging_) log.push_back(who + " damaged on the way");
  }
  // A damaged packet is stored and counted like any other, so the block status shows it as arrived
  // and only the sum gives it away. Sending it again overwrites it.
  t.packets.store(index, t.packetSize(), {bytes.data(), static_cast<std::size_t>(length)});
  ++r.counters.packetsStored;
  if (logging_) log.push_back(who + " stored (" + std::to_string(length) + " bytes)");
}

// Takes a block into the image only if it is the one expected, complete and, where the tool gave a
// sum, equal to it. A refusal keeps the packets and the tool's sum, so the writer can resend what
// is wrong and commit again.
void Emulator::State::handleCommit(Receiver& r, std::size_t iface, Transfer& t, const Message& m, FirmwareTarget target,
                                   LogLines& log) {
  const upgrade::Commit commit = upgrade::readCommit(m);
  const int block = commit.block;
  const int count = commit.packetCount;
  const int expectedCount = t.packetCount(block);
  std::string reason;
  bool accepted = false;
  bool fresh = false;
  // With block 5 expected, a commit of 4 is a repeat, 5 is examined below, and 3 or 6 are refused.
  // The repeat must not append the block a second time, so it leaves fresh false.
  if (block + 1 == t.nextBlock) {
    // A repeat of the commit just accepted (its answer was late or lost): accept it again.
    accepted = true;
  } else if (block != t.nextBlock) {
    reason = "not the block expected (" + std::to_string(t.nextBlock) + ")";
  } else if (takeFirst(r.refuseCommits, [&](const BlockRef& b) { return b.target == target && b.block == block; })) {
    reason = "refused by fault";
  } else if (expectedCount == 0 || count != expectedCount) {
    reason = "packet count " + std::to_string(count) + " where " + std::to_string(expectedCount) + " belong";
  } else if (t.packets.count() != expectedCount) {
    // The announced count may be right while packets are still missing; joining them would close
    // the gap and shift the rest of the image.
    reason = "packets missing";
  } else if (t.toolSum && *t.toolSum != t.heldSum()) {
    // Compared only if a block check came since the last accepted commit; without one the block is
    // taken without comparing sums.
    reason = "block sum differs from the tool's";
  } else {
    accepted = true;
    fresh = true;
  }

  if (fresh) {
    const std::vector<std::uint8_t> data = t.heldBlock();
    // Blocks are accepted in order, so the image ends where this block begins; the resize keeps
    // the block at its own offset.
    t.image.resize(static_cast<std::size_t>(block) * kBlockSize);
    t.image.insert(t.image.end(), data.begin(), data.end());
    // Packets and sum belong to the block just taken. Left in place, they would count as the next
    // block's packets and make its commit fail or store old data.
    t.packets.clear();
    t.toolSum.reset();
    ++t.nextBlock;
    ++r.counters.commitsAccepted;
  } else if (!accepted) {
    ++r.counters.commitsRefused;
  }
  const Message a = upgrade::buildCommitAck(typeByteOf(m), {accepted, commit.block});
  if (logging_) {
    log.push_back(tag(r, iface) + targetWord(target) + " commit of block " + std::to_string(block) + " -> " +
                  (accepted ? (fresh ? "accepted" : "accepted again") : "refused: " + reason));
  }
  const int delay = answer(r, iface, a, log);

  // Only a fresh acceptance triggers this, and the rule is disarmed at once, so it fires a single
  // time. The acknowledgement has already been handed over with its delay, so the unplug comes
  // after it.
  if (fresh && r.unplugAfterCommit && r.unplugAfterCommit->target == target && r.unplugAfterCommit->block == block) {
    r.unplugAfterCommit.reset();
    const int id = r.id;
    post(delay + r.config.actAfterAnswerMs, [this, id](LogLines& log2) {
      Receiver* rr = find(id);
      // The receiver may have been removed or unplugged while the timer ran; pulling it out again
      // would schedule a second replug.
      if (rr == nullptr || !rr->plugged) return;
      pullOut(*rr, "during the transfer", log2);
    });
  }
}

}  // namespace orbitrack::emu
