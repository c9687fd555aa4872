// The real-hardware back end: hidapi's hidraw back end for enumeration and opening, the interface's
// report descriptor for the report lengths, and the I/O on a descriptor of our own.
//
// Why the I/O does not go through hid_read_timeout / hid_write (hidapi 0.13):
// - hid_read_timeout(-1) blocks in read() and nothing can wake it; a wait with a limit only polls
//   the library's own descriptor, which is private to it.
// - Every hid_read_timeout and hid_write call frees and replaces the device's one error string, so a
//   read on the reader thread and a write on the writer thread can free it twice.
// - Polling a second descriptor of the node and then reading through the library does not work on
//   a real hidraw node: the kernel queues every input report for every open file separately, so
//   the second descriptor would stay readable for ever.
// So the device is opened with hid_open_path (the library decides what is an openable HID
// interface), then the node is opened a second time for our own use and the library's handle is
// closed at once, so that no idle descriptor collects copies of every report. Reads wait in poll()
// on that descriptor together with an eventfd that setEvent() raises; reads and writes are plain
// read()/write() calls, which the kernel allows on two threads at once. hidraw already delivers
// reports in the form the callers expect: unnumbered ones without an ID byte, numbered ones with
// it; a write must carry the report ID first (0 for unnumbered reports), as hid_write expects.
#include <fcntl.h>
#include <hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "transport/hid_transport.h"
#include "transport/hidraw/report_descriptor.h"
#include "transport/hidraw/udev_notice_source.h"
#include "transport/lock_holder.h"
#include "transport/notice_source.h"
#include "transport/wake_up.h"

namespace orbitrack::hid {
namespace {

// hidapi 0.13 keeps its global error text in one plain process-wide variable that hid_init,
// hid_enumerate, hid_open_path and hid_close all free and replace; enumeration (timer thread) and
// opening (connection thread) may overlap, so every library call is made under this lock.
std::mutex& libraryMutex() {
  static std::mutex mutex;
  return mutex;
}

// hidapi's wide strings are UTF-32 on Linux.
std::string toUtf8(const wchar_t* text) {
  std::string out;
  for (; *text != L'\0'; ++text) {
    auto c = static_cast<std::uint32_t>(*text);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The report descriptor as the kernel parsed it, asked from the open node.
bool readReportDescriptor(int fd, hidraw_report_descriptor& descriptor) {
  int size = 0;
  if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return false;
  if (size < 0 || size > HID_MAX_DESCRIPTOR_SIZE) return false;
  std::memset(&descriptor, 0, sizeof descriptor);
  descriptor.size = static_cast<std::uint32_t>(size);
  return ::ioctl(fd, HIDIOCGRDESC, &descriptor) >= 0;
}

class HidrawDevice final : public Device {
 public:
  HidrawDevice(int fd, WakeUp wake, ReportLengths lengths) : node_(fd), wake_(std::move(wake)), lengths_(lengths) {}

  int inputReportLength() const override { return lengths_.input; }
  int outputReportLength() const override { return lengths_.output; }

  // Writer thread. One write() per report: hidraw sends it whole or fails.
  int write(const std::uint8_t* data, std::size_t length) override {
    if (data == nullptr || length == 0) return writeFailed(EINVAL);
    std::vector<std::uint8_t> report(std::max(length, static_cast<std::size_t>(lengths_.output)), 0);
    std::memcpy(report.data(), data, length);
    ssize_t written;
    do {
      written = ::write(node_.get(), report.data(), report.size());
    } while (written < 0 && errno == EINTR);
    return written < 0 ? writeFailed(errno) : static_cast<int>(written);
  }

  // Reader thread (one reader at a time: the descriptor is blocking, and a second reader could
  // take the report that poll() announced to the first).
  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
      int waitMs = -1;
      if (timeoutMs >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        waitMs = static_cast<int>(std::max<decltype(left)>(left, 0));
      }
      pollfd fds[2] = {{wake_.native(), POLLIN, 0}, {node_.get(), POLLIN, 0}};
      const int ready = ::poll(fds, 2, waitMs);
      if (ready < 0) {
        if (errno == EINTR) continue;
        return readFailed(errno);
      }
      if ((fds[0].revents & POLLIN) != 0) {
        // Consume the wake-up: it ends this one wait, and later reads wait again.
        wake_.consume();
        return 0;
      }
      if (ready == 0) return 0;
      // Unplugged: hidraw (and a pty whose other side is gone) reports an error or hang-up.
      // The system names no code for a hang-up: ENODEV, what a write to the removed node gives.
      if ((fds[1].revents & POLLNVAL) != 0) return readFailed(EBADF);
      if ((fds[1].revents & (POLLERR | POLLHUP)) != 0) return readFailed(ENODEV);
      if ((fds[1].revents & POLLIN) == 0) continue;
      if (length == 0) return 0;
      const ssize_t got = ::read(node_.get(), buffer, length);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return readFailed(errno);
      }
      // End of file: the node has gone away.
      if (got == 0) return readFailed(ENODEV);
      return static_cast<int>(got);
    }
  }

  // Any thread. An eventfd keeps the wake-up until a wait consumes it, also when no one waits yet.
  void setEvent() override { wake_.signal(); }

  int lastWriteError() const override { return writeError_; }
  int lastReadError() const override { return readError_; }

 private:
  int writeFailed(int code) {
    writeError_ = code;
    return -1;
  }
  int readFailed(int code) {
    readError_ = code;
    return -1;
  }

  UniqueFd node_;
  std::atomic<int> writeError_{0};
  std::atomic<int> readError_{0};
  WakeUp wake_;
  const ReportLengths lengths_;
};

OpenResult failedWithErrno() {
  const int code = errno;
  return {nullptr, openErrorFromErrno(code)};
}

// hidapi keeps no error code of its own (only a text, and free() may change errno after it), so
// the node is opened once more here to learn why the library could not open it.
OpenResult whyNotOpened(const std::string& path) {
  UniqueFd probe(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!probe.valid()) return failedWithErrno();
  return OpenResult::failed(OpenFailure::other);  // the node opens, but the library refused it
}

// The hidraw nodes of every interface of the USB device that owns this node, sorted, the node
// itself included. A node without a USB device above it (or that udev does not know) stands alone.
std::vector<std::string> siblingNodes(const std::string& path) {
  std::vector<std::string> nodes{path};
  const std::string name = path.substr(path.rfind('/') + 1);
  udev* context = udev_new();
  if (context == nullptr) return nodes;
  udev_device* node = udev_device_new_from_subsystem_sysname(context, "hidraw", name.c_str());
  // Owned by node: not unreferenced.
  udev_device* usb =
      node != nullptr ? udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device") : nullptr;
  udev_enumerate* children = usb != nullptr ? udev_enumerate_new(context) : nullptr;
  if (children != nullptr && udev_enumerate_add_match_subsystem(children, "hidraw") >= 0 &&
      udev_enumerate_add_match_parent(children, usb) >= 0 && udev_enumerate_scan_devices(children) >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(children)) {
      udev_device* child = udev_device_new_from_syspath(context, udev_list_entry_get_name(entry));
      if (child == nullptr) continue;
      if (const char* devnode = udev_device_get_devnode(child)) nodes.emplace_back(devnode);
      udev_device_unref(child);
    }
  }
  if (children != nullptr) udev_enumerate_unref(children);
  if (node != nullptr) udev_device_unref(node);
  udev_unref(context);
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// flock() on every hidraw node of the receiver: any program of any user that opens a node sees it,
// and the kernel releases it with the process, so no stale file is ever left behind.
class HidrawReceiverLock final : public ReceiverLock {
 public:
  explicit HidrawReceiverLock(std::vector<UniqueFd> nodes) : nodes_(std::move(nodes)) {}

 private:
  std::vector<UniqueFd> nodes_;  // closing them lets go of the locks
};

class HidrawBackend final : public Backend {
 public:
  bool init() override {
    std::lock_guard lock(libraryMutex());
    return hid_init() == 0;
  }

  std::vector<DeviceInfo> enumerate() override {
    std::vector<DeviceInfo> result;
    std::lock_guard lock(libraryMutex());
    hid_device_info* list = hid_enumerate(0, 0);
    for (const hid_device_info* record = list; record != nullptr; record = record->next) {
      DeviceInfo info;
      if (record->path != nullptr) info.path = record->path;
      info.vendorId = record->vendor_id;
      info.productId = record->product_id;
      info.hasProduct = record->product_string != nullptr;
      if (info.hasProduct) info.product = toUtf8(record->product_string);
      info.usagePage = record->usage_page;
      result.push_back(std::move(info));
    }
    if (list != nullptr) hid_free_enumeration(list);
    return result;
  }

  // Runs on the thread that creates a connection.
  OpenResult openInterface(const std::string& path, std::uint8_t reportId) override {
    if (path.empty()) return OpenResult::failed(OpenFailure::notPresent);
    {
      std::lock_guard lock(libraryMutex());
      hid_device* library = hid_open_path(path.c_str());
      if (library == nullptr) return whyNotOpened(path);
      hid_close(library);
    }
    UniqueFd node(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (!node.valid()) return failedWithErrno();

    hidraw_report_descriptor descriptor;
    if (!readReportDescriptor(node.get(), descriptor)) return failedWithErrno();
    // The node carries every collection of the interface; where the receiver's numbered reports
    // share it with, say, a mouse's, only the receiver's report ID sizes the reads and writes.
    // Unnumbered reports are the node's only ones.
    const ReportDescriptorSummary summary =
        summarizeReportDescriptor(std::span<const std::uint8_t>(descriptor.value, descriptor.size));
    const std::optional<ReportLengths> own = reportId != 0 ? reportLengthsOf(summary, reportId) : std::nullopt;
    const ReportLengths lengths = own.value_or(reportLengths(summary));

    WakeUp wake;
    if (!wake.valid()) return failedWithErrno();
    return OpenResult::opened(std::make_unique<HidrawDevice>(node.release(), std::move(wake), lengths));
  }

  std::unique_ptr<NoticeSource> createNoticeSource() override { return std::make_unique<UdevNoticeSource>(); }

  // Every node or none, in sorted order. A node opened only to hold the lock never reads; the
  // kernel keeps at most a few dozen reports queued for it.
  ReceiverLockResult lockReceiver(const std::string& path) override {
    if (path.empty()) return ReceiverLockResult::failed({OpenFailure::notPresent, 0});
    std::vector<UniqueFd> held;
    for (const std::string& node : siblingNodes(path)) {
      UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid()) {
        const int code = errno;
        // A sibling going away while the receiver is being taken is no reason to give up.
        if (node != path && (code == ENOENT || code == ENODEV || code == ENXIO)) continue;
        return ReceiverLockResult::failed(openErrorFromErrno(code));
      }
      int locked;
      do {
        locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        if (errno == EWOULDBLOCK) return ReceiverLockResult::failed(flockBusyError(fd.get()));
        return ReceiverLockResult::failed(openErrorFromErrno(errno));
      }
      held.push_back(std::move(fd));
    }
    return ReceiverLockResult::taken(std::make_unique<HidrawReceiverLock>(std::move(held)));
  }
};

}  // namespace

std::unique_ptr<Backend> createHidrawBackend() { return std::make_unique<HidrawBackend>(); }

}  // namespace orbitrack::hid
