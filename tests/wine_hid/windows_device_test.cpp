// The Windows back end against devices: HID interfaces that Wine's HID stack makes of umockdev
// hidraw nodes, which the bed (orbitrack-wine-hid-bed --control) adds, feeds, reads back and
// removes on a test's word. Enumeration with the IDs, the usage page and the report lengths from
// HID.dll; writes padded to the output length; reads of unnumbered and numbered reports; the
// wake-up; a read failing when the device goes; the notice window's arrival and removal, the
// removal's path matched to the enumerated one; a device plugged in again found and opened anew.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/product.h"
#include "support/recording_notice_sink.h"
#include "support/wait.h"
#include "transport/emulated/emu_socket.h"
#include "transport/hid_transport.h"
#include "transport/notice_source.h"
#include "wine_hid/hex_text.h"

namespace orbitrack::testing {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPromptMs = 10000;  // arrivals through winebus take tens of milliseconds; any bound catches a loss

// The bed's control port: one command a line, one answer a line.
class Bed {
 public:
  Bed() {
    const char* address = std::getenv("ORBITRACK_HID_BED_CONTROL");
    if (address == nullptr) return;
    const auto parsed = emu::parseEmulatorAddress(address);
    if (!parsed.value) return;
    socket_ = emu::connectTo(*parsed.value, 5000);
  }
  [[nodiscard]] bool reachable() const { return socket_.valid(); }

  // The answer's words after "ok"; nothing when the bed said otherwise or did not answer.
  std::optional<std::string> ask(const std::string& command) {
    const std::string line = command + "\n";
    for (std::size_t sent = 0; sent < line.size();) {
      std::size_t count = 0;
      const auto status = emu::sendSome(socket_.get(), reinterpret_cast<const std::uint8_t*>(line.data()) + sent,
                                        line.size() - sent, count);
      if (status == emu::IoStatus::done) {
        sent += count;
      } else if (status != emu::IoStatus::wouldBlock ||
                 emu::waitWritable(socket_.get(), 5000) != emu::WaitStatus::ready) {
        return std::nullopt;
      }
    }
    std::string answer;
    for (;;) {
      if (const std::size_t end = answer.find('\n'); end != std::string::npos) {
        answer.resize(end);
        break;
      }
      if (emu::waitReadable(socket_.get(), emu::kNoWake, 5000) != emu::WaitStatus::ready) return std::nullopt;
      std::uint8_t chunk[4096];
      std::size_t got = 0;
      const auto status = emu::receiveSome(socket_.get(), chunk, sizeof chunk, got);
      if (status == emu::IoStatus::done) {
        answer.append(reinterpret_cast<const char*>(chunk), got);
      } else if (status != emu::IoStatus::wouldBlock) {
        return std::nullopt;
      }
    }
    if (answer.rfind("ok", 0) != 0) {
      ADD_FAILURE() << "the bed answered '" << answer << "' to '" << command << "'";
      return std::nullopt;
    }
    return answer.size() > 3 ? answer.substr(3) : std::string();
  }

 private:
  emu::Socket socket_;
};

std::set<std::string> receiverPaths(hid::Backend& backend) {
  std::set<std::string> paths;
  for (const hid::DeviceInfo& info : backend.enumerate()) {
    if (info.vendorId == kProduct.vendorId && info.productId == kProduct.productId) paths.insert(info.path);
  }
  return paths;
}

class WindowsDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bed_.reachable()) GTEST_SKIP() << "no bed: run through tests/wine_hid's script";
  }

  // Adds a node of that usage page and waits until enumeration lists its interface; the node's
  // number and the new path.
  std::optional<std::pair<std::string, hid::DeviceInfo>> plug(const char* page) {
    const std::set<std::string> before = receiverPaths(*backend_);
    const std::optional<std::string> node = bed_.ask(std::string("add ") + page);
    if (!node) return std::nullopt;
    std::optional<hid::DeviceInfo> found;
    waitUntil(
        [&] {
          for (const hid::DeviceInfo& info : backend_->enumerate()) {
            if (info.vendorId == kProduct.vendorId && !before.contains(info.path)) found = info;
          }
          return found.has_value();
        },
        kPromptMs);
    if (!found) {
      ADD_FAILURE() << "no new interface listed after adding a node of page " << page;
      return std::nullopt;
    }
    return std::make_pair(*node, *found);
  }

  Bed bed_;
  std::unique_ptr<hid::Backend> backend_ = hid::createWindowsBackend();
};

struct VariantCase {
  const char* page;
  std::uint16_t usagePage;
  std::uint8_t reportId;  // 0: unnumbered
};

class WindowsDeviceVariantTest : public WindowsDeviceTest, public ::testing::WithParamInterface<VariantCase> {};

// What the protocol's two report framings look like through HID.dll: the IDs and the usage page
// in the listing, 65 bytes each way (the ID byte counted), a short write padded to the whole
// output report, and an input report read with its ID byte (numbered) or without (unnumbered).
TEST_P(WindowsDeviceVariantTest, ListedOpenedWrittenAndRead) {
  const VariantCase& c = GetParam();
  const auto plugged = plug(c.page);
  ASSERT_TRUE(plugged);
  const auto& [node, info] = *plugged;
  EXPECT_EQ(info.productId, kProduct.productId);
  EXPECT_EQ(info.usagePage, c.usagePage);
  EXPECT_EQ(info.path, lowerAscii(info.path));

  const auto device = backend_->openPath(info.path).device;
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->inputReportLength(), 65);
  EXPECT_EQ(device->outputReportLength(), 65);

  const Bytes shortReport = {c.reportId, 0x11, 0x22, 0x33};
  EXPECT_EQ(device->write(shortReport.data(), shortReport.size()), 65);
  Bytes padded(65, 0);
  std::copy(shortReport.begin(), shortReport.end(), padded.begin());
  std::optional<std::string> written;
  ASSERT_TRUE(waitUntil(
      [&] {
        written = bed_.ask("written " + node);
        return written && !written->empty();
      },
      kPromptMs));
  EXPECT_EQ(*written, hexOf(padded));

  // As hidraw gives it: an unnumbered report without an ID byte, a numbered one whole.
  Bytes input(64);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i + 1);
  if (c.reportId != 0) input.insert(input.begin(), c.reportId);
  ASSERT_TRUE(bed_.ask("send " + node + " " + hexOf(input)));
  Bytes got(65);
  const int length = device->read(got.data(), got.size(), kPromptMs);
  got.resize(static_cast<std::size_t>(std::max(length, 0)));
  EXPECT_EQ(got, input);
}

INSTANTIATE_TEST_SUITE_P(Variants, WindowsDeviceVariantTest,
                         ::testing::Values(VariantCase{"fffc", 0xFFFC, 0x00}, VariantCase{"fffd", 0xFFFD, 0xFB}),
                         [](const auto& info) { return std::string(info.param.page); });

// A wake-up ends a read that waits without limit, and nothing else does; a device taken away then
// fails the waiting read as unplugged, and every read and write after it.
TEST_F(WindowsDeviceTest, WakeUpEndsTheWaitAndRemovalFailsIt) {
  const auto plugged = plug("fffc");
  ASSERT_TRUE(plugged);
  const auto device = backend_->openPath(plugged->second.path).device;
  ASSERT_NE(device, nullptr);
  Bytes buffer(65);
  {
    auto read = std::async(std::launch::async, [&] { return device->read(buffer.data(), buffer.size(), -1); });
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
    device->setEvent();
    ASSERT_EQ(read.wait_for(std::chrono::milliseconds(kPromptMs)), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
  }
  auto read = std::async(std::launch::async, [&] { return device->read(buffer.data(), buffer.size(), -1); });
  EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);
  ASSERT_TRUE(bed_.ask("remove " + plugged->first));
  if (read.wait_for(std::chrono::milliseconds(kPromptMs)) != std::future_status::ready) {
    device->setEvent();  // not to leave the thread behind
    FAIL() << "the read went on after the device was removed";
  }
  EXPECT_EQ(read.get(), -1);
  EXPECT_EQ(device->lastReadError(), ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(device->read(buffer.data(), buffer.size(), 1000), -1);
  const Bytes report = {0x00, 0x01};
  EXPECT_EQ(device->write(report.data(), report.size()), -1);
}

// The notice window hears an arrival and a removal of the receiver; the removal's path (which
// Wine spells in upper case) is the enumerated one once lowered, and a device plugged in again is
// listed and opened anew.
TEST_F(WindowsDeviceTest, ArrivalAndRemovalNoticedAndARePlugFound) {
  const auto source = backend_->createNoticeSource();
  ASSERT_NE(source, nullptr);
  const std::string ids = lowerAscii(std::string("vid_") + [] {
    char text[16];
    std::snprintf(text, sizeof text, "%04x&pid_%04x", kProduct.vendorId, kProduct.productId);
    return std::string(text);
  }());
  RecordingNoticeSink sink([&](const std::string& path) { return lowerAscii(path).find(ids) != std::string::npos; });
  std::atomic<bool> ran{false};
  std::thread runner([&] { ran = source->run(sink); });
  struct Stop {
    NoticeSource& source;
    std::thread& thread;
    ~Stop() {
      source.stop();
      thread.join();
    }
  } stop{*source, runner};
  std::this_thread::sleep_for(300ms);  // the window registers for notices once run() begins

  const auto first = plug("fffc");
  ASSERT_TRUE(first);
  ASSERT_TRUE(sink.waitForAdded(1, std::chrono::milliseconds(kPromptMs)));
  ASSERT_TRUE(bed_.ask("remove " + first->first));
  ASSERT_TRUE(sink.waitForRemoved(1, std::chrono::milliseconds(kPromptMs)));
  EXPECT_EQ(sink.removed().front(), first->second.path);
  EXPECT_TRUE(waitUntil([&] { return !receiverPaths(*backend_).contains(first->second.path); }, kPromptMs));

  const auto again = plug("fffc");
  ASSERT_TRUE(again);
  EXPECT_TRUE(sink.waitForAdded(2, std::chrono::milliseconds(kPromptMs)));
  EXPECT_NE(backend_->openPath(again->second.path).device, nullptr);
}

}  // namespace
}  // namespace orbitrack::testing
