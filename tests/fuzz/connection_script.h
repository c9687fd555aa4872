#pragma once
// Drives a connection single-threaded (Driver::caller) on a virtual clock, and the recorded
// exchanges with the emulated receiver that take it into every state worth fuzzing from: a status
// query in flight, and each phase of a device and a dongle transfer, for each protocol variant.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "connection/device_connection.h"
#include "core/clock.h"
#include "transport/notice_source.h"

namespace orbitrack::fuzz {

// One step of a recorded exchange: (begin the upgrade,) advance the clock, run one send cycle,
// then hand over the input reports the receiver answered with, as the transport delivered them.
struct ScriptStep {
  bool beginUpgrade = false;
  std::vector<std::vector<std::uint8_t>> reports;
  // The same reports as the reader hands them to the handlers (deciphered, from the message on),
  // those of the variant only.
  std::vector<std::vector<std::uint8_t>> opened;
};

struct ConnectionScript {
  int variant = 0;
  bool withDevice = true;  // device then dongle; false: the dongle alone
  std::vector<ScriptStep> steps;
  std::size_t upgradeStep = 0;  // the step that begins the upgrade
};

inline constexpr std::int64_t kStepMs = 25;  // past the commit's send delay

// The fuzz input: [script u8][prefix steps u16], then operations until the input ends. The script
// byte picks one of connectionScripts() or, past the last, an idle connection with nothing queued.
enum class FuzzOp : std::uint8_t {
  message,        // [length u8][message bytes][delivered u8]: enciphered with the build's key;
                  // delivered 0: the whole report, else that many bytes (mod the report's size + 1);
                  // connection_status hands the whole message to the handlers
  raw,            // [length u8][bytes]: a report exactly as read, not enciphered
  cycle,          // [jump u8]: the clock jumps kClockJumps[jump % size], then one send cycle
  nextStep,       // the script's next step (valid answers, or stale ones after noise)
  upgradeAnswer,  // [target u8][kind u8][length u8][bytes]: an upgrade answer's shape, enciphered
  count,
};
inline constexpr std::int64_t kClockJumps[] = {0, 5, 20, 25, 100, 1000, 5001, 10001};

// The images every script upgrades with (two blocks each), loaded for each variant once per
// process from bytes in memory.
const DeviceFirmwareHelper& scriptImage(int variant, FirmwareTarget target);
// Begins the upgrade of a script on its connection with copies of those images: the dongle's, and
// the device's when the script has it. False when it did not begin.
[[nodiscard]] bool beginScriptUpgrade(DeviceConnection& connection, const ConnectionScript& script);

// Every variant x {device and dongle, dongle alone}, recorded once per process against the
// emulator. Aborts when the emulator and the connection no longer complete an upgrade.
const std::vector<ConnectionScript>& connectionScripts();

// The output reports written to a ScriptDevice, in order, in one buffer that keeps its memory
// when cleared; none while `keeping` is false.
class WrittenReports {
 public:
  void add(const std::uint8_t* data, std::size_t length) {
    if (!keeping) return;
    starts_.push_back(bytes_.size());
    bytes_.insert(bytes_.end(), data, data + length);
  }
  [[nodiscard]] std::size_t size() const { return starts_.size(); }
  [[nodiscard]] std::span<const std::uint8_t> operator[](std::size_t i) const {
    const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
    return {bytes_.data() + starts_[i], end - starts_[i]};
  }
  void clear() {
    starts_.clear();
    bytes_.clear();
  }

  bool keeping = true;

 private:
  std::vector<std::size_t> starts_;
  std::vector<std::uint8_t> bytes_;
};

// A device that keeps every output report written to it, in order, in a list its back end shares.
class ScriptDevice final : public hid::Device {
 public:
  ScriptDevice(int reportLength, std::shared_ptr<WrittenReports> writes)
      : reportLength_(reportLength), writes_(std::move(writes)) {}
  int inputReportLength() const override { return reportLength_; }
  int outputReportLength() const override { return reportLength_; }
  int write(const std::uint8_t* data, std::size_t length) override {
    writes_->add(data, length);
    return static_cast<int>(length);
  }
  int read(std::uint8_t*, std::size_t, int) override { return 0; }
  void setEvent() override {}

 private:
  int reportLength_;
  std::shared_ptr<WrittenReports> writes_;
};

// A back end whose every interface opens as a ScriptDevice; `writes` is what they were written.
class ScriptBackend final : public hid::Backend {
 public:
  ScriptBackend() = default;
  // Into a list that outlives the back end (cleared here), so that its memory serves again.
  explicit ScriptBackend(std::shared_ptr<WrittenReports> into) : writes(std::move(into)) {
    writes->clear();
    writes->keeping = true;
  }

  bool init() override { return true; }
  std::vector<hid::DeviceInfo> enumerate() override { return {}; }
  hid::OpenResult openInterface(const std::string&, std::uint8_t) override {
    return hid::OpenResult::opened(std::make_unique<ScriptDevice>(kReportLength, writes));
  }
  std::unique_ptr<NoticeSource> createNoticeSource() override { return nullptr; }

  static constexpr int kReportLength = 65;
  const std::shared_ptr<WrittenReports> writes = std::make_shared<WrittenReports>();
};

// Hands one input report, as the transport delivered it, to the connection through the reader's
// steps (a zero-filled buffer of the input report length).
void deliver(DeviceConnection& connection, const std::vector<std::uint8_t>& delivered);

// The bytes the reader hands to the handlers for a report the transport delivered (deciphered,
// from the message on); empty for a report not of the variant.
std::vector<std::uint8_t> openedReport(const std::vector<std::uint8_t>& delivered, int variant);

// The transport's view of an input report: a leading report ID of 0 is not delivered.
std::vector<std::uint8_t> asDelivered(const std::vector<std::uint8_t>& report);

// A connection of the variant on `backend`, driven by its caller, with the build's key.
std::unique_ptr<DeviceConnection> openDriven(const std::string& path, int variant, hid::Backend& backend,
                                             ManualClock& clock, DeviceMessageListener* listener);

// The status queries a connection starts with: the initial ones, and for variant 0 the device's
// version too (which the device manager asks for once the link is up).
void queueStatusQueries(DeviceConnection& connection);

// Runs step `index` of `script` on a connection opened for it; its answers go to the handlers as
// the reader opened them when the step was recorded.
void runStep(DeviceConnection& connection, ManualClock& clock, const ConnectionScript& script, std::size_t index);

// The messages of the output reports a connection writes while it runs the script's steps: what
// the tool itself sends a receiver, in order.
std::vector<Message> toolMessages(const ConnectionScript& script);

}  // namespace orbitrack::fuzz
