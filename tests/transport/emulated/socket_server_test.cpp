// The socket server serving an in-test back end, reached through the emulated back end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "emulator/socket_server.h"
#include "transport/emulated/emu_wire.h"
#include "transport/emulated/transport_fixtures.h"
#include "transport/emulated/wire_peer.h"
#include "transport/hid_transport.h"
#include "transport/notice_source.h"

namespace orbitrack {
namespace {

using emutest::Bytes;
using emutest::PeerConn;
using emutest::PendingRead;
using emutest::RecordingSink;
using emutest::RunningWatch;
using emutest::upperAscii;

struct FakeIface {
  hid::DeviceInfo info;
  int inputLength = 0;
  int outputLength = 0;
  OpenFailure refusal = OpenFailure::none;  // what the back end answers an open with
};

// The product text stays empty when hasProduct is false, so a test can tell an absent product from
// a present one by both fields.
FakeIface makeIface(std::string path, std::uint16_t page, bool hasProduct, int in, int out,
                    OpenFailure refusal = OpenFailure::none) {
  FakeIface f;
  f.info.path = std::move(path);
  f.info.vendorId = 0x1209;
  f.info.productId = 0x5B10;
  f.info.usagePage = page;
  f.info.hasProduct = hasProduct;
  f.info.product = hasProduct ? "Orbitrack Receiver" : "";
  f.inputLength = in;
  f.outputLength = out;
  f.refusal = refusal;
  return f;
}

const FakeIface kA = makeIface("emu:vid_1209&pid_5b10&mi_00&col01#0", 0xFFFC, true, 65, 65);
// No product and two different lengths, 20 in and 17 out, so a lost flag or swapped lengths show
// up in the enumeration test.
const FakeIface kB = makeIface("emu:vid_1209&pid_5b10&mi_01#1", 0xFFFE, false, 20, 17);
// Listed by enumerate() like the others, but opening it fails with accessDenied.
const FakeIface kLocked = makeIface("emu:vid_1209&pid_5b10&mi_02#2", 0xFFFD, true, 65, 65, OpenFailure::accessDenied);
// Not plugged in by SetUp; the hotplug and stop tests use it as the late arrival.
const FakeIface kC = makeIface("emu:vid_1209&pid_5b10&mi_03#3", 0xFFFD, true, 33, 33);

// What the test sees of one open fake device.
struct DeviceState {
  // Guards the fields below. FakeBackend takes it while holding its own mutex, so code that holds
  // this one must not go on to lock the back end.
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Bytes> inputs;
  std::vector<Bytes> written;
  bool unplugged = false;
  // One wake-up, used up by the next wait that sees it; unplugged, in contrast, stays set.
  bool woken = false;
};

// Delivers reports as a HID read does: a report ID of 0 is dropped.
class FakeDevice : public hid::Device {
 public:
  // The state is shared with the back end, which can still read what was written after the device
  // object is gone.
  FakeDevice(std::shared_ptr<DeviceState> state, int in, int out) : state_(std::move(state)), in_(in), out_(out) {}
  int inputReportLength() const override { return in_; }
  int outputReportLength() const override { return out_; }
  int write(const std::uint8_t* data, std::size_t length) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->unplugged) return -1;
    state_->written.emplace_back(data, data + length);
    return static_cast<int>(length);
  }
  // Takes one report and copies as much of it as fits; the rest of a longer one is lost. {0, 5, 6}
  // gives 5, 6 and returns 2, while {0xFB, 1, 2} keeps its ID and returns 3.
  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    Bytes report;
    const int rc = next(report, timeoutMs);
    if (rc <= 0) return rc;
    // The empty check comes first because report[0] needs a byte to look at, and because size() -
    // skip would wrap around for an empty report.
    const std::size_t skip = (!report.empty() && report[0] == 0) ? 1 : 0;
    const std::size_t n = std::min(report.size() - skip, length);
    std::memcpy(buffer, report.data() + skip, n);
    return static_cast<int>(n);
  }
  // The flag is set under the lock, so a wake-up that comes before the reader waits is kept and
  // ends that next wait at once.
  void setEvent() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->woken = true;
    state_->cv.notify_all();
  }

 protected:
  // 1 with a report, 0 on wake-up or time-out, -1 when unplugged.
  int next(Bytes& report, int timeoutMs) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto something = [&] { return !state_->inputs.empty() || state_->unplugged || state_->woken; };
    // A negative time-out waits without limit, until a report, an unplug or a wake-up.
    if (timeoutMs < 0) {
      state_->cv.wait(lock, something);
    } else {
      state_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), something);
    }
    // A wake-up goes before everything else: it returns 0 and leaves queued reports for the next
    // call. Without the reset each later wait would end at once too.
    if (state_->woken) {
      state_->woken = false;
      return 0;
    }
    // Checked before the queue, so reports still waiting at an unplug are not delivered.
    if (state_->unplugged) return -1;
    if (state_->inputs.empty()) return 0;
    report = std::move(state_->inputs.front());
    state_->inputs.pop_front();
    return 1;
  }

 private:
  std::shared_ptr<DeviceState> state_;
  const int in_;
  const int out_;
};

// Also offers the reports whole.
class RawFakeDevice final : public FakeDevice, public emu::RawReportDevice {
 public:
  using FakeDevice::FakeDevice;
  // Keeps the report ID byte even when it is 0, so {0, 5, 6} returns 3 bytes here. It draws on the
  // same queue as read(), so a report goes to whichever of the two takes it first.
  int readRaw(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    Bytes report;
    const int rc = next(report, timeoutMs);
    if (rc <= 0) return rc;
    const std::size_t n = std::min(report.size(), length);
    std::memcpy(buffer, report.data(), n);
    return static_cast<int>(n);
  }
};

class FakeBackend;

// Delivers the fake's notices with the fake's lock held, as an emulator may.
class FakeNoticeSource final : public NoticeSource {
 public:
  explicit FakeNoticeSource(FakeBackend& backend) : backend_(backend) {}
  bool run(NoticeSink& sink) override;
  void stop() override;

 private:
  FakeBackend& backend_;
  bool stopped_ = false;  // under the backend's mutex
};

class FakeBackend : public hid::Backend {
 public:
  explicit FakeBackend(bool rawDevices) : rawDevices_(rawDevices) {}

  // The interface is in the list before the sinks hear of it, all under one lock. A sink must not
  // call back into this object from the notice, since the mutex is not recursive.
  void plug(const FakeIface& iface) {
    std::lock_guard<std::mutex> lock(mutex_);
    ifaces_.push_back(iface);
    for (NoticeSink* sink : sinks_) sink->onInterfaceAdded(iface.info.path);
  }
  // path selects the interface and its devices, noticePath is what the sinks are told. They are
  // separate so that a removal can be reported in another letter case than the arrival.
  void unplug(const std::string& path, const std::string& noticePath) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(ifaces_, [&](const FakeIface& i) { return i.info.path == path; });
    // Marks each device ever opened on the path and wakes its reader, which then returns -1. For a
    // path that was not opened, the lookup adds an empty list and the loop does nothing.
    for (auto& state : open_[path]) {
      std::lock_guard<std::mutex> deviceLock(state->mutex);
      state->unplugged = true;
      state->cv.notify_all();
    }
    for (NoticeSink* sink : sinks_) sink->onInterfaceRemoved(noticePath);
  }
  // Each device opened on the path gets its own copy. With none opened so far the report is
  // dropped, so a test has to open the device first.
  void pushInput(const std::string& path, const Bytes& report) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& state : open_[path]) {
      std::lock_guard<std::mutex> deviceLock(state->mutex);
      state->inputs.push_back(report);
      state->cv.notify_all();
    }
  }
  // Reports written to every device opened on the path.
  std::vector<Bytes> written(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Bytes> all;
    for (auto& state : open_[path]) {
      std::lock_guard<std::mutex> deviceLock(state->mutex);
      all.insert(all.end(), state->written.begin(), state->written.end());
    }
    return all;
  }
  std::size_t watchers() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_.size();
  }

  bool init() override { return true; }
  std::vector<hid::DeviceInfo> enumerate() override {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<hid::DeviceInfo> list;
    for (const FakeIface& i : ifaces_) list.push_back(i.info);
    return list;
  }
  // An absent path gives notPresent, a present one its set refusal if it has one. Otherwise every
  // open makes a fresh state, so two opens of one path do not share a queue and an earlier unplug
  // does not affect a new device.
  hid::OpenResult openInterface(const std::string& path, std::uint8_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const FakeIface* iface = find(path);
    if (iface == nullptr) return hid::OpenResult::failed(OpenFailure::notPresent);
    if (iface->refusal != OpenFailure::none) return hid::OpenResult::failed(iface->refusal);
    auto state = std::make_shared<DeviceState>();
    open_[path].push_back(state);
    if (rawDevices_) {
      return hid::OpenResult::opened(std::make_unique<RawFakeDevice>(state, iface->inputLength, iface->outputLength));
    }
    return hid::OpenResult::opened(std::make_unique<FakeDevice>(state, iface->inputLength, iface->outputLength));
  }
  std::unique_ptr<NoticeSource> createNoticeSource() override { return std::make_unique<FakeNoticeSource>(*this); }

 protected:
  // The caller must hold mutex_, and use the pointer only while it does: plug() and unplug()
  // change the vector it points into.
  const FakeIface* find(const std::string& path) const {
    for (const FakeIface& i : ifaces_) {
      if (i.info.path == path) return &i;
    }
    return nullptr;
  }

  friend class FakeNoticeSource;
  std::mutex mutex_;
  std::condition_variable sinksCv_;
  std::vector<FakeIface> ifaces_;
  // Entries stay for the life of the back end, also for closed devices, so written() joins the
  // reports of all opens on a path, in the order of the opens.
  std::map<std::string, std::vector<std::shared_ptr<DeviceState>>> open_;
  std::set<NoticeSink*> sinks_;
  const bool rawDevices_;
};

// The sink is registered only while this call runs. It is removed under the lock before the
// return, so no notice can reach it afterwards and the caller may then destroy it.
bool FakeNoticeSource::run(NoticeSink& sink) {
  std::unique_lock<std::mutex> lock(backend_.mutex_);
  backend_.sinks_.insert(&sink);
  // Waiting releases the mutex, which lets plug() and unplug() run. If stop() came first, the
  // condition already holds and the wait ends at once.
  backend_.sinksCv_.wait(lock, [this] { return stopped_; });
  backend_.sinks_.erase(&sink);
  return true;
}

void FakeNoticeSource::stop() {
  std::lock_guard<std::mutex> lock(backend_.mutex_);
  stopped_ = true;
  // The condition variable is shared by all sources of the back end, so all are woken; each checks
  // its own stopped_ and the others go back to waiting.
  backend_.sinksCv_.notify_all();
}

// The same back end with both of the server's optional interfaces.
class FakeBackendWithExtensions final : public FakeBackend, public emu::ReportLengthSource {
 public:
  FakeBackendWithExtensions() : FakeBackend(true) {}
  // On an unknown path it returns false and leaves both lengths untouched.
  bool reportLengths(const std::string& path, std::uint16_t& in, std::uint16_t& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const FakeIface* iface = find(path);
    if (iface == nullptr) return false;
    in = static_cast<std::uint16_t>(iface->inputLength);
    out = static_cast<std::uint16_t>(iface->outputLength);
    return true;
  }
};

// Parameter: whether the served back end offers the optional interfaces.
class SocketServerTest : public ::testing::TestWithParam<bool> {
 protected:
  // The three interfaces are plugged in before the server starts, so each test begins with them
  // present and gets no arrival notice for them from the fake.
  void SetUp() override {
    if (GetParam()) {
      fake = std::make_unique<FakeBackendWithExtensions>();
    } else {
      fake = std::make_unique<FakeBackend>(false);
    }
    fake->plug(kA);
    fake->plug(kB);
    fake->plug(kLocked);
    server = std::make_unique<emu::SocketServer>(*fake);
    ASSERT_TRUE(server->start(socketPath));
    client = hid::createEmulatedBackend(socketPath);
  }

  // A connection of its own to the server, for raw frames.
  PeerConn rawConnection() { return PeerConn(emu::connectUnix(socketPath).release()); }

  // The order of the members matters: socketPath is built from dir, and destruction runs
  // backwards, so client and server are gone before the fake and the directory.
  emutest::TempDir dir;
  std::string socketPath = dir.file("emu.sock");
  std::unique_ptr<FakeBackend> fake;  // outlives the server
  std::unique_ptr<emu::SocketServer> server;
  std::unique_ptr<hid::Backend> client;
};

TEST_P(SocketServerTest, EnumerationCarriesEveryFieldAndTheLengths) {
  const auto infos = client->enumerate();
  ASSERT_EQ(infos.size(), 3u);
  // Stops before kLocked, which is listed but cannot be opened. The lengths are not part of
  // DeviceInfo, so they are read from the opened device.
  for (std::size_t i = 0; i < 2; ++i) {
    const FakeIface& want = i == 0 ? kA : kB;
    SCOPED_TRACE(want.info.path);
    EXPECT_EQ(infos[i].path, want.info.path);
    EXPECT_EQ(infos[i].vendorId, want.info.vendorId);
    EXPECT_EQ(infos[i].productId, want.info.productId);
    EXPECT_EQ(infos[i].usagePage, want.info.usagePage);
    EXPECT_EQ(infos[i].hasProduct, want.info.hasProduct);
    EXPECT_EQ(infos[i].product, want.info.product);
    auto device = client->openPath(want.info.path).device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->inputReportLength(), want.inputLength);
    EXPECT_EQ(device->outputReportLength(), want.outputLength);
  }
}

// Checks each cause twice over: as the client reports it, and for two of them as the bytes the
// server sends.
TEST_P(SocketServerTest, OpenThatTheBackEndRefusesIsRefusedWithItsCause) {
  const FakeIface busy = makeIface("emu:vid_1209&pid_5b10&mi_04#4", 0xFFFC, true, 65, 65, OpenFailure::busy);
  const FakeIface broken = makeIface("emu:vid_1209&pid_5b10&mi_05#5", 0xFFFC, true, 65, 65, OpenFailure::other);
  fake->plug(busy);
  fake->plug(broken);
  struct Case {
    std::string path;
    OpenFailure cause;
  };
  for (const Case& c :
       {Case{kLocked.info.path, OpenFailure::accessDenied}, Case{busy.info.path, OpenFailure::busy},
        Case{broken.info.path, OpenFailure::other}, Case{"emu:vid_0000&pid_0000#7", OpenFailure::notPresent}}) {
    SCOPED_TRACE(c.path);
    const hid::OpenResult result = client->openPath(c.path);
    EXPECT_EQ(result.device, nullptr);
    EXPECT_EQ(result.error.cause, c.cause);
  }
  // On the wire: the reason byte only where there is a reason to give.
  PeerConn locked = rawConnection();
  ASSERT_TRUE(locked.valid());
  ASSERT_TRUE(locked.send(emutest::frame(0x02, emutest::pathFields(kLocked.info.path))));
  // Kind 0x14 followed by a cause byte, 0x01 for accessDenied. For the unknown path below the
  // frame is the kind alone, and the client turns that into notPresent.
  EXPECT_EQ(locked.readFrame(), (Bytes{0x14, 0x01}));

  PeerConn raw = rawConnection();
  ASSERT_TRUE(raw.valid());
  ASSERT_TRUE(raw.send(emutest::frame(0x02, emutest::pathFields("emu:unknown"))));
  EXPECT_EQ(raw.readFrame(), Bytes{0x14});
  EXPECT_TRUE(raw.waitClosed());
}

TEST_P(SocketServerTest, ReportsTravelBothWays) {
  auto device = client->openPath(kA.info.path).device;
  ASSERT_NE(device, nullptr);

  const std::uint8_t data[] = {0x00, 0x11, 0x22, 0x33};
  // Returns the device's output length, not the 4 bytes given: the report reaches the back end
  // filled up with zeros to 65 bytes.
  ASSERT_EQ(device->write(data, sizeof data), 65);
  ASSERT_TRUE(emutest::waitUntil([&] { return fake->written(kA.info.path).size() == 1; }));
  Bytes padded{0x00, 0x11, 0x22, 0x33};
  padded.resize(65, 0);
  EXPECT_EQ(fake->written(kA.info.path)[0], padded);

  // Neighbouring bytes differ in both patterns, so a shifted or cut report is noticed. id0 runs
  // from 0 to 64, idFB down from 0xFB to 0xBB.
  Bytes id0(65), idFB(65);
  for (std::size_t i = 0; i < 65; ++i) {
    id0[i] = static_cast<std::uint8_t>(i);
    idFB[i] = static_cast<std::uint8_t>(0xFB - i);
  }
  struct Case {
    const char* name;
    Bytes report;
    Bytes delivered;
  };
  const std::vector<Case> cases = {
      {"report ID 0", id0, Bytes(id0.begin() + 1, id0.end())},
      {"report ID 0xFB", idFB, idFB},
      {"short report with ID 0", {0, 5, 6}, {5, 6}},
      {"short report with ID 0xFB", {0xFB, 1, 2}, {0xFB, 1, 2}},
  };
  // The expected bytes are the same for both parameters: whether the served device drops a zero ID
  // itself or offers the report whole, the client's read must give the same result.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->pushInput(kA.info.path, c.report);
    Bytes buffer(128);
    const int n = device->read(buffer.data(), buffer.size(), emutest::kDeadlineMs);
    // Must end the test on a mismatch, because n is used as an iterator offset next and -1 would
    // point before the buffer.
    ASSERT_EQ(n, static_cast<int>(c.delivered.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), c.delivered);
  }
}

TEST_P(SocketServerTest, UnplugFailsTheClientsRead) {
  auto device = client->openPath(kA.info.path).device;
  ASSERT_NE(device, nullptr);
  {
    // PendingRead refers to the device, so its scope has to close before device.reset(). Waiting
    // until the reader sleeps makes sure that the unplug ends a read already under way.
    PendingRead read(*device, 65);
    ASSERT_TRUE(read.waiting());
    fake->unplug(kA.info.path, kA.info.path);
    EXPECT_EQ(read.result(), -1);
  }
  device.reset();
  EXPECT_TRUE(emutest::waitUntil([&] { return server->activeConnections() == 0; }));
}

TEST_P(SocketServerTest, HotplugNoticesReachTheWatcher) {
  RunningWatch watch(client->createNoticeSource());
  RecordingSink& sink = watch.sink();
  // The fake tells only the sinks registered at that moment, so plugging kC in before the server's
  // watcher is there would send no notice.
  ASSERT_TRUE(emutest::waitUntil([&] { return fake->watchers() == 1; }));

  fake->plug(kC);
  ASSERT_TRUE(sink.waitForCount(1));
  // The notice carries the path in upper case and the client must pass it on as it came, as the
  // expected '-' event shows.
  fake->unplug(kC.info.path, upperAscii(kC.info.path));
  ASSERT_TRUE(sink.waitForCount(2));
  const std::vector<RecordingSink::Event> expected = {{'+', kC.info.path}, {'-', upperAscii(kC.info.path)}};
  EXPECT_EQ(sink.events(), expected);

  EXPECT_EQ(watch.stop(), true);
  // The server's own watcher of the back end ends with the connection.
  EXPECT_TRUE(emutest::waitUntil([&] { return fake->watchers() == 0; }));
}

TEST_P(SocketServerTest, MalformedFrameClosesOnlyThatConnection) {
  auto device = client->openPath(kA.info.path).device;
  ASSERT_NE(device, nullptr);

  // In turn: a length of 0, which leaves no room for a kind; a kind of 0x7F; an open whose path
  // claims 9 characters and has none; and an INPUT as the first frame.
  const std::vector<Bytes> garbage = {
      emutest::withPrefix(0, {}), emutest::frame(0x7F), emutest::withPrefix(3, {0x02, 9, 0}),
      emutest::frame(0x21, {1, 2}),  // INPUT does not open anything
  };
  for (const Bytes& g : garbage) {
    PeerConn raw = rawConnection();
    ASSERT_TRUE(raw.valid());
    ASSERT_TRUE(raw.send(g));
    EXPECT_TRUE(raw.waitClosed());
  }

  // The device opened before the garbage must still work in both directions. The read gives 2
  // bytes because an ID of 0xFB is not dropped.
  const std::uint8_t data[] = {0x00, 0x42};
  ASSERT_EQ(device->write(data, sizeof data), 65);
  ASSERT_TRUE(emutest::waitUntil([&] { return fake->written(kA.info.path).size() == 1; }));
  fake->pushInput(kA.info.path, {0xFB, 0x42});
  std::uint8_t buffer[65];
  EXPECT_EQ(device->read(buffer, sizeof buffer, emutest::kDeadlineMs), 2);
}

TEST_P(SocketServerTest, StopEndsEveryConnectionAndRemovesTheSocket) {
  auto device = client->openPath(kA.info.path).device;
  ASSERT_NE(device, nullptr);
  // The enumeration inside openPath has its own watcher on the server; let it finish first.
  ASSERT_TRUE(emutest::waitUntil([&] { return server->activeConnections() == 1; }));
  RunningWatch watch(client->createNoticeSource());
  RecordingSink& sink = watch.sink();
  ASSERT_TRUE(emutest::waitUntil([&] { return fake->watchers() == 1; }));
  // Once this arrival is through, the watcher has every present interface.
  fake->plug(kC);
  ASSERT_TRUE(sink.waitForCount(1));
  PendingRead read(*device, 65);
  ASSERT_TRUE(read.waiting());

  server->stop();
  // Checked without waiting: by the time stop() returns, the server's watchers must have left the
  // back end.
  EXPECT_EQ(fake->watchers(), 0u);
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0);
  EXPECT_EQ(read.result(), -1);
  // The watcher learns that everything went away with the emulator.
  ASSERT_TRUE(sink.waitForCount(5));
  auto removed = sink.events();
  // Leaves out the arrival of kC, which makes one of the five events; the other four are removals.
  // They are sorted because their order is not fixed, and the expected paths below already stand
  // in sorted order.
  removed.erase(removed.begin());
  std::sort(removed.begin(), removed.end());
  const std::vector<RecordingSink::Event> expected = {
      {'-', kA.info.path}, {'-', kB.info.path}, {'-', kLocked.info.path}, {'-', kC.info.path}};
  EXPECT_EQ(removed, expected);

  EXPECT_EQ(watch.stop(), true);
  server->stop();  // again: nothing to do
}

// Each pass makes connections for the enumeration and the open, and drops the device at its end.
// The count has to fall to 0 while the server keeps running.
TEST_P(SocketServerTest, FinishedClientsLeaveNoThreads) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(client->enumerate().size(), 3u);
    auto device = client->openPath(kB.info.path).device;
    ASSERT_NE(device, nullptr);
  }
  EXPECT_TRUE(emutest::waitUntil([&] { return server->activeConnections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(BackEnds, SocketServerTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           // These become part of the test names, where GoogleTest takes only
                           // letters, digits and underscores.
                           return info.param ? std::string("WithExtensions") : std::string("PlainDevices");
                         });

TEST(SocketServerLifecycle, ALiveSocketIsKeptAndAStaleOneReplaced) {
  emutest::TempDir dir;
  const std::string path = dir.file("emu.sock");
  FakeBackend fake(false);
  {
    emu::SocketServer first(fake);
    ASSERT_TRUE(first.start(path));
    // Neither a second start of the running server nor another server may take over the path. The
    // connection below shows that the first one still answers after both attempts.
    EXPECT_FALSE(first.start(path));
    emu::SocketServer second(fake);
    EXPECT_FALSE(second.start(path));
    EXPECT_TRUE(emu::connectUnix(path).valid());
  }
  // A socket file whose server died without removing it.
  {
    // bind() creates the socket file and closing the descriptor leaves it there, so after this
    // block the path exists with nobody listening.
    UniqueFd stale(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the path is terminated
    // even if it is too long and gets cut.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ASSERT_EQ(::access(path.c_str(), F_OK), 0);
  emu::SocketServer third(fake);
  EXPECT_TRUE(third.start(path));
  fake.plug(kA);
  // Finding the one interface shows that the third server really serves the replaced socket, not
  // just that start() returned true.
  EXPECT_EQ(hid::createEmulatedBackend(path)->enumerate().size(), 1u);
}

}  // namespace
}  // namespace orbitrack
