// The HID transport's contract, run against every back end: hidapi's hidraw back end behind a
// umockdev node, the emulated back end talking to the socket server, and the emulator's in-process
// back end. Discovery and the connection rely on wake-ups, unplugging and stopping notice sources
// behaving alike, whichever back end the process uses.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/product.h"
#include "emulator/emulator.h"
#include "emulator/socket_server.h"
#include "support/wait.h"
#include "transport/emulated/wire_peer.h"
#include "transport/hid_transport.h"
#include "transport/hidraw/sample_descriptors.h"
#include "transport/hidraw/thread_probe.h"
#include "transport/hidraw/umockdev_testbed.h"
#include "transport/notice_source.h"

namespace orbitrack::testing {
namespace {

using namespace std::chrono_literals;

// How long "promptly" may take. A lost wake-up or stop never ends the wait, so any bound catches
// it; this one leaves room for the sanitizer builds.
constexpr auto kPrompt = 5s;
constexpr int kPromptMs = 5000;

// Each back end's environment, all with the same members: plug() one receiver interface (false
// when that failed), open() it, unplug() it, sendReport() (one input report for the open device;
// what read() delivers of it), announce() (a hotplug change that a running notice source reports),
// noticeSource(), and waiting(tid): the reader thread sleeps in its wait.

// hidapi's hidraw back end against a node of the umockdev test bed.
class HidrawEnv {
 public:
  static constexpr const char* kName = "Hidraw";

  bool plug() {
    if (!UmockdevTestbed::active()) {
      ADD_FAILURE() << "run this test under umockdev-wrapper";
      return false;
    }
    EmulatedUsbDevice device;
    device.vendorId = kProduct.vendorId;
    device.productId = kProduct.productId;
    device.interfaces = {{vendorDescriptor(0xFFFC), {}}};
    node_ = testbed_.addUsbDevice(device).at(0);
    return true;
  }
  std::unique_ptr<hid::Device> open() { return backend_->openPath(node_->devnode()).device; }
  void unplug() { node_->unplug(); }
  std::optional<Bytes> sendReport() {
    const Report report(64, 0x42);  // unnumbered: delivered as sent
    if (!node_->send(report)) return std::nullopt;
    return report;
  }
  void announce() { testbed_.uevent(node_->syspath(), "add"); }
  std::unique_ptr<NoticeSource> noticeSource() { return backend_->createNoticeSource(); }
  static bool waiting(pid_t tid) { return sleepsInPoll(tid); }

 private:
  UmockdevTestbed testbed_;
  std::unique_ptr<hid::Backend> backend_ = hid::createHidrawBackend();
  EmulatedNode* node_ = nullptr;
};

// The emulated receiver with its in-process back end, for the two back ends that reach it.
class EmulatedReceiver {
 public:
  void unplug() { emulator_.unplug(id_); }

  // A link change makes the receiver send its link notice unasked. A second handle of the
  // in-process back end reads it too and tells what read() delivers of it.
  std::optional<Bytes> sendReport() {
    const auto witness = served_->openPath(path_).device;
    if (!witness || !emulator_.setLink(id_, !emulator_.linkUp(id_))) return std::nullopt;
    Bytes report(static_cast<std::size_t>(witness->inputReportLength()));
    const int got = witness->read(report.data(), report.size(), kPromptMs);
    if (got <= 0) return std::nullopt;
    report.resize(static_cast<std::size_t>(got));
    return report;
  }

  void announce() {
    if (emulator_.pluggedIn(id_)) {
      emulator_.unplug(id_);
    } else {
      emulator_.plug(id_);
    }
  }

 protected:
  bool plugReceiver() {
    id_ = emulator_.addReceiver(emu::ReceiverConfig{});
    const std::vector<hid::DeviceInfo> present = served_->enumerate();
    if (present.size() != 1) return false;
    path_ = present.front().path;
    return true;
  }

  emu::Emulator emulator_;
  std::unique_ptr<hid::Backend> served_ = emulator_.createBackend();
  int id_ = -1;
  std::string path_;
};

// The emulated back end, a client of the socket server that serves the in-process back end.
class SocketEnv : public EmulatedReceiver {
 public:
  static constexpr const char* kName = "Socket";

  bool plug() {
    if (!plugReceiver()) return false;
    const std::string socket = dir_.file("receiver.sock");
    if (!server_.start(socket)) return false;
    client_ = hid::createEmulatedBackend(socket);
    return true;
  }
  std::unique_ptr<hid::Device> open() { return client_->openPath(path_).device; }
  std::unique_ptr<NoticeSource> noticeSource() { return client_->createNoticeSource(); }
  static bool waiting(pid_t tid) { return sleepsInPoll(tid); }

 private:
  emutest::TempDir dir_;
  emu::SocketServer server_{*served_};
  std::unique_ptr<hid::Backend> client_;
};

// The emulator's own back end, as the tests of the layers above use it.
class InProcessEnv : public EmulatedReceiver {
 public:
  static constexpr const char* kName = "InProcess";

  bool plug() { return plugReceiver(); }
  std::unique_ptr<hid::Device> open() { return served_->openPath(path_).device; }
  std::unique_ptr<NoticeSource> noticeSource() { return served_->createNoticeSource(); }
  // Its reads wait on a condition variable, not in poll(): asleep is as much as shows.
  static bool waiting(pid_t tid) { return emutest::threadSleeping(tid); }
};

// A read on its own thread. The destructor never leaves the thread behind: it wakes the reader
// until it ends, and unplugs the device when wake-ups do not end it.
template <typename Env>
class AsyncRead {
 public:
  AsyncRead(Env& env, hid::Device& device, int timeoutMs) : env_(env), device_(device) {
    const auto length = static_cast<std::size_t>(std::max(device.inputReportLength(), 1));
    thread_ = std::thread([this, length, timeoutMs] {
      tid_ = ::gettid();
      Bytes buffer(length);
      const int result = device_.read(buffer.data(), buffer.size(), timeoutMs);
      buffer.resize(static_cast<std::size_t>(std::max(result, 0)));
      {
        std::lock_guard lock(mutex_);
        result_ = result;
        data_ = std::move(buffer);
      }
      cv_.notify_all();
    });
  }
  ~AsyncRead() {
    for (int round = 1; !result(100ms); ++round) {
      device_.setEvent();
      if (round > 10) env_.unplug();
    }
    thread_.join();
  }
  AsyncRead(const AsyncRead&) = delete;
  AsyncRead& operator=(const AsyncRead&) = delete;

  // The read's result once it ended within the limit.
  std::optional<int> result(std::chrono::milliseconds limit = kPrompt) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, limit, [this] { return result_.has_value(); });
    return result_;
  }
  Bytes data() {
    std::lock_guard lock(mutex_);
    return data_;
  }
  // True once the reader sleeps in its wait (not merely about to start it).
  bool waiting() {
    return waitUntil([this] { return tid_.load() != 0 && Env::waiting(tid_.load()); }, kPromptMs);
  }

 private:
  Env& env_;
  hid::Device& device_;
  std::atomic<pid_t> tid_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<int> result_;
  Bytes data_;
  std::thread thread_;
};

class CountingSink : public NoticeSink {
 public:
  void onInterfaceAdded(std::string) override { count(); }
  void onInterfaceRemoved(std::string) override { count(); }

  std::size_t notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }
  bool heardAny(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return notices_ > 0; });
  }

 private:
  void count() {
    {
      std::lock_guard lock(mutex_);
      ++notices_;
    }
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t notices_ = 0;
};

// run() on a thread of its own, as discovery runs it; always joined. A run that ended is not
// stopped again, so that a later run cannot live on this stop.
class Runner {
 public:
  Runner(NoticeSource& source, NoticeSink& sink) : source_(source) {
    thread_ = std::thread([this, &sink] {
      result_ = source_.run(sink);
      done_ = true;
    });
  }
  ~Runner() {
    if (!done_) source_.stop();
    thread_.join();
  }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // True once run() returned within the limit.
  bool ended() {
    return waitUntil([this] { return done_.load(); }, kPromptMs);
  }
  [[nodiscard]] bool done() const { return done_; }
  [[nodiscard]] bool result() const { return result_; }

 private:
  NoticeSource& source_;
  std::atomic<bool> result_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

template <typename Env>
class BackendContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(env_.plug()); }

  Env env_;
};

struct EnvName {
  template <typename Env>
  static std::string GetName(int) {
    return Env::kName;
  }
};

using Backends = ::testing::Types<HidrawEnv, SocketEnv, InProcessEnv>;
TYPED_TEST_SUITE(BackendContract, Backends, EnvName);

TYPED_TEST(BackendContract, WakeUpEndsAReadWaitingWithoutLimit) {
  const auto device = this->env_.open();
  ASSERT_NE(device, nullptr);
  AsyncRead<TypeParam> reader(this->env_, *device, -1);
  ASSERT_TRUE(reader.waiting());
  device->setEvent();
  EXPECT_EQ(reader.result(), 0);
}

TYPED_TEST(BackendContract, WakeUpBeforeTheWaitEndsTheNextWaitOnly) {
  const auto device = this->env_.open();
  ASSERT_NE(device, nullptr);
  // Two wake-ups before the wait do not add up: they end one wait.
  device->setEvent();
  device->setEvent();
  {
    AsyncRead<TypeParam> reader(this->env_, *device, -1);
    EXPECT_EQ(reader.result(), 0);
  }
  // The wake-up is used up: the next read waits for a report again and gets it.
  AsyncRead<TypeParam> reader(this->env_, *device, -1);
  ASSERT_TRUE(reader.waiting());
  const std::optional<Bytes> sent = this->env_.sendReport();
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(reader.result(), static_cast<int>(sent->size()));
  EXPECT_EQ(reader.data(), *sent);
}

TYPED_TEST(BackendContract, UnplugFailsTheWaitingReadAndLaterReadsAndWrites) {
  const auto device = this->env_.open();
  ASSERT_NE(device, nullptr);
  {
    AsyncRead<TypeParam> reader(this->env_, *device, -1);
    ASSERT_TRUE(reader.waiting());
    this->env_.unplug();
    EXPECT_EQ(reader.result(), -1);
  }
  const Bytes report = {0x00, 0x01};
  EXPECT_EQ(device->write(report.data(), report.size()), -1);
  AsyncRead<TypeParam> later(this->env_, *device, -1);
  EXPECT_EQ(later.result(), -1);
}

TYPED_TEST(BackendContract, NoticeSourceStoppedBeforeRunReturnsAtOnceEveryTime) {
  const auto source = this->env_.noticeSource();
  ASSERT_NE(source, nullptr);
  source->stop();
  CountingSink sink;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    Runner runner(*source, sink);
    ASSERT_TRUE(runner.ended());
    EXPECT_TRUE(runner.result());
  }
  EXPECT_EQ(sink.notices(), 0u);
}

TYPED_TEST(BackendContract, StopEndsARunningNoticeSource) {
  const auto source = this->env_.noticeSource();
  ASSERT_NE(source, nullptr);
  CountingSink sink;
  Runner runner(*source, sink);
  // The source sets itself up at some point after run() began: announce until it hears.
  ASSERT_TRUE(waitUntil([&] {
    this->env_.announce();
    return sink.heardAny(50ms);
  }));
  EXPECT_FALSE(runner.done());
  source->stop();
  ASSERT_TRUE(runner.ended());
  EXPECT_TRUE(runner.result());
}

}  // namespace
}  // namespace orbitrack::testing
