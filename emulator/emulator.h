#pragma once
// The emulated receiver: a USB dongle with one or more HID interfaces and, behind its wireless
// link, the trackball. It answers the status, version and upgrade requests as the hardware does,
// keeps what an upgrade transferred, restarts after the end-of-upgrade commands, and injects the
// faults its configuration asks for. Tests reach it in-process through createBackend(); the
// orbitrack-receiver-emu program serves the same back end over a socket.
//
// Threads: the emulator owns one timer thread (delayed answers, restarts, link changes), which
// keeps the time of the clock it is given: the system's steady clock in the emulator program, the
// tool's own clock in a test, so that restarts, latencies and faults pass in the test's virtual
// time. Requests are handled on the thread that writes the output report. Lock order: the
// emulator's state lock, then an open interface's queue lock or a notice queue's lock, then the
// timer's lock, then a HandOverWatcher's lock; none of them is held while a logger or a notice
// sink runs.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/device_types.h"
#include "core/open_error.h"
#include "core/product.h"
#include "protocol/messages.h"
#include "transport/hid_transport.h"

namespace orbitrack::emu {

// One HID interface (top-level collection) of the receiver.
struct InterfaceConfig {
  std::uint16_t usagePage = kUsagePageVariant0;  // any other value: an interface that never answers
  int inputLength = 65;                          // report-ID byte included
  int outputLength = 65;                         // report-ID byte included
  bool hasProduct = true;
  std::string product = kProduct.receiverName;
  // Set for an interface that enumerates with other IDs than the receiver's.
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
};

// The system's code of a write that a receiver which takes no reports fails, as the platform's
// HID write gives it after its time-out: ETIMEDOUT from hidraw, ERROR_TIMEOUT on Windows.
[[nodiscard]] int takesNoReportsError();

// The 15-byte version block of a version answer; the version numbers a.b.c.d sit at B6, B7, B8, B14.
using VersionBlock = std::array<std::uint8_t, 15>;
[[nodiscard]] VersionBlock makeVersionBlock(int a, int b, int c, int d);
void setVersionNumbers(VersionBlock& block, int a, int b, int c, int d);
// "a.b.c.d" of a block (always four numbers).
[[nodiscard]] std::string versionNumbersText(const VersionBlock& block);

// The requests the receiver tells apart; also the keys of the counters and of silence rules.
enum class RequestKind : int {
  linkStateQuery,
  dongleVersionQuery,
  deviceVersionQuery,
  devicePreamble,
  dongleFinish,
  deviceFinish,
  upgradeStart,
  upgradeData,
  blockCheck,
  blockCommit,
  imageEnd,
  imageVerdict,
  unknown,  // a message the receiver does not understand (also one deciphered with a wrong key)
};
inline constexpr std::size_t kRequestKindCount = static_cast<std::size_t>(RequestKind::unknown) + 1;
[[nodiscard]] std::string_view requestKindName(RequestKind kind);  // e.g. "image-end"
[[nodiscard]] std::optional<RequestKind> parseRequestKind(std::string_view name);
[[nodiscard]] bool isUpgradeRequest(RequestKind kind);

// A point of an upgrade transfer: packet `packet` of block `block` of the image for `target`.
struct PacketRef {
  FirmwareTarget target = kTargetDevice;
  int block = 0;
  int packet = 0;
};
struct BlockRef {
  FirmwareTarget target = kTargetDevice;
  int block = 0;
};
// Requests of this kind get no answer and have no effect. For the upgrade kinds `target` picks a
// channel (none: both); it is not used for the other kinds.
struct SilenceRule {
  RequestKind kind = RequestKind::unknown;
  std::optional<FirmwareTarget> target;
};
// Request number `nth` (1: the first) of a kind among those that reach the receiver; `target` as
// in SilenceRule.
struct RequestRef {
  RequestKind kind = RequestKind::unknown;
  std::optional<FirmwareTarget> target;
  int nth = 1;
};
// `count` requests of a kind lost in a row from `first` on (negative: every one from there on):
// a single lost copy that the tool sends again, or a target that stops answering part way.
struct RequestLoss {
  RequestRef first;
  int count = 1;
};

// Faults, all off by default. Random choices come from the receiver's seed, so the same seed and
// the same sequence of requests give the same faults.
struct Faults {
  double lossProbability = 0.0;           // share of output reports the receiver never sees
  std::vector<PacketRef> dropPackets;     // each lost the first time it arrives
  std::vector<PacketRef> corruptPackets;  // each stored with a damaged byte the first time it arrives
  std::vector<BlockRef> refuseCommits;    // each commit refused once (CommitAck byte 2 = 0)
  std::vector<SilenceRule> silent;
  std::vector<RequestLoss> loseRequests;  // counted in `lost`, not in `requests`
  // After the accepted commit of this block the receiver is pulled out; it comes back after
  // replugAfterMs (negative: only plug() brings it back). Happens once.
  std::optional<BlockRef> unplugAfterCommit;
  // The same when this request arrives, before the receiver acts on it. Happens once.
  std::optional<RequestRef> unplugAtRequest;
  int replugAfterMs = -1;
  // From this request on the receiver takes no reports, as a wedged endpoint: the write of this
  // request and of every output report after it fails with takesNoReportsError() (on a real
  // receiver after the USB time-out), nothing is answered, and reads see nothing; until the
  // receiver leaves the bus. Happens once.
  std::optional<RequestRef> stopTakingAtRequest;
  // The same from the first data packet or block check of this block on.
  std::optional<BlockRef> stopTakingAtBlock;
  int latencyMs = 0;                  // every answer is delivered this much later
  double duplicateProbability = 0.0;  // an answer is delivered twice in a row
  double lateProbability = 0.0;       // an answer is delivered once more, lateDelayMs later
  int lateDelayMs = 300;
  double unknownMessageProbability = 0.0;  // an answer is preceded by a message of an unknown type
  int linkFlapMs = 0;                      // > 0: the link toggles every this many milliseconds
  // Every open of the receiver's interfaces fails so: accessDenied plays a hidraw node without
  // the udev rule, busy one that another program holds. none: opens work.
  OpenFailure refuseOpen = OpenFailure::none;
};

struct ReceiverConfig {
  ReceiverConfig();  // the product's IDs, the build's key, one interface of usage page 0xFFFC

  std::uint16_t vendorId;
  std::uint16_t productId;
  std::vector<InterfaceConfig> interfaces;
  TeaKey key;  // the key the receiver's firmware holds; another one makes it deaf to the tool
  VersionBlock dongleVersion = makeVersionBlock(1, 0, 0, 1);
  VersionBlock deviceVersion = makeVersionBlock(1, 2, 3, 1);
  bool linkUp = true;         // trackball linked when the receiver is plugged in
  int restartDelayMs = 1500;  // dongle off the bus after DongleFinish
  int deviceRestartMs = 500;  // trackball link down after DeviceFinish
  // Pause between an answer reaching the tool and the target acting on it (restarting after a
  // finish, leaving the bus after a commit), so that the tool reads the answer first, as it does
  // with the hardware.
  int actAfterAnswerMs = 30;
  // After an upgrade each target reports the four numbers of the version mark of the image it
  // installed (see firmware_file.h); an image without one gives the three numbers of its
  // UpgradeStart and 1. When set, these replace the fourth number either way.
  std::optional<int> newDongleFourth;
  std::optional<int> newDeviceFourth;
  std::uint8_t preambleValue = 0x01;  // byte 4 of the DevicePreamble answer
  Faults faults;
  std::uint64_t seed = 1;
};

struct Counters {
  std::uint64_t outputReports = 0;  // reports written to the receiver's interfaces
  std::uint64_t lost = 0;           // of those, lost by the loss faults
  std::uint64_t badReportId = 0;    // writes refused for a wrong report ID
  std::uint64_t notTaken = 0;       // writes failed since the receiver takes no reports (the first included)
  std::uint64_t opensRefused = 0;   // opens refused by Faults::refuseOpen
  std::array<std::uint64_t, kRequestKindCount> requests{};  // requests seen, per kind
  std::uint64_t silenced = 0;                               // requests left unanswered by a silence rule
  std::uint64_t ignored = 0;                                // requests that did not fit the receiver's state
  std::uint64_t answers = 0;                                // answers sent (duplicates and late copies included)
  std::uint64_t notices = 0;                                // link notices sent
  std::uint64_t packetsStored = 0;
  std::uint64_t packetsRejected = 0;  // wrong index or length for the block the target expects
  std::uint64_t packetsDropped = 0;   // by the drop-packet fault
  std::uint64_t packetsCorrupted = 0;
  std::uint64_t commitsAccepted = 0;
  std::uint64_t commitsRefused = 0;

  [[nodiscard]] std::uint64_t count(RequestKind kind) const { return requests[static_cast<std::size_t>(kind)]; }
};

// What a target knows of its latest upgrade transfer.
struct TransferState {
  bool started = false;
  std::uint32_t bodyLength = 0;
  std::array<std::uint8_t, 3> version{};  // the three numbers of the UpgradeStart
  int nextBlock = 0;                      // block the target expects next
  bool ended = false;                     // ImageEnd seen
  std::optional<bool> verdict;            // ImageVerdict byte 2 != 0
  bool completed = false;                 // UpgradeDone sent, waiting for the finish command
};

// Told of what the receiver has handed to the tool and the tool has not yet taken up: an input
// report until its reader comes back for the next one, a notice until the notice source comes
// back for the next one, an arrival on the bus (or what is on the bus when a notice source
// starts) until the tool opens one of the receiver's interfaces or has enumerated twice since. A virtual clock that
// knows of it keeps still meanwhile, so that the tool acts on each answer and arrival at the virtual time it came,
// however slowly its threads run. Called from any thread, under the emulator's locks: it must call nothing of the
// emulator's.
class HandOverWatcher {
 public:
  virtual ~HandOverWatcher() = default;
  virtual void handedOver() = 0;
  virtual void takenUp() = 0;
};

struct Receiver;

// What one receiver is at a moment: its targets' transfers, versions, link, counters, random
// generators and the faults still to come; not its open handles. Emulator::snapshot() takes it,
// Emulator::restore() puts it back.
class ReceiverSnapshot {
 private:
  std::shared_ptr<const Receiver> receiver_;
  friend class Emulator;
};

class Emulator {
 public:
  // The timer runs on `clock`, which must outlive the emulator; so must `watcher` (may be null).
  explicit Emulator(Clock& clock = steadyClock(), HandOverWatcher* watcher = nullptr);
  ~Emulator();  // stops and joins the timer thread; open devices then fail, notice sources end
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Adds a receiver and plugs it in; returns its id (0, 1, ...), which its paths end with.
  int addReceiver(const ReceiverConfig& config);
  // Pulls every receiver out and forgets it, and drops what the timer still had to do, so that
  // the next receiver added is receiver 0 again; for a caller that runs many short scenarios on
  // one emulator and its timer thread (fuzzing). Open devices fail from then on.
  void reset();
  // A receiver's state as it is now; nullopt for an unknown id or a receiver off the bus.
  [[nodiscard]] std::optional<ReceiverSnapshot> snapshot(int id) const;
  // Puts the receiver back as the snapshot took it; its open handles stay open with nothing left
  // to read, and what the timer still had to do is dropped, for every receiver, as reset() drops
  // it (a flapping link flaps no more). For a caller that runs many short scenarios from a few states of one receiver
  // (fuzzing), far cheaper than reset() and addReceiver(). False, changing nothing, for an unknown id, a receiver off
  // the bus, or a snapshot of another receiver or taken before it left the bus.
  bool restore(int id, const ReceiverSnapshot& snapshot);
  // From now on the receiver injects these faults, the one-shot ones afresh; only the link flap
  // period stays the one it was added with. False for an unknown id.
  bool setFaults(int id, const Faults& faults);
  // Pulls the receiver out / plugs it in again. False for an unknown id or no change.
  bool unplug(int id);
  bool plug(int id);
  [[nodiscard]] bool pluggedIn(int id) const;  // on the bus (false also while the dongle restarts)
  // Trackball link up or down; a change sends a link notice.
  bool setLink(int id, bool up);
  [[nodiscard]] bool linkUp(int id) const;
  // Changes Faults::refuseOpen while the receiver is plugged in (the udev rule installed, say).
  bool setOpenRefusal(int id, OpenFailure refusal);

  // The bytes the target stored in its latest transfer: committed blocks, cut to the body length.
  [[nodiscard]] std::vector<std::uint8_t> receivedImage(int id, FirmwareTarget target) const;
  [[nodiscard]] TransferState transfer(int id, FirmwareTarget target) const;
  [[nodiscard]] VersionBlock dongleVersion(int id) const;
  [[nodiscard]] VersionBlock deviceVersion(int id) const;
  [[nodiscard]] Counters counters(int id) const;
  [[nodiscard]] int receiverCount() const;

  // An in-process back end over this emulator. It may outlive the emulator (it then finds nothing).
  [[nodiscard]] std::unique_ptr<hid::Backend> createBackend();

  // Receives one line per request, answer and event, in plain words (never the key). Runs on the
  // thread that caused the event (a writer or the timer thread), never under the emulator's locks.
  void setLogger(std::function<void(const std::string&)> logger);

  class State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace orbitrack::emu
