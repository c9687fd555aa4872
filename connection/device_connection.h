#pragma once
// One open receiver interface: its reader and writer threads, the command queue, the framing and
// cipher, and the handlers of every message type.
//
// Lock order (outermost first): DeviceManager::connectionLock, lock_, queueLock_,
// DeviceManager::imagesLock, the support log's mutex. lock_ is held for one send cycle or one
// received message with the events it raises; queueLock_ for one queue operation and never while
// calling out.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/device_types.h"
#include "core/listeners.h"
#include "firmware/device_firmware_helper.h"
#include "firmware/upgrade_transfer.h"
#include "protocol/messages.h"
#include "transport/hid_transport.h"
#include "transport/platform.h"

namespace orbitrack {

struct CommandRecord {
  std::int32_t code = 0;
  Message payload{};
  std::int64_t firstAttemptMs = 0;
  std::int64_t lastSendMs = 0;
  std::int32_t timeoutMs = 5000;
  std::int32_t sendDelayMs = 0;
  bool awaitsReply = true;
  // For the support log: writes tried so far, and how many of them the transport refused.
  std::int32_t writes = 0;
  std::int32_t failedWrites = 0;
};

class DeviceConnection final : private UpgradeLink {
 public:
  static constexpr std::int64_t kFirstCycleDelayMs = 1000;
  static constexpr std::int64_t kSlowPaceMs = 100;
  static constexpr std::int64_t kFastPaceMs = 5;

  // Who runs the send cycles and hands the input reports over: the connection's own writer and
  // reader threads, or the caller one step at a time, for single-threaded and repeatable drives
  // of the handlers (fuzzing).
  enum class Driver { ownThreads, caller };

  // Opens the interface at once and raises onOpened or onOpenFailed before returning
  // (on the creating thread).
  DeviceConnection(std::string devicePath, const DeviceEntry& entry, DeviceMessageListener* listener,
                   const Platform& platform, Driver driver = Driver::ownThreads);
  ~DeviceConnection() override;
  DeviceConnection(const DeviceConnection&) = delete;
  DeviceConnection& operator=(const DeviceConnection&) = delete;

  // Stops and joins both threads, discards every command, closes the device. Not on the
  // connection's own threads. Safe to call more than once.
  void close();

  [[nodiscard]] const std::string& devicePath() const { return devicePath_; }
  [[nodiscard]] std::int32_t protocolVariant() const { return protocolVariant_; }
  [[nodiscard]] bool isOpen() const { return opened_; }
  [[nodiscard]] bool fastPace() const { return fastPace_.load(); }
  [[nodiscard]] std::int32_t linkState();
  // The system's code of the last failed write or read while none has succeeded since (a write's
  // first); 0 otherwise. Any thread.
  [[nodiscard]] int lastTransportError() const;

  // Queue operations; any thread.
  void enqueueCommand(std::int32_t code, const Message& payload);
  void enqueueRecord(const CommandRecord& record);
  // Removes the command in flight (reader thread under lock_) and lets the writer take up the next
  // one without waiting out its pace.
  void completeCurrentCommand() override;
  // Codes of the queued commands, first entry first (for inspection).
  [[nodiscard]] std::vector<std::int32_t> queuedCodes() const;
  // The same into `codes`, whose memory is reused.
  void queuedCodes(std::vector<std::int32_t>& codes) const;

  // The reader's entry into the handlers: takes lock_ and dispatches by message type.
  void dispatchMessage(const std::uint8_t* bytes, std::size_t length);

  // For Driver::caller. One cycle of the writer (without its pauses), and one input report as
  // the transport delivered it (`read` bytes at the start of `buffer`, which holds the input
  // report length and is zero-filled past what was read) through the reader's own steps.
  void runSendCycle();
  void takeInputReport(std::uint8_t* buffer, std::size_t bufferLength, int read);
  [[nodiscard]] int inputReportLength() const { return inputLength_; }
  // Code of the command in flight, or -1.
  [[nodiscard]] std::int32_t commandInFlight() const { return currentCodeLocked(); }

  // Status and version requests; any thread, they only queue.
  void queueDevicePreamble();
  void queryDeviceVersion();
  void queryInitialStatus();
  void sendDeviceFinish();
  void sendDongleFinish();

  // Upgrade start under lock_: loads every image of `images` (target -> file), sets the flags and
  // fastPace, and queues the first UpgradeStart. Device and dongle firmware are a pair: when any
  // image cannot be installed, nothing starts and nothing changes. Returns the targets whose image
  // failed with why; empty when the upgrade started.
  [[nodiscard]] std::map<FirmwareTarget, ImageCheck> beginUpgrade(const UpgradeFiles& images);
  // The same with the images loaded already (a target without one: null).
  [[nodiscard]] std::map<FirmwareTarget, ImageCheck> beginUpgrade(std::unique_ptr<DeviceFirmwareHelper> device,
                                                                  std::unique_ptr<DeviceFirmwareHelper> dongle);

 private:
  using Queue = std::list<CommandRecord>;

  // Opening, on the creating thread: the interface and its report lengths; the cause when it
  // cannot be used (hid_ then stays empty).
  [[nodiscard]] OpenError openInterface(hid::Backend* transport);
  // Then the reader and writer threads (none for Driver::caller); the cause when they cannot run.
  [[nodiscard]] OpenError startThreads(Driver driver);

  void enqueue(const CommandRecord& record);
  // Removes the command in flight without waking the writer (the writer's own completions);
  // false when there was none.
  bool completeInFlight();
  struct QueueState {
    bool inFlight;
    bool queued;
  };
  [[nodiscard]] QueueState queueState() const;
  void readerLoop();
  void writerLoop();
  // When the writer's next cycle is due after it was woken early (clock time, or kNoDeadline).
  std::int64_t nextCycleAfterNotice(std::int64_t planned);
  void sendCycle();
  void dispatchLocked(const std::uint8_t* bytes, std::size_t length);
  void endUpgradeLocked();
  std::int32_t currentCodeLocked() const;

  // Message handlers (reader thread, lock_ held); `body` is the message from byte 1 on.
  void handleDeviceMessage(const std::uint8_t* body);
  void handleDongleMessage(const std::uint8_t* body);
  void handleLinkNotice(const Message& message);
  void handleDongleUpgradeMessage(const std::uint8_t* body, std::size_t length);
  void handleDeviceUpgradeMessage(const std::uint8_t* body, std::size_t length);

  // UpgradeLink
  void queueUpgradeRequest(std::int32_t code, const Message& payload, bool awaitsReply,
                           std::int32_t sendDelayMs) override;
  std::int32_t currentCommandCode() const override;
  DeviceFirmwareHelper* upgradeImage(FirmwareTarget target) override;
  bool upgradeActive(FirmwareTarget target) const override;
  std::int32_t linkProtocolVariant() const override { return protocolVariant_; }
  void raiseUpgradeProgress(std::int32_t total, std::int32_t progress) override;
  void raiseUpgradeDone(FirmwareTarget target) override;
  void raiseUpgradeFailed(FirmwareTarget target, const TransferFailure& failure) override;
  void expireInFlight(const CommandRecord& command, int writeError);
  // The failure of a request of `code` that went unanswered (or, with a `writeError`, unwritten)
  // until its time-out.
  [[nodiscard]] TransferFailure unansweredFailure(FirmwareTarget target, std::int32_t code, int writeError);

  const std::string devicePath_;
  const std::int32_t protocolVariant_;
  std::atomic<bool> fastPace_{false};
  std::unique_ptr<hid::Device> hid_;
  DeviceMessageListener* const listener_;
  std::int32_t linkState_ = 0;  // under lock_
  mutable std::mutex lock_;
  mutable std::mutex queueLock_;
  std::thread readerThread_;
  std::thread writerThread_;
  std::atomic<bool> running_{false};
  Queue commandQueue_;                       // under queueLock_
  CommandRecord* currentCommand_ = nullptr;  // front of commandQueue_ while set; under queueLock_
  // Entries that left the queue, kept for the next ones (an upgrade queues one per packet); under
  // queueLock_. As long as the longest queue so far.
  Queue spareRecords_;
  std::unique_ptr<DeviceFirmwareHelper> dongleImage_;
  std::unique_ptr<DeviceFirmwareHelper> deviceImage_;
  std::atomic<bool> dongleUpgradeActive_{false};
  std::atomic<bool> deviceUpgradeActive_{false};

  Clock& clock_;
  const TeaKey key_;
  // Raised on close; notified when a command is queued or the one in flight is answered.
  StopSignal writerStop_;
  std::int64_t lastWriteMs_ = 0;  // writer thread (or the driving caller)
  // The report of the command in flight, built when it is first written and written again as it
  // is until it leaves the queue; writer thread, lock_ held.
  std::vector<std::uint8_t> outputReport_;
  bool outputReportBuilt_ = false;
  std::atomic<bool> opened_{false};
  // The last failed write's and read's system codes (0 after a success): writer and reader thread.
  std::atomic<int> writeError_{0};
  std::atomic<int> readError_{0};
  int inputLength_ = 0;
  int outputLength_ = 0;
};

}  // namespace orbitrack
