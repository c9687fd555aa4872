#include "connection/device_connection.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <utility>

#include "core/os.h"
#include "core/shown_text.h"
#include "core/support_log.h"
#include "protocol/report_framing.h"

namespace orbitrack {

namespace {
// Report lengths beyond this are not a HID interface we can talk to; refuse them instead of
// allocating whatever a broken descriptor claims.
constexpr int kMaxReportLength = 4096;
// After a failed read (the interface is gone) the reader waits this long before reading again, so
// an unplugged receiver does not spin a core until its removal notice closes the connection.
constexpr std::int64_t kFailedReadBackoffMs = 10;

// A request's name in the support log, with its block or packet number where it has one.
struct RequestLabel {
  char text[64];
  explicit RequestLabel(const CommandRecord& command) {
    const int number = requestNumber(command.code, command.payload);
    if (number < 0) {
      std::snprintf(text, sizeof text, "%s", commandName(command.code));
    } else {
      std::snprintf(text, sizeof text, "%s %d", commandName(command.code), number);
    }
  }
};

// ": error 5: Input/output error" after a failed read or write, where the system gave a code.
std::string systemErrorClause(int code) { return code != 0 ? ": " + os::describeSystemError(code) : std::string(); }

bool isDataCode(std::int32_t code) { return code == upgradecode::kDongleData || code == upgradecode::kDeviceData; }

// A request about to be written: logged before the write, so that its line comes before its
// answer's. Data packets are left to the transfer's line per block (a 64 KiB image has 2048 of
// them). Of the rewrites, the 2nd to 4th write and then every power of two: a request left
// unanswered at the fast pace is written 2000 times before it expires.
void logWriting(const CommandRecord& command) {
  if (!supportlog::enabled() || isDataCode(command.code)) return;
  const std::int32_t n = command.writes;
  if (n == 1) {
    supportlog::log("%s", RequestLabel(command).text);
  } else if (n <= 4 || (n & (n - 1)) == 0) {
    supportlog::log("%s written again, %d%s time", RequestLabel(command).text, n, supportlog::ordinalSuffix(n));
  }
}
}  // namespace

DeviceConnection::DeviceConnection(std::string devicePath, const DeviceEntry& entry, DeviceMessageListener* listener,
                                   const Platform& platform, Driver driver)
    : devicePath_(std::move(devicePath)),
      protocolVariant_(entry.protocolVariant),
      listener_(listener),
      clock_(platform.clock != nullptr ? *platform.clock : steadyClock()),
      key_(platform.reportKey) {
  OpenError failed = openInterface(platform.transport);
  if (!failed.failed()) failed = startThreads(driver);
  if (failed.failed()) {
    supportlog::log("cannot open %s: %s (system code %d)", shownText(devicePath_).c_str(),
                    openFailureName(failed.cause), failed.systemCode);
    if (listener_ != nullptr) listener_->onOpenFailed(devicePath_, protocolVariant_, std::move(failed));
    return;
  }
  opened_ = true;
  if (listener_ != nullptr) listener_->onOpened(devicePath_, protocolVariant_);
}

OpenError DeviceConnection::openInterface(hid::Backend* transport) {
  if (devicePath_.empty()) return {OpenFailure::notPresent, 0};
  if (transport == nullptr) return {OpenFailure::other, 0};
  // The variant discovery found tells the back end which reports are the receiver's.
  hid::OpenResult opened = transport->openPath(devicePath_, variantRules(protocolVariant_).reportId);
  hid_ = std::move(opened.device);
  // A back end that failed without naming a cause still failed.
  if (!hid_) return opened.error.failed() ? opened.error : OpenError{OpenFailure::other, 0};
  inputLength_ = hid_->inputReportLength();
  outputLength_ = hid_->outputReportLength();
  // An interface whose reports cannot carry a message (or its enciphered blocks) is not opened.
  if (inputLength_ > kMaxReportLength || outputLength_ > kMaxReportLength ||
      !framing::lengthsUsable(protocolVariant_, inputLength_, outputLength_)) {
    hid_.reset();
    return {OpenFailure::unusableReportLengths, 0};
  }
  // A variant the dongle does not answer on cannot be asked about the link: it is taken as up.
  if (!variantRules(protocolVariant_).reachesDongle) linkState_ = 1;
  // The path is made fit to show only for a log that is kept.
  if (supportlog::enabled()) {
    supportlog::log("opened %s: protocol variant %d, reports of %d bytes in, %d out", shownText(devicePath_).c_str(),
                    protocolVariant_, inputLength_, outputLength_);
  }
  return {};
}

OpenError DeviceConnection::startThreads(Driver driver) {
  running_ = true;
  if (driver == Driver::caller) return {};
  try {
    readerThread_ = std::thread(&DeviceConnection::readerLoop, this);
    writerThread_ = std::thread(&DeviceConnection::writerLoop, this);
  } catch (const std::system_error& e) {
    close();
    return {OpenFailure::other, e.code().value()};
  }
  return {};
}

DeviceConnection::~DeviceConnection() { close(); }

void DeviceConnection::close() {
  running_ = false;
  fastPace_ = false;
  dongleUpgradeActive_ = false;
  deviceUpgradeActive_ = false;
  writerStop_.raise();
  // running_ is cleared first: the reader tests it after every wake-up.
  if (hid_) hid_->setEvent();
  if (readerThread_.joinable()) readerThread_.join();
  if (writerThread_.joinable()) writerThread_.join();
  {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    currentCommand_ = nullptr;
    commandQueue_.clear();
    spareRecords_.clear();
  }
  std::lock_guard<std::mutex> guard(lock_);
  hid_.reset();
  if (dongleImage_) dongleImage_->setCurrentBlock(0);
  if (deviceImage_) deviceImage_->setCurrentBlock(0);
  if (opened_.exchange(false) && supportlog::enabled()) supportlog::log("closed %s", shownText(devicePath_).c_str());
}

int DeviceConnection::lastTransportError() const {
  const int write = writeError_.load();
  return write != 0 ? write : readError_.load();
}

std::int32_t DeviceConnection::linkState() {
  std::lock_guard<std::mutex> guard(lock_);
  return linkState_;
}

// ---- queue -------------------------------------------------------------------------------------

void DeviceConnection::enqueueCommand(std::int32_t code, const Message& payload) {
  CommandRecord record;
  record.code = code;
  record.payload = payload;
  enqueue(record);
}

void DeviceConnection::enqueueRecord(const CommandRecord& record) { enqueue(record); }

void DeviceConnection::enqueue(const CommandRecord& record) {
  {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    // A preamble right behind a preamble that is still first in line would only repeat it.
    if (record.code == cmdcode::kDevicePreamble && !commandQueue_.empty() &&
        commandQueue_.front().code == cmdcode::kDevicePreamble) {
      return;
    }
    if (spareRecords_.empty()) {
      commandQueue_.push_back(record);
    } else {
      spareRecords_.front() = record;
      commandQueue_.splice(commandQueue_.end(), spareRecords_, spareRecords_.begin());
    }
    if (upgradecode::isUpgradeCode(record.code)) commandQueue_.back().timeoutMs = 10000;
  }
  // An idle writer waits for this.
  writerStop_.notify();
}

void DeviceConnection::completeCurrentCommand() {
  // Answered: the receiver is ready for the next command now, not a pace later.
  if (completeInFlight()) writerStop_.notify();
}

bool DeviceConnection::completeInFlight() {
  std::lock_guard<std::mutex> queueGuard(queueLock_);
  if (currentCommand_ == nullptr) return false;
  // The command in flight is always the queue's first entry.
  spareRecords_.splice(spareRecords_.begin(), commandQueue_, commandQueue_.begin());
  currentCommand_ = nullptr;
  return true;
}

DeviceConnection::QueueState DeviceConnection::queueState() const {
  std::lock_guard<std::mutex> queueGuard(queueLock_);
  return {currentCommand_ != nullptr, !commandQueue_.empty()};
}

std::vector<std::int32_t> DeviceConnection::queuedCodes() const {
  std::vector<std::int32_t> codes;
  queuedCodes(codes);
  return codes;
}

void DeviceConnection::queuedCodes(std::vector<std::int32_t>& codes) const {
  std::lock_guard<std::mutex> queueGuard(queueLock_);
  codes.clear();
  for (const auto& record : commandQueue_) codes.push_back(record.code);
}

std::int32_t DeviceConnection::currentCodeLocked() const {
  std::lock_guard<std::mutex> queueGuard(queueLock_);
  return currentCommand_ != nullptr ? currentCommand_->code : -1;
}

// ---- writer ------------------------------------------------------------------------------------

// Writer thread. A command in flight is written again every pace (100 ms, 5 ms during an
// upgrade) until it is answered or expires; an answer or a command queued while the writer is
// idle lets it go on at once, though never sooner than the fast pace after its last write. With
// nothing to send it sleeps until something is queued.
void DeviceConnection::writerLoop() {
  if (clock_.pause(kFirstCycleDelayMs, writerStop_)) return;
  std::int64_t next = clock_.nowMs();
  while (running_) {
    if (clock_.nowMs() >= next) {
      sendCycle();
      const QueueState after = queueState();
      next = after.inFlight || after.queued ? clock_.nowMs() + (fastPace_ ? kFastPaceMs : kSlowPaceMs)
                                            : Clock::kNoDeadline;
    }
    if (clock_.waitUntil(next, writerStop_)) return;
    if (clock_.nowMs() < next) next = nextCycleAfterNotice(next);
  }
}

// Woken before `planned`: a command was queued or the one in flight was answered.
std::int64_t DeviceConnection::nextCycleAfterNotice(std::int64_t planned) {
  const QueueState state = queueState();
  if (state.inFlight) return planned;  // its rewrite keeps the pace
  if (!state.queued) return Clock::kNoDeadline;
  return std::min(planned, std::max(clock_.nowMs(), lastWriteMs_ + kFastPaceMs));
}

void DeviceConnection::runSendCycle() { sendCycle(); }

// Writer thread: one send cycle under the connection lock.
void DeviceConnection::sendCycle() {
  std::lock_guard<std::mutex> guard(lock_);
  if (!hid_) return;
  CommandRecord* command = nullptr;
  {
    std::lock_guard<std::mutex> queueGuard(queueLock_);
    if (currentCommand_ == nullptr) {
      if (commandQueue_.empty()) return;
      currentCommand_ = &commandQueue_.front();
      outputReportBuilt_ = false;
    }
    command = currentCommand_;
  }
  // Only this thread and the handlers (both under lock_) complete the command in flight, so it
  // stays valid for the rest of the cycle.
  const std::int64_t now = clock_.nowMs();
  if (command->firstAttemptMs == 0) command->firstAttemptMs = now;
  if (command->sendDelayMs > 0 && now - command->firstAttemptMs < command->sendDelayMs) return;

  if (!outputReportBuilt_) {
    framing::buildOutputReport(command->payload, protocolVariant_, outputLength_, key_, outputReport_);
    outputReportBuilt_ = true;
  }
  ++command->writes;
  logWriting(*command);
  const int written = hid_->write(outputReport_.data(), outputReport_.size());
  if (written <= 0) {
    const int code = hid_->lastWriteError();
    writeError_ = code;
    // Once per request: an unplugged receiver fails every cycle until its removal is noticed.
    if (++command->failedWrites == 1) {
      supportlog::log("%s: write failed%s", RequestLabel(*command).text, systemErrorClause(code).c_str());
    }
    // Written again next cycle, and still tested for expiry: a receiver that takes no reports
    // (a wedged endpoint) fails every write, and would otherwise hold the command for ever.
    if (clock_.nowMs() - command->firstAttemptMs >= command->timeoutMs) expireInFlight(*command, code);
    return;
  }
  writeError_ = 0;
  lastWriteMs_ = clock_.nowMs();

  if (!command->awaitsReply) {
    completeInFlight();
    return;
  }
  command->lastSendMs = lastWriteMs_;
  if (command->lastSendMs - command->firstAttemptMs >= command->timeoutMs) expireInFlight(*command, 0);
}

// lock_ held: the command in flight had no answer, or no write of it went through, within its
// time-out. `writeError` is the system code of its last failed write, 0 when the write went through.
void DeviceConnection::expireInFlight(const CommandRecord& command, int writeError) {
  const std::int32_t code = command.code;
  if (writeError != 0) {
    supportlog::log("%s: not taken by the receiver after %d ms, %d writes failed%s", RequestLabel(command).text,
                    command.timeoutMs, command.failedWrites, systemErrorClause(writeError).c_str());
  } else {
    supportlog::log("%s: no answer after %d ms, %d writes (%d failed)", RequestLabel(command).text, command.timeoutMs,
                    command.writes, command.failedWrites);
  }
  // The event comes before the command leaves the queue, so whoever sees the queue empty also
  // finds the failure reported.
  if (upgradecode::isUpgradeCode(code)) {
    const FirmwareTarget target = upgradecode::isDeviceCode(code) ? kTargetDevice : kTargetDongle;
    raiseUpgradeFailed(target, unansweredFailure(target, code, writeError));
  }
  completeInFlight();
}

// ---- reader ------------------------------------------------------------------------------------

// Reader thread.
void DeviceConnection::readerLoop() {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(inputLength_));
  bool failing = false;  // logged once until a read succeeds again
  while (running_) {
    std::fill(buffer.begin(), buffer.end(), 0);
    const int read = hid_->read(buffer.data(), buffer.size(), -1);
    if (!running_) break;
    if (read > 0) readError_ = 0;
    if (read >= 0) failing = false;
    if (read < 0) {
      const int code = hid_->lastReadError();
      readError_ = code;
      if (!std::exchange(failing, true)) {
        supportlog::log("reading from %s failed%s", shownText(devicePath_).c_str(), systemErrorClause(code).c_str());
      }
      if (clock_.pause(kFailedReadBackoffMs, writerStop_)) break;
      continue;
    }
    takeInputReport(buffer.data(), buffer.size(), read);
  }
}

void DeviceConnection::takeInputReport(std::uint8_t* buffer, std::size_t bufferLength, int read) {
  if (read <= 0 || buffer == nullptr) return;
  const auto delivered = std::min(static_cast<std::size_t>(read), bufferLength);
  // Other collections of the interface (a mouse's) deliver their reports on the same node.
  if (!framing::inputReportBelongs(protocolVariant_, buffer, delivered)) return;
  const std::size_t offset = framing::openInputBuffer(buffer, bufferLength, protocolVariant_, key_);
  dispatchMessage(buffer + offset, bufferLength - offset);
}

void DeviceConnection::dispatchMessage(const std::uint8_t* bytes, std::size_t length) {
  std::lock_guard<std::mutex> guard(lock_);
  dispatchLocked(bytes, length);
}

void DeviceConnection::dispatchLocked(const std::uint8_t* bytes, std::size_t length) {
  Message message{};
  if (bytes != nullptr) std::memcpy(message.data(), bytes, std::min(length, message.size()));
  const std::uint8_t* body = bodyOf(message);
  switch (messageType(message)) {
    case msgtype::kDevice: handleDeviceMessage(body); break;
    case msgtype::kDongle: handleDongleMessage(body); break;
    case msgtype::kLinkNotice: handleLinkNotice(message); break;
    case msgtype::kDongleUpgrade: handleDongleUpgradeMessage(body, kUpgradeBodyLength); break;
    case msgtype::kDeviceUpgrade: handleDeviceUpgradeMessage(body, kUpgradeBodyLength); break;
    default: break;
  }
}

// ---- upgrade -----------------------------------------------------------------------------------

std::map<FirmwareTarget, ImageCheck> DeviceConnection::beginUpgrade(const UpgradeFiles& images) {
  // Files are read before the lock is taken; only the hand-over happens under it.
  std::unique_ptr<DeviceFirmwareHelper> device;
  std::unique_ptr<DeviceFirmwareHelper> dongle;
  if (auto it = images.find(kTargetDevice); it != images.end()) {
    device = std::make_unique<DeviceFirmwareHelper>(it->second, protocolVariant_);
  }
  if (auto it = images.find(kTargetDongle); it != images.end()) {
    dongle = std::make_unique<DeviceFirmwareHelper>(it->second, protocolVariant_);
  }
  return beginUpgrade(std::move(device), std::move(dongle));
}

std::map<FirmwareTarget, ImageCheck> DeviceConnection::beginUpgrade(std::unique_ptr<DeviceFirmwareHelper> device,
                                                                    std::unique_ptr<DeviceFirmwareHelper> dongle) {
  // A target whose image did not load would be told to take a body that never comes, and the
  // other target would end up with firmware that does not match it.
  std::map<FirmwareTarget, ImageCheck> failed;
  if (device && !device->loaded()) failed.emplace(kTargetDevice, device->check());
  if (dongle && !dongle->loaded()) failed.emplace(kTargetDongle, dongle->check());
  if (!failed.empty() || (!device && !dongle)) return failed;

  std::lock_guard<std::mutex> guard(lock_);
  const bool withDevice = device != nullptr;
  if (device) {
    deviceUpgradeActive_ = true;
    fastPace_ = true;
    deviceImage_ = std::move(device);
  }
  if (dongle) {
    dongleUpgradeActive_ = true;
    fastPace_ = true;
    dongleImage_ = std::move(dongle);
  }
  queueUpgradeStart(*this, withDevice ? kTargetDevice : kTargetDongle);
  return failed;
}

void DeviceConnection::handleDongleUpgradeMessage(const std::uint8_t* body, std::size_t length) {
  handleUpgradeMessage(*this, kTargetDongle, body, length);
}

void DeviceConnection::handleDeviceUpgradeMessage(const std::uint8_t* body, std::size_t length) {
  handleUpgradeMessage(*this, kTargetDevice, body, length);
}

void DeviceConnection::queueUpgradeRequest(std::int32_t code, const Message& payload, bool awaitsReply,
                                           std::int32_t sendDelayMs) {
  CommandRecord record;
  record.code = code;
  record.payload = payload;
  record.awaitsReply = awaitsReply;
  record.sendDelayMs = sendDelayMs;
  enqueue(record);
}

std::int32_t DeviceConnection::currentCommandCode() const { return currentCodeLocked(); }

DeviceFirmwareHelper* DeviceConnection::upgradeImage(FirmwareTarget target) {
  if (target == kTargetDevice) return deviceImage_.get();
  if (target == kTargetDongle) return dongleImage_.get();
  return nullptr;
}

bool DeviceConnection::upgradeActive(FirmwareTarget target) const {
  if (target == kTargetDevice) return deviceUpgradeActive_.load();
  if (target == kTargetDongle) return dongleUpgradeActive_.load();
  return false;
}

void DeviceConnection::raiseUpgradeProgress(std::int32_t total, std::int32_t progress) {
  if (listener_ != nullptr) listener_->onUpgradeProgress(devicePath_, total, progress);
}

// Reader thread, lock_ held. The device's image stays while the dongle's transfer follows: the
// progress counts blocks over both.
void DeviceConnection::raiseUpgradeDone(FirmwareTarget target) {
  const bool last = target == kTargetDongle || !dongleImage_;
  if (listener_ != nullptr) {
    if (target == kTargetDevice) listener_->onDeviceUpgradeDone(devicePath_);
    if (target == kTargetDongle) listener_->onDongleUpgradeDone(devicePath_);
  }
  if (last) endUpgradeLocked();
}

// Writer thread, lock_ held. The block is the one its data, check or commit was about; the system
// code is the reader's, whose failing reads are why no answer came (the request itself was written).
TransferFailure DeviceConnection::unansweredFailure(FirmwareTarget target, std::int32_t code, int writeError) {
  TransferFailure failure{upgradeerror::kNoAnswer, -1, 0, writeError != 0 ? writeError : readError_.load()};
  failure.writeFailed = writeError != 0;
  // The dongle channel's code of the same request.
  const std::int32_t step = upgradecode::isDeviceCode(code) ? code - upgradecode::kDeviceOffset : code;
  const bool aboutBlock = step == upgradecode::kDongleData || step == upgradecode::kDongleBlockCheck ||
                          step == upgradecode::kDongleBlockCommit;
  if (const DeviceFirmwareHelper* image = upgradeImage(target); image != nullptr && aboutBlock) {
    failure.block = image->currentBlock();
    failure.blockCount = image->blockCount();
  }
  return failure;
}

// Reader thread (a refusal) or writer thread (no answer), lock_ held.
void DeviceConnection::raiseUpgradeFailed(FirmwareTarget target, const TransferFailure& failure) {
  // A failed transfer ends the whole upgrade: the other target must not start from it.
  endUpgradeLocked();
  if (listener_ != nullptr) listener_->onUpgradeFailed(devicePath_, target, failure);
}

// lock_ held. Forgets the images and the transfer's queued requests and returns to the slow pace,
// so that no late answer can start an old image and an idle connection wakes no more often than
// one that never upgraded.
void DeviceConnection::endUpgradeLocked() {
  deviceUpgradeActive_ = false;
  dongleUpgradeActive_ = false;
  deviceImage_.reset();
  dongleImage_.reset();
  fastPace_ = false;
  std::lock_guard<std::mutex> queueGuard(queueLock_);
  for (auto it = commandQueue_.begin(); it != commandQueue_.end();) {
    const bool inFlight = &*it == currentCommand_;
    const auto next = std::next(it);
    if (!inFlight && upgradecode::isUpgradeCode(it->code))
      spareRecords_.splice(spareRecords_.begin(), commandQueue_, it);
    it = next;
  }
}

}  // namespace orbitrack
