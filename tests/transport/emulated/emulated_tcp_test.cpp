// The emulated back end over loopback TCP against a peer that plays the emulator with raw frames,
// both built on the link's socket layer of the system that runs the test: under Wine that is the
// Winsock side (event-select waits beside the wake-up, non-blocking sends, the listener).
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/wait.h"
#include "transport/emulated/emu_socket.h"
#include "transport/emulated/emu_wire.h"
#include "transport/emulated/wire_frames.h"
#include "transport/hid_transport.h"
#include "transport/notice_source.h"

namespace orbitrack::emu {
namespace {

using emutest::Bytes;
using emutest::kDeadlineMs;

const emutest::Iface kRx{
    "emu:vid_1209&pid_5b10&mi_00&col01#0", 0x1209, 0x5B10, 0xFFFC, true, "Orbitrack Receiver", 9, 5};
const emutest::Iface kOther{"emu:vid_1209&pid_5b10&mi_01#1", 0x1209, 0x5B10, 0xFFFD, false, "", 20, 17};

template <typename T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::milliseconds(kDeadlineMs)) == std::future_status::ready;
}

// One connection the peer took, read through one FrameReader for its whole life.
struct PeerConnection {
  explicit PeerConnection(Socket s) : socket(std::move(s)), reader(socket.get()) {}
  Socket socket;
  FrameReader reader;

  bool send(const Bytes& bytes) { return sendAll(socket.get(), bytes.data(), bytes.size()); }
  // The next frame from the client; a frame of kind 0 when none came.
  Frame next() {
    Frame f;
    if (reader.next(f, kDeadlineMs) != ReceiveStatus::frame) f.kind = static_cast<FrameKind>(0);
    return f;
  }
  bool closedByClient() {
    Frame f;
    return reader.next(f, kDeadlineMs) == ReceiveStatus::closed;
  }
};

// The emulator's side: a loopback port, and ORBITRACK_EMULATOR's value for it.
struct Peer {
  TcpEndpoint endpoint{LoopbackHost::ipv4, 0};
  Socket listener = listenLoopback(endpoint);

  [[nodiscard]] std::string value() const { return addressText(EmulatorAddress::tcpEndpoint(endpoint)); }
  std::unique_ptr<PeerConnection> accept() {
    Socket s = acceptOne(listener.get(), kDeadlineMs);
    return s.valid() ? std::make_unique<PeerConnection>(std::move(s)) : nullptr;
  }
  // Takes a WATCH connection and answers it with the interfaces and SYNCED.
  std::unique_ptr<PeerConnection> answerWatch(const std::vector<emutest::Iface>& list) {
    auto conn = accept();
    if (!conn || conn->next().kind != FrameKind::watch) return nullptr;
    for (const auto& i : list) conn->send(emutest::arrival(i));
    conn->send(emutest::synced());
    return conn;
  }
};

class RecordingSink final : public NoticeSink {
 public:
  void onInterfaceAdded(std::string path) override { add("+" + path); }
  void onInterfaceRemoved(std::string path) override { add("-" + path); }
  std::vector<std::string> events() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(std::move(e));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(EmulatedBackendOverTcp, EnumeratesOpensReadsWritesWakesAndSeesTheEnd) {
  Peer peer;
  ASSERT_TRUE(peer.listener.valid());
  const std::unique_ptr<hid::Backend> backend = hid::createEmulatedBackend(peer.value());

  auto listing = std::async(std::launch::async, [&] { return backend->enumerate(); });
  auto watch = peer.answerWatch({kRx, kOther});
  ASSERT_TRUE(watch);
  ASSERT_TRUE(ready(listing));
  const std::vector<hid::DeviceInfo> infos = listing.get();
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].path, kRx.path);
  EXPECT_EQ(infos[0].product, "Orbitrack Receiver");
  EXPECT_EQ(infos[1].usagePage, 0xFFFD);
  EXPECT_FALSE(infos[1].hasProduct);
  EXPECT_TRUE(watch->closedByClient()) << "enumeration leaves its connection open";

  auto opening = std::async(std::launch::async, [&] { return backend->openPath(kRx.path); });
  auto conn = peer.accept();
  ASSERT_TRUE(conn);
  const Frame open = conn->next();
  ASSERT_EQ(open.kind, FrameKind::open);
  EXPECT_EQ(open.path, kRx.path);
  // An INPUT right behind OPENED, in the same segment: the reader keeps it.
  ASSERT_TRUE(conn->send(emutest::concat(emutest::opened(), emutest::input({0, 1, 2, 3}))));
  ASSERT_TRUE(ready(opening));
  const std::unique_ptr<hid::Device> device = opening.get().device;
  ASSERT_TRUE(device);
  EXPECT_EQ(device->inputReportLength(), 9);
  EXPECT_EQ(device->outputReportLength(), 5);

  std::uint8_t buffer[64] = {};
  ASSERT_EQ(device->read(buffer, sizeof buffer, kDeadlineMs), 3);  // report ID 0 dropped
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
  ASSERT_TRUE(conn->send(emutest::input({0xFB, 9, 8})));
  ASSERT_EQ(device->read(buffer, 2, kDeadlineMs), 2);  // a numbered report whole, cut to the buffer
  EXPECT_EQ(Bytes(buffer, buffer + 2), (Bytes{0xFB, 9}));

  const std::uint8_t report[] = {0xFB, 7, 7};
  ASSERT_EQ(device->write(report, sizeof report), 5);
  const Frame output = conn->next();
  EXPECT_EQ(output.kind, FrameKind::output);
  EXPECT_EQ(output.bytes, (Bytes{0xFB, 7, 7, 0, 0}));  // padded to the output length

  // A wake-up ends a waiting read, or the next one when it comes first; then nothing in time.
  auto waiting = std::async(std::launch::async, [&] { return device->read(buffer, sizeof buffer, -1); });
  device->setEvent();
  ASSERT_TRUE(ready(waiting));
  EXPECT_EQ(waiting.get(), 0);
  EXPECT_EQ(device->read(buffer, sizeof buffer, 20), 0);

  // The emulator closing the connection (an unplug) fails a waiting read.
  auto failing = std::async(std::launch::async, [&] { return device->read(buffer, sizeof buffer, -1); });
  conn.reset();
  ASSERT_TRUE(ready(failing));
  EXPECT_EQ(failing.get(), -1);
}

TEST(EmulatedBackendOverTcp, NoticeSourceReportsChangesAfterSyncedAndStops) {
  Peer peer;
  ASSERT_TRUE(peer.listener.valid());
  const std::unique_ptr<hid::Backend> backend = hid::createEmulatedBackend(peer.value());
  const std::unique_ptr<NoticeSource> source = backend->createNoticeSource();
  RecordingSink sink;
  auto running = std::async(std::launch::async, [&] { return source->run(sink); });

  auto watch = peer.answerWatch({kRx});
  ASSERT_TRUE(watch);
  ASSERT_TRUE(watch->send(emutest::arrival(kOther)));
  ASSERT_TRUE(watch->send(emutest::removal(kRx.path)));
  ASSERT_TRUE(testing::waitUntil([&] { return sink.events().size() >= 2; }, kDeadlineMs));
  // What was there before SYNCED is no change.
  EXPECT_EQ(sink.events(), (std::vector<std::string>{"+" + kOther.path, "-" + kRx.path}));

  source->stop();
  ASSERT_TRUE(ready(running));
  EXPECT_TRUE(running.get());
}

TEST(EmulatedBackendOverTcp, APortWhereNothingListensIsToldAtOnce) {
  std::string value;
  {
    Peer gone;  // a port that was free a moment ago and is closed again
    ASSERT_TRUE(gone.listener.valid());
    value = gone.value();
  }
  const std::unique_ptr<hid::Backend> backend = hid::createEmulatedBackend(value);
  const auto problem = backend->unavailable();
  ASSERT_TRUE(problem);
  EXPECT_EQ(problem->message, "ORBITRACK_EMULATOR names " + value +
                                  ", where no emulated receiver listens: connection refused. Start "
                                  "orbitrack-receiver-emu --listen " +
                                  value.substr(4) + ", or unset ORBITRACK_EMULATOR.");
  EXPECT_TRUE(backend->enumerate().empty());

  Peer listening;
  ASSERT_TRUE(listening.listener.valid());
  EXPECT_FALSE(hid::createEmulatedBackend(listening.value())->unavailable());
}

}  // namespace
}  // namespace orbitrack::emu
