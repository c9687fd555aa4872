#pragma once
// Inside of the emulator: the shared state behind Emulator and its in-process back ends, the timer
// thread, and the per-handle input queues. Not part of the public interface.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "emulator/emulator.h"

namespace orbitrack::emu {

// Small seeded generator (splitmix64) so that fault choices repeat exactly for a seed.
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  // True with probability p; draws nothing when p is 0 or less, so an unused fault leaves the
  // sequence of the others alone.
  bool chance(double p);
  int below(int n);  // 0..n-1

 private:
  std::uint64_t state_;
};

// The timer thread: runs posted tasks at their time on the emulator's clock, in time order, and in
// posting order among tasks due at the same time.
class Scheduler {
 public:
  explicit Scheduler(Clock& clock);
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void post(int delayMs, std::function<void()> task);
  // Drops the pending tasks, ends the thread and joins it. Not on the timer thread itself.
  void stop();
  // Drops the pending tasks; the thread goes on waiting for new ones.
  void clear();

 private:
  void run();

  Clock& clock_;
  std::mutex mutex_;
  StopSignal wake_;  // notified when a task is posted, raised by stop(); taken without mutex_
  std::multimap<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> tasks_;  // key: due ms, sequence
  std::uint64_t nextSeq_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the members above are ready
};

// What one queue has handed over to a HandOverWatcher and not yet seen taken up: the items it
// holds, and the item it gave out last until its taker comes back for the next one.
class HandOverCount {
 public:
  explicit HandOverCount(HandOverWatcher* watcher) : watcher_(watcher) {}
  ~HandOverCount() { release(held_); }
  HandOverCount(const HandOverCount&) = delete;
  HandOverCount& operator=(const HandOverCount&) = delete;

  void added() {
    ++held_;
    if (watcher_ != nullptr) watcher_->handedOver();
  }
  // The taker is back: what it took last is taken up.
  void takerBack() {
    if (!givenOut_) return;
    givenOut_ = false;
    release(1);
  }
  void givenOut() { givenOut_ = true; }  // after takerBack(), for the item just taken
  // Items that will never be taken (dropped with a stopped queue).
  void dropped(std::size_t count) { release(count); }

 private:
  void release(std::size_t count) {
    count = std::min(count, held_);
    held_ -= count;
    if (watcher_ == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) watcher_->takenUp();
  }

  HandOverWatcher* watcher_;
  std::size_t held_ = 0;  // queued items plus the one given out
  bool givenOut_ = false;
};

// Input reports waiting for one open handle, as the kernel's per-reader buffer holds them.
class InputQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit InputQueue(HandOverWatcher* watcher = nullptr) : handOver_(watcher) {}

  void push(std::span<const std::uint8_t> report);  // copied; dropped when the buffer is full
  void markGone();
  void clear();  // drops the reports waiting
  void setEvent();
  [[nodiscard]] bool gone() const;
  // Report-ID rule of the transport: a leading 0 is removed, any other report delivered whole;
  // `raw` keeps every report whole.
  [[nodiscard]] int read(std::uint8_t* buffer, std::size_t length, int timeoutMs, bool raw);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::vector<std::uint8_t>> reports_;
  // Buffers of reports already read, which the next reports are copied into.
  std::vector<std::vector<std::uint8_t>> spare_;
  bool gone_ = false;
  bool wake_ = false;
  HandOverCount handOver_;  // under mutex_
};

struct Notice {
  bool added = false;
  std::string path;
};

// Notices waiting for one notice source.
class NoticeQueue {
 public:
  explicit NoticeQueue(HandOverWatcher* watcher = nullptr) : handOver_(watcher) {}

  void push(Notice notice);
  void stop();
  // Waits for a notice; false once stopped.
  [[nodiscard]] bool pop(Notice& out);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Notice> notices_;
  bool stopped_ = false;
  HandOverCount handOver_;  // under mutex_
};

// The packets of one block held so far, each at its place in the block. Fixed buffers: storing a
// packet allocates nothing, and neither does copying a receiver's state.
class HeldPackets {
 public:
  // Packet `index` of `bytes.size()` bytes at `index * packetSize`; the caller checked that it
  // belongs in the block (a later copy replaces an earlier one).
  void store(int index, int packetSize, std::span<const std::uint8_t> bytes);
  [[nodiscard]] bool holds(int index) const;
  [[nodiscard]] int count() const { return count_; }
  [[nodiscard]] std::uint32_t sum() const;
  // The held packets one after the other, in index order.
  [[nodiscard]] std::vector<std::uint8_t> joined() const;
  void clear();

 private:
  std::array<std::uint8_t, kBlockSize> bytes_{};
  std::array<std::uint16_t, kMostPacketsPerBlock> lengths_{};  // 0: not held
  int packetSize_ = 0;
  int count_ = 0;
};

// One target's side of an upgrade transfer.
struct Transfer : TransferState {
  int variant = 0;                       // of the interface the start came in on
  HeldPackets packets;                   // packets of nextBlock held so far
  std::optional<std::uint32_t> toolSum;  // block sum named by the latest BlockCheck
  std::vector<std::uint8_t> image;       // committed blocks in order

  void reset();
  [[nodiscard]] int packetSize() const { return packetSizeOfVariant(variant); }
  [[nodiscard]] int blockLength(int block) const;
  [[nodiscard]] int packetCount(int block) const;
  [[nodiscard]] int expectedPacketLength(int block, int index) const;
  [[nodiscard]] std::uint32_t heldSum() const;
  [[nodiscard]] std::vector<std::uint8_t> heldBlock() const;
  [[nodiscard]] std::vector<std::uint8_t> storedImage() const;  // cut to the body length
  [[nodiscard]] bool accepted() const;                          // complete and confirmed by a good verdict
};

struct Receiver {
  Receiver(int id, const ReceiverConfig& config);
  // The faults still to come, and what they have matched, afresh from config.faults: when added,
  // and when Emulator::setFaults changes them.
  void armFaults();

  int id;
  ReceiverConfig config;
  bool plugged = true;
  bool restarting = false;        // dongle off the bus between DongleFinish and its return
  bool deviceRestarting = false;  // trackball rebooting after DeviceFinish
  std::uint64_t busEpoch = 0;     // counts departures from the bus; stale deliveries check it
  bool link = true;
  VersionBlock dongleVersion;
  VersionBlock deviceVersion;
  Transfer dongle;
  Transfer device;
  Counters counters;
  Random lossRandom;
  Random answerRandom;
  // Faults still to come (the one-shot ones are removed when used).
  std::vector<PacketRef> dropPackets;
  std::vector<PacketRef> corruptPackets;
  std::vector<BlockRef> refuseCommits;
  std::optional<BlockRef> unplugAfterCommit;
  std::optional<RequestRef> unplugAtRequest;
  std::optional<RequestRef> stopTakingAtRequest;
  std::optional<BlockRef> stopTakingAtBlock;
  std::vector<int> lossSeen;    // per loss rule: the requests it matched so far
  int unplugSeen = 0;           // the requests unplugAtRequest matched so far
  int stopTakingSeen = 0;       // the requests stopTakingAtRequest matched so far
  bool takesNoReports = false;  // wedged by a stop-taking fault, until it leaves the bus
  // An arrival on the bus that watchers were told of and the tool has not acted on yet (see
  // HandOverWatcher), with the enumerations since.
  bool arrivalHandedOver = false;
  int enumerationsSinceArrival = 0;
  std::vector<std::vector<std::weak_ptr<InputQueue>>> openQueues;  // per interface

  [[nodiscard]] bool onBus() const { return plugged && !restarting; }
  [[nodiscard]] bool deviceReachable() const { return link && !deviceRestarting; }
  Transfer& transfer(FirmwareTarget target) { return target == kTargetDongle ? dongle : device; }
};

// Lines for the logger, gathered under the state lock and written after it is released.
using LogLines = std::vector<std::string>;

class Emulator::State {
 public:
  State(Clock& clock, HandOverWatcher* watcher) : watcher_(watcher), scheduler_(clock) {}
  ~State();

  // ---- Facade (any thread; each takes the lock).
  int addReceiver(const ReceiverConfig& config);
  bool setPlugged(int id, bool plugged);
  bool setLink(int id, bool up);
  void shutdown();                              // stops the timer, fails every handle, ends every notice source
  void reset();                                 // Emulator::reset
  bool restore(int id, const Receiver& saved);  // Emulator::restore
  bool setFaults(int id, const Faults& faults);
  void setLogger(std::function<void(const std::string&)> logger);

  // ---- In-process back end.
  struct OpenResult {
    std::shared_ptr<InputQueue> queue;
    int receiverId = -1;
    std::size_t interfaceIndex = 0;
    std::uint64_t busEpoch = 0;
    int inputLength = 0;
    int outputLength = 0;
  };
  std::vector<hid::DeviceInfo> enumerate();
  // Empty when the path is not on the bus, or (with `refusal` set) when its receiver refuses.
  std::optional<OpenResult> open(const std::string& path, OpenFailure* refusal = nullptr);
  bool setOpenRefusal(int id, OpenFailure refusal);
  std::shared_ptr<NoticeQueue> watch();
  bool reportLengths(const std::string& path, std::uint16_t& inputLength, std::uint16_t& outputLength);
  // Returns the bytes written or -1; `*error` gets the system's code of a failure, 0 when it
  // has none.
  int write(const OpenResult& handle, const std::uint8_t* data, std::size_t length, int* error);

  mutable std::mutex mutex;
  std::vector<std::unique_ptr<Receiver>> receivers;  // index = id

  Receiver* find(int id) const;

 private:
  // Everything below runs with `mutex` held.
  std::string pathOf(const Receiver& r, std::size_t iface) const;
  void changeBus(Receiver& r, bool plugged, bool restarting, LogLines& log);
  void enterBus(Receiver& r, LogLines& log);
  void leaveBus(Receiver& r, LogLines& log);
  // Returns whether a watcher was told.
  bool notifyWatchers(const Notice& notice);
  // The tool acted on the receiver's latest arrival, or it left the bus again.
  void arrivalTakenUp(Receiver& r);
  void changeLink(Receiver& r, bool up, LogLines& log);
  void sendLinkNotice(Receiver& r);
  void deliver(Receiver& r, std::size_t iface, std::span<const std::uint8_t> report);
  // Frames and sends an answer on the interface the request came in on, with the answer faults.
  // Returns the delay after which the answer reaches the tool.
  int answer(Receiver& r, std::size_t iface, const Message& message, LogLines& log);
  void post(int delayMs, std::function<void(LogLines&)> task);
  void scheduleFlap(int id, int periodMs);

  void handleOutput(Receiver& r, std::size_t iface, std::span<const std::uint8_t> report, LogLines& log);
  void handleDongle(Receiver& r, std::size_t iface, const Message& m, RequestKind kind, LogLines& log);
  void handleDevice(Receiver& r, std::size_t iface, const Message& m, RequestKind kind, LogLines& log);
  void handleUpgrade(Receiver& r, std::size_t iface, const Message& m, RequestKind kind, FirmwareTarget target,
                     LogLines& log);
  void handleUpgradeData(Receiver& r, Transfer& t, const Message& m, FirmwareTarget target, LogLines& log);
  void handleCommit(Receiver& r, std::size_t iface, Transfer& t, const Message& m, FirmwareTarget target,
                    LogLines& log);
  void restartDongle(Receiver& r, int afterMs, LogLines& log);
  void restartDevice(Receiver& r, int afterMs, LogLines& log);
  bool silenced(const Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target) const;
  bool lostByRule(Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target);
  bool unplugsAt(Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target);
  // Whether this request wedges the receiver (a stop-taking fault); the fault is then used up.
  bool stopsTakingAt(Receiver& r, RequestKind kind, std::optional<FirmwareTarget> target);
  // Off the bus now; back after replugAfterMs unless that is negative.
  void pullOut(Receiver& r, const std::string& when, LogLines& log);

  void emit(const LogLines& log);

  bool shutdown_ = false;
  std::uint64_t resets_ = 0;  // tasks posted before a reset do nothing after it
  std::vector<std::weak_ptr<NoticeQueue>> watchers_;
  std::mutex loggerMutex_;  // serialises logger calls; never held together with `mutex`
  std::function<void(const std::string&)> logger_;
  bool logging_ = false;                   // under `mutex`: whether lines are worth building
  std::vector<std::uint8_t> padBuffer_;    // under `mutex`: a short output report, padded
  std::vector<std::uint8_t> frameBuffer_;  // under `mutex`: the input report being sent
  HandOverWatcher* watcher_;
  Scheduler scheduler_;

  friend class Emulator;
};

// Identifies a request from its deciphered message.
[[nodiscard]] RequestKind classifyRequest(const Message& message);

}  // namespace orbitrack::emu
