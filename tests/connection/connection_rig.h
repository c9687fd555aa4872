#pragma once
// A connection on the fake transport with a virtual clock and a scripted receiver.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "connection/device_connection.h"
#include "core/product.h"
#include "protocol/report_framing.h"
#include "support/fake_transport.h"
#include "support/gated_clock.h"
#include "support/recording_listener.h"
#include "support/test_platform.h"

namespace orbitrack::testing {

inline const TeaKey kRigKey{0x0BADF00D, 0x12345678, 0x9ABCDEF0, 0x0F1E2D3C};

// The recording listener, keeping each transfer failure whole as well (its block and system code).
// Kept before its line is logged, so a test that waited for the line finds it.
class FailureRecordingListener final : public RecordingMessageListener {
 public:
  void onUpgradeFailed(std::string devicePath, FirmwareTarget target, TransferFailure failure) override {
    failures_.add(failure);
    DeviceMessageListener::onUpgradeFailed(std::move(devicePath), target, failure);
  }
  [[nodiscard]] std::vector<TransferFailure> transferFailures() const { return failures_.items(); }

 private:
  LockedList<TransferFailure> failures_;
};

struct ConnectionRig {
  using Script = std::function<std::vector<Message>(const Message& request)>;

  FakeBackend backend;
  ManualClock clock;
  FailureRecordingListener listener;
  std::unique_ptr<DeviceConnection> connection;
  std::shared_ptr<FakeLine> line;
  int variant = 0;
  Clock* clockOverride = nullptr;  // set before open(); outlives the rig
  // Set before open(): the writer's first cycle waits for letGo().
  bool holdStart = false;
  std::unique_ptr<HeldStartClock> heldClock;

  void letGo() {
    if (heldClock) heldClock->letGo();
  }

  // Opens `path` (added to the backend with the given lengths); `script` answers each request.
  void open(int protocolVariant, Script script = {}, int in = 65, int out = 65, bool realClock = false) {
    variant = protocolVariant;
    const std::uint16_t page = usagePageOfVariant(protocolVariant);
    backend.addInterface(receiverInterface("fake:path", kProduct.vendorId, kProduct.productId, page, in, out));
    Clock* c = realClock ? &steadyClock() : clockOverride != nullptr ? clockOverride : static_cast<Clock*>(&clock);
    if (holdStart) {
      heldClock = std::make_unique<HeldStartClock>(*c);
      c = heldClock.get();
    }
    backend.setClock([c] { return c->nowMs(); });
    if (script) {
      backend.setResponder([this, script](const std::vector<std::uint8_t>& report) {
        const Message request = framing::openOutputReport(report.data(), report.size(), variant, kRigKey);
        for (const Message& answer : script(request)) {
          line->push(framing::buildInputReport(answer, variant, line->inputLength, kRigKey));
        }
      });
    }
    const Platform platform = testPlatform(backend, *c, kRigKey);
    DeviceEntry entry;
    entry.protocolVariant = protocolVariant;
    connection = std::make_unique<DeviceConnection>("fake:path", entry, &listener, platform);
    line = backend.line("fake:path");
  }

  // The messages written so far, deciphered.
  std::vector<Message> requests() {
    std::vector<Message> out;
    if (!line) return out;
    for (const auto& r : line->writtenReports())
      out.push_back(framing::openOutputReport(r.data(), r.size(), variant, kRigKey));
    return out;
  }

  ~ConnectionRig() {
    if (connection) connection->close();
  }
};

// The command code a status request payload stands for (by its first three bytes), or -1.
inline int statusCodeOf(const Message& m) {
  struct Row {
    statusmsg::Command request;
    int code;
  };
  static const Row rows[] = {{statusmsg::kLinkState, cmdcode::kLinkStateQuery},
                             {statusmsg::kDongleVersion, cmdcode::kDongleVersionQuery},
                             {statusmsg::kDeviceVersion, cmdcode::kDeviceVersionQuery},
                             {statusmsg::kDevicePreamble, cmdcode::kDevicePreamble},
                             {statusmsg::kDongleFinish, cmdcode::kDongleFinish},
                             {statusmsg::kDeviceFinish, cmdcode::kDeviceFinish}};
  for (const auto& r : rows) {
    if (m[0] == r.request.type && m[1] == r.request.group && m[2] == r.request.command) return r.code;
  }
  return -1;
}

// Codes of the written requests with consecutive repeats folded (a resend is the same request).
inline std::vector<int> distinctRequestCodes(const std::vector<Message>& requests) {
  std::vector<int> codes;
  for (const auto& m : requests) {
    const int code = statusCodeOf(m);
    if (codes.empty() || codes.back() != code) codes.push_back(code);
  }
  return codes;
}

}  // namespace orbitrack::testing
