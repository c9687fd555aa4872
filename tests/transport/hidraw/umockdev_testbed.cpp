#include "transport/hidraw/umockdev_testbed.h"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orbitrack::testing {
namespace {

std::string hex4(unsigned value, bool upper) {
  char text[8];
  std::snprintf(text, sizeof text, upper ? "%04X" : "%04x", value & 0xFFFFu);
  return text;
}

std::string hexBytes(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char pair[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

// Opens a file for the test bed's own use past umockdev's preload library, which would tie every
// /dev file opened through it to a connection of its own (that its thread closes some time after
// the file): the test bed's descriptors stay exactly the ones it names.
int openUnwrapped(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags));
}

[[noreturn]] void fail(const std::string& what, GError* error) {
  std::string message = what;
  if (error != nullptr) {
    message += ": ";
    message += error->message;
    g_error_free(error);
  }
  throw std::runtime_error(message);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// One node: the ioctl/read/write handler (umockdev's thread) and the responder's worker thread.

struct EmulatedNode::State {
  std::string devnode;
  std::string syspath;
  std::vector<std::uint8_t> descriptor;
  int masterFd = -1;  // owned by the testbed
  int tokenFd = -1;   // our own descriptor of the pty's node side, to take wake-up bytes back
  UMockdevIoctlBase* handler = nullptr;
  NodeUnplug unplugStyle = NodeUnplug::hangUp;

  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<Report> toHost;    // one wake-up byte in the pty per entry
  std::deque<Report> fromHost;  // for the worker
  std::vector<Report> writtenLog;
  ReportResponder responder;
  bool unplugged = false;
  bool stopping = false;
  pid_t workerTid = 0;  // set by the worker when it starts
  std::thread worker;

  ~State() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    if (worker.joinable()) worker.join();
    if (handler != nullptr) {
      g_signal_handlers_disconnect_by_data(handler, this);
      g_object_unref(handler);
    }
    if (tokenFd >= 0) ::close(tokenFd);
  }

  bool send(Report report) {
    std::lock_guard lock(mutex);
    if (unplugged) return false;
    const std::uint8_t token = 0x55;
    if (::write(masterFd, &token, 1) != 1) return false;
    toHost.push_back(std::move(report));
    return true;
  }

  void unplug() {
    std::lock_guard lock(mutex);
    if (unplugged) return;
    unplugged = true;
    toHost.clear();
    if (unplugStyle == NodeUnplug::failedReads) {
      // A waiting reader wakes for one more read, which the handler fails.
      const std::uint8_t token = 0x55;
      [[maybe_unused]] const ssize_t woken = ::write(masterFd, &token, 1);
      return;
    }
    // With the pty's controlling side gone, the node side reports a hang-up and reads fail, as a
    // hidraw node does when its device is unplugged.
    const int devNull = openUnwrapped("/dev/null", O_RDWR | O_CLOEXEC);
    if (devNull >= 0) {
      ::dup2(devNull, masterFd);
      ::close(devNull);
    }
  }

  void runWorker() {
    std::unique_lock lock(mutex);
    workerTid = ::gettid();
    cv.notify_all();
    for (;;) {
      cv.wait(lock, [this] { return stopping || !fromHost.empty(); });
      if (stopping) return;
      Report written = std::move(fromHost.front());
      fromHost.pop_front();
      ReportResponder respond = responder;
      lock.unlock();
      std::vector<Report> answers;
      if (respond) answers = respond(written);
      for (Report& answer : answers) send(std::move(answer));
      lock.lock();
    }
  }

  // umockdev's thread. The client's memory is reached through the ioctl data objects. Everything
  // runs under the node's lock, which also orders it before the node's destruction.
  gboolean onIoctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex);
    if (unplugged) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    if (request != HIDIOCGRDESCSIZE && request != HIDIOCGRDESC) {
      umockdev_ioctl_client_complete(client, -1, ENOTTY);
      return TRUE;
    }
    const std::size_t size = request == HIDIOCGRDESCSIZE ? sizeof(int) : sizeof(hidraw_report_descriptor);
    GError* error = nullptr;
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, &error);
    if (data == nullptr) {
      if (error != nullptr) g_error_free(error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    if (request == HIDIOCGRDESCSIZE) {
      int value = static_cast<int>(descriptor.size());
      umockdev_ioctl_data_update(data, 0, reinterpret_cast<guint8*>(&value), sizeof value);
    } else {
      // The caller names how much it wants in the size field, as with the kernel.
      std::uint32_t asked = 0;
      std::memcpy(&asked, data->data, sizeof asked);
      const std::size_t count = std::min<std::size_t>(asked, descriptor.size());
      umockdev_ioctl_data_update(data, offsetof(hidraw_report_descriptor, value), descriptor.data(),
                                 static_cast<gint>(count));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // umockdev's thread: the host reads one report. Never waits, so that a write on another
  // thread of the host (which passes through the same thread of ours) cannot be held up.
  gboolean onRead(UMockdevIoctlClient* client) {
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(mutex);
    if (unplugged) {
      umockdev_ioctl_client_complete(client, -1, EIO);
      return TRUE;
    }
    if (toHost.empty()) {
      umockdev_ioctl_client_complete(client, -1, EAGAIN);
      return TRUE;
    }
    Report report = std::move(toHost.front());
    toHost.pop_front();
    std::uint8_t token = 0;
    [[maybe_unused]] const ssize_t taken = ::read(tokenFd, &token, 1);
    // As hidraw does: a report longer than the reader's buffer is cut, the rest is lost.
    const std::size_t count = std::min<std::size_t>(report.size(), static_cast<std::size_t>(buffer->data_len));
    if (count > 0) umockdev_ioctl_data_update(buffer, 0, report.data(), static_cast<gint>(count));
    umockdev_ioctl_client_complete(client, static_cast<glong>(count), 0);
    return TRUE;
  }

  // umockdev's thread: one write is one report.
  gboolean onWrite(UMockdevIoctlClient* client) {
    UMockdevIoctlData* buffer = umockdev_ioctl_client_get_arg(client);
    {
      std::lock_guard lock(mutex);
      if (unplugged) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
      }
      Report report(buffer->data, buffer->data + buffer->data_len);
      writtenLog.push_back(report);
      fromHost.push_back(std::move(report));
    }
    cv.notify_all();
    umockdev_ioctl_client_complete(client, buffer->data_len, 0);
    return TRUE;
  }

  static gboolean ioctlThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<State*>(self)->onIoctl(client);
  }
  static gboolean readThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<State*>(self)->onRead(client);
  }
  static gboolean writeThunk(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<State*>(self)->onWrite(client);
  }
};

EmulatedNode::EmulatedNode(std::unique_ptr<State> state) : state_(std::move(state)) {}
EmulatedNode::~EmulatedNode() = default;

const std::string& EmulatedNode::devnode() const { return state_->devnode; }
const std::string& EmulatedNode::syspath() const { return state_->syspath; }

void EmulatedNode::setResponder(ReportResponder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

bool EmulatedNode::send(Report report) { return state_->send(std::move(report)); }

std::vector<Report> EmulatedNode::written() const {
  std::lock_guard lock(state_->mutex);
  return state_->writtenLog;
}

void EmulatedNode::unplug() { state_->unplug(); }

// ---------------------------------------------------------------------------------------------

struct UmockdevTestbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  NodeUnplug unplug = NodeUnplug::hangUp;
  std::vector<std::unique_ptr<EmulatedNode>> nodes;
  int nextHidraw = 0;
  int nextPort = 1;
  int nextHidSequence = 1;

  ~Impl() {
    for (auto& node : nodes) {
      GError* error = nullptr;
      if (!umockdev_testbed_detach_ioctl(testbed, node->devnode().c_str(), &error) && error != nullptr) {
        g_error_free(error);
      }
    }
    nodes.clear();
    if (testbed != nullptr) g_object_unref(testbed);
  }
};

UmockdevTestbed::UmockdevTestbed(NodeUnplug unplug) : impl_(std::make_unique<Impl>()) {
  impl_->unplug = unplug;
  impl_->testbed = umockdev_testbed_new();
  if (impl_->testbed == nullptr) fail("umockdev_testbed_new failed", nullptr);
}

UmockdevTestbed::~UmockdevTestbed() = default;

bool UmockdevTestbed::active() { return umockdev_in_mock_environment() != FALSE; }

std::vector<EmulatedNode*> UmockdevTestbed::addUsbDevice(const EmulatedUsbDevice& device) {
  const int port = impl_->nextPort++;
  const std::string vid = hex4(device.vendorId, true);
  const std::string pid = hex4(device.productId, true);
  const std::string usbPath = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(port);

  std::string hidName = device.manufacturer;
  if (device.product) hidName += (hidName.empty() ? "" : " ") + *device.product;

  std::vector<EmulatedNode*> added;
  for (std::size_t i = 0; i < device.interfaces.size(); ++i) {
    const EmulatedInterface& interface = device.interfaces[i];
    const int hidraw = impl_->nextHidraw++;
    char sequence[8];
    std::snprintf(sequence, sizeof sequence, "%04X", impl_->nextHidSequence++ & 0xFFFF);
    char interfaceNumber[4];
    std::snprintf(interfaceNumber, sizeof interfaceNumber, "%02x", static_cast<unsigned>(i));

    const std::string interfacePath = usbPath + "/1-" + std::to_string(port) + ":1." + std::to_string(i);
    const std::string hidPath = interfacePath + "/0003:" + vid + ":" + pid + "." + sequence;
    const std::string hidrawName = "hidraw" + std::to_string(hidraw);
    const std::string hidrawPath = hidPath + "/hidraw/" + hidrawName;

    // The parents first, in one description (the usb device only once), then the node in a
    // second one: a listener that sees the node's "add" finds its parents already there.
    std::string parents;
    parents += "P: " + hidPath + "\n";
    parents += "E: SUBSYSTEM=hid\n";
    parents += "E: DRIVER=hid-generic\n";
    parents += "E: HID_ID=0003:0000" + vid + ":0000" + pid + "\n";
    parents += "E: HID_NAME=" + hidName + "\n";
    parents += "E: HID_PHYS=usb-0000:00:14.0-" + std::to_string(port) + "/input" + std::to_string(i) + "\n";
    parents += "E: HID_UNIQ=\n";
    parents += "H: report_descriptor=" + hexBytes(interface.reportDescriptor) + "\n\n";
    parents += "P: " + interfacePath + "\n";
    parents += "E: SUBSYSTEM=usb\n";
    parents += "E: DEVTYPE=usb_interface\n";
    parents += "E: DRIVER=usbhid\n";
    parents += "A: bInterfaceClass=03\n";
    parents += std::string("A: bInterfaceNumber=") + interfaceNumber + "\n";
    if (i == 0) {
      parents += "\nP: " + usbPath + "\n";
      parents += "E: SUBSYSTEM=usb\n";
      parents += "E: DEVTYPE=usb_device\n";
      parents += "E: DRIVER=usb\n";
      parents += "A: idVendor=" + hex4(device.vendorId, false) + "\n";
      parents += "A: idProduct=" + hex4(device.productId, false) + "\n";
      parents += "A: bcdDevice=0100\n";
      if (!device.manufacturer.empty()) parents += "A: manufacturer=" + device.manufacturer + "\n";
      if (device.product) parents += "A: product=" + *device.product + "\n";
    }
    std::string node;
    node += "P: " + hidrawPath + "\n";
    node += "N: " + hidrawName + "\n";
    node += "E: SUBSYSTEM=hidraw\n";
    node += "E: DEVNAME=/dev/" + hidrawName + "\n";
    node += "L: device=../..\n";

    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->testbed, parents.c_str(), &error)) {
      fail("adding the parents of " + hidrawPath + " failed", error);
    }

    auto state = std::make_unique<EmulatedNode::State>();
    state->devnode = "/dev/" + hidrawName;
    state->syspath = "/sys" + hidrawPath;
    state->descriptor = interface.reportDescriptor;
    state->responder = interface.responder;
    state->unplugStyle = impl_->unplug;

    // The handler before the node: the "add" goes out at once, and a listener that opens the node
    // then must find its report descriptor answered, not a plain pty.
    state->handler = umockdev_ioctl_base_new();
    g_signal_connect(state->handler, "handle-ioctl", G_CALLBACK(EmulatedNode::State::ioctlThunk), state.get());
    g_signal_connect(state->handler, "handle-read", G_CALLBACK(EmulatedNode::State::readThunk), state.get());
    g_signal_connect(state->handler, "handle-write", G_CALLBACK(EmulatedNode::State::writeThunk), state.get());
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, state->devnode.c_str(), state->handler, &error)) {
      fail("attaching the handler of " + state->devnode + " failed", error);
    }
    // The handler reads the pty's descriptors only for a queued report, and nothing is queued
    // before this call returns: a read that comes first fails with EAGAIN.
    if (!umockdev_testbed_add_from_string(impl_->testbed, node.c_str(), &error)) {
      fail("adding " + hidrawPath + " failed", error);
    }
    state->masterFd = umockdev_testbed_get_dev_fd(impl_->testbed, state->devnode.c_str());
    if (state->masterFd < 0) fail("no pty for " + state->devnode, nullptr);
    char slaveName[64];
    if (::ptsname_r(state->masterFd, slaveName, sizeof slaveName) != 0) fail("no pty name", nullptr);
    state->tokenFd = openUnwrapped(slaveName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (state->tokenFd < 0) fail(std::string("cannot open ") + slaveName, nullptr);
    EmulatedNode::State* raw = state.get();
    state->worker = std::thread([raw] { raw->runWorker(); });
    {
      // The worker is named among what the test bed keeps from the moment the node exists.
      std::unique_lock lock(state->mutex);
      state->cv.wait(lock, [raw] { return raw->workerTid != 0; });
    }

    impl_->nodes.push_back(std::unique_ptr<EmulatedNode>(new EmulatedNode(std::move(state))));
    added.push_back(impl_->nodes.back().get());
  }
  return added;
}

std::string UmockdevTestbed::addOtherDevice(const std::string& subsystem, const std::string& name) {
  gchar* syspath = umockdev_testbed_add_device(impl_->testbed, subsystem.c_str(), name.c_str(), nullptr,
                                               nullptr,   // no attributes
                                               nullptr);  // no properties
  if (syspath == nullptr) fail("adding " + subsystem + " device " + name + " failed", nullptr);
  std::string path = syspath;
  g_free(syspath);
  return path;
}

void UmockdevTestbed::uevent(const std::string& syspath, const std::string& action) {
  umockdev_testbed_uevent(impl_->testbed, syspath.c_str(), action.c_str());
}

std::vector<int> UmockdevTestbed::keptDescriptors() const {
  std::vector<int> kept;
  for (const auto& node : impl_->nodes) {
    kept.push_back(node->state_->masterFd);
    kept.push_back(node->state_->tokenFd);
  }
  return kept;
}

std::vector<int> UmockdevTestbed::keptThreads() const {
  std::vector<int> kept;
  for (const auto& node : impl_->nodes) {
    std::lock_guard lock(node->state_->mutex);
    kept.push_back(static_cast<int>(node->state_->workerTid));
  }
  return kept;
}

std::string UmockdevTestbed::ioctlSocketFolder() const {
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);  // a copy of ours to free
  std::string folder = std::string(root) + "/ioctl/";
  g_free(root);
  return folder;
}

void UmockdevTestbed::removeNode(EmulatedNode& node) {
  node.unplug();
  uevent(node.syspath(), "remove");
  GError* error = nullptr;
  if (!umockdev_testbed_detach_ioctl(impl_->testbed, node.devnode().c_str(), &error) && error != nullptr) {
    g_error_free(error);
  }
  umockdev_testbed_remove_device(impl_->testbed, node.syspath().c_str());
}

}  // namespace orbitrack::testing
