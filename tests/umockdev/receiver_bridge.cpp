#include "umockdev/receiver_bridge.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orbitrack::testing {

// Copies the emulator's input reports of one interface to its node (pump thread).
class ReceiverBridge::Pump {
 public:
  Pump(std::shared_ptr<hid::Device> device, EmulatedNode& node) : device_(std::move(device)), node_(node) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pump() { stop(); }
  Pump(const Pump&) = delete;
  Pump& operator=(const Pump&) = delete;

  // Stop flag, then wake, then join.
  void stop() {
    stopping_ = true;
    device_->setEvent();
    if (thread_.joinable()) thread_.join();
  }

  // True once the pump saw the emulator's device fail and made the node dead.
  bool waitUnplugged(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return unplugged_; });
  }

 private:
  void run() {
    // The emulator frames every report with the interface's input length; one more byte costs
    // nothing and would show a longer report as such instead of cutting it.
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(device_->inputReportLength(), 1)) + 1);
    while (!stopping_) {
      const int got = device_->read(buffer.data(), buffer.size(), -1);
      if (stopping_) return;
      if (got > 0) {
        // False once the test unplugged the node itself: the report is lost, as on the wire.
        (void)node_.send(Report(buffer.begin(), buffer.begin() + got));
      } else if (got < 0) {
        node_.unplug();
        {
          std::lock_guard lock(mutex_);
          unplugged_ = true;
        }
        cv_.notify_all();
        return;
      }
    }
  }

  std::shared_ptr<hid::Device> device_;
  EmulatedNode& node_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  bool unplugged_ = false;
  std::thread thread_;
};

template <typename Self>
auto& ReceiverBridge::findEntry(Self& self, int receiverId) {
  for (auto& e : self.entries_) {
    if (e.receiverId == receiverId) return e;
  }
  throw std::out_of_range("no bridged receiver " + std::to_string(receiverId));
}

ReceiverBridge::ReceiverBridge(UmockdevTestbed& testbed, emu::Emulator& emulator)
    : testbed_(testbed), emulator_(emulator), emulatorBackend_(emulator.createBackend()) {}

ReceiverBridge::~ReceiverBridge() { stop(); }

int ReceiverBridge::add(const BridgedReceiver& receiver) {
  emu::ReceiverConfig config = receiver.behaviour;
  config.vendorId = receiver.vendorId;
  config.productId = receiver.productId;
  config.interfaces.clear();
  for (const BridgedInterface& interface : receiver.interfaces) {
    emu::InterfaceConfig ic;
    ic.usagePage = interface.usagePage;
    ic.inputLength = interface.inputLength;
    ic.outputLength = interface.outputLength;
    ic.hasProduct = receiver.product.has_value();
    ic.product = receiver.product.value_or("");
    config.interfaces.push_back(std::move(ic));
  }
  const int id = emulator_.addReceiver(config);
  Entry added;
  added.receiverId = id;
  added.receiver = receiver;
  entries_.push_back(std::move(added));
  attach(entries_.back());
  return id;
}

bool ReceiverBridge::reattach(int receiverId) {
  Entry& e = findEntry(*this, receiverId);
  if (!emulator_.pluggedIn(receiverId)) return false;
  for (auto& pump : e.pumps) pump->stop();
  e.pumps.clear();
  attach(e);
  return true;
}

void ReceiverBridge::attach(Entry& e) {
  const BridgedReceiver& receiver = e.receiver;
  // The emulator's paths of this receiver end with "#<id>" and come in interface order.
  const std::string suffix = "#" + std::to_string(e.receiverId);
  std::vector<std::shared_ptr<hid::Device>> devices;
  for (const hid::DeviceInfo& info : emulatorBackend_->enumerate()) {
    if (!info.path.ends_with(suffix)) continue;
    std::shared_ptr<hid::Device> device = emulatorBackend_->openPath(info.path).device;
    if (!device) throw std::runtime_error("the emulator did not open " + info.path);
    devices.push_back(std::move(device));
  }
  if (devices.size() != receiver.interfaces.size()) {
    throw std::runtime_error("the emulator shows " + std::to_string(devices.size()) + " interfaces of receiver " +
                             std::to_string(e.receiverId) + ", not " + std::to_string(receiver.interfaces.size()));
  }

  EmulatedUsbDevice usb;
  usb.vendorId = receiver.vendorId;
  usb.productId = receiver.productId;
  usb.product = receiver.product;
  for (std::size_t i = 0; i < receiver.interfaces.size(); ++i) {
    // The responder owns its share of the device: a request the node's worker is still passing on
    // after the bridge stopped finds a device that merely fails.
    std::shared_ptr<hid::Device> device = devices[i];
    usb.interfaces.push_back({receiver.interfaces[i].reportDescriptor, [device](const Report& written) {
                                // The emulator's device takes the report ID first, as the node got it.
                                (void)device->write(written.data(), written.size());
                                return std::vector<Report>{};
                              }});
  }

  e.nodes = testbed_.addUsbDevice(usb);
  for (std::size_t i = 0; i < e.nodes.size(); ++i) {
    e.pumps.push_back(std::make_unique<Pump>(devices[i], *e.nodes[i]));
  }
}

const ReceiverBridge::Entry& ReceiverBridge::entry(int receiverId) const { return findEntry(*this, receiverId); }

std::vector<EmulatedNode*> ReceiverBridge::nodes(int receiverId) const { return entry(receiverId).nodes; }

EmulatedNode& ReceiverBridge::node(int receiverId, std::size_t interface) const {
  return *entry(receiverId).nodes.at(interface);
}

bool ReceiverBridge::pullOut(int receiverId) {
  const Entry& e = entry(receiverId);
  if (!emulator_.unplug(receiverId)) return false;
  for (const auto& pump : e.pumps) {
    if (!pump->waitUnplugged(std::chrono::seconds(10))) return false;
  }
  return true;
}

void ReceiverBridge::announceRemoval(int receiverId) {
  for (EmulatedNode* node : entry(receiverId).nodes) testbed_.removeNode(*node);
}

void ReceiverBridge::stop() {
  for (Entry& e : entries_) {
    for (auto& pump : e.pumps) pump->stop();
  }
}

}  // namespace orbitrack::testing
