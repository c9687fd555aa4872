#pragma once
// One emulated receiver on the real hardware path: the emulator library's receiver logic answers
// behind umockdev hidraw nodes, so hidapi's hidraw back end, our node I/O and the udev monitor talk
// to the same receiver that the in-process back end serves.
//
// Each node is paired with the emulator's own in-process device of the same interface. Every
// report the host writes to the node goes into that device as the node received it (report ID
// first, padding included), and one pump thread per node copies the emulator's input reports to
// the node in the form hidraw delivers them (unnumbered reports without the ID byte, numbered ones
// whole), which is also the form the emulator's device reads them in.
//
// When the emulator takes the receiver off the bus, its devices fail and each pump makes its node
// go dead as an unplugged hidraw node does. A receiver the emulator puts back on the bus (after a
// dongle restart, a replug) gets new nodes only through reattach(): until then its nodes stay dead.
//
// Threads: pumps start in add() and are stopped and joined by stop() or the destructor. Requests
// reach the emulator on the test bed's worker thread of the node. Everything else runs on the
// test's thread; the test bed and the emulator must outlive the bridge.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/product.h"
#include "emulator/emulator.h"
#include "transport/hidraw/umockdev_testbed.h"

namespace orbitrack::testing {

struct BridgedInterface {
  std::uint16_t usagePage = 0;
  std::vector<std::uint8_t> reportDescriptor;
  // What the HID capabilities of the other platform state for this descriptor, report-ID byte
  // included. Written down by hand, never computed from the descriptor, so that the back end's
  // own computation is checked against them; the emulator frames its reports with them.
  int inputLength = 0;
  int outputLength = 0;
};

struct BridgedReceiver {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::optional<std::string> product = kProduct.receiverName;  // nullopt: no product string
  std::vector<BridgedInterface> interfaces;
  // Versions, timing, key and faults of the receiver; its IDs and interfaces are replaced by the
  // ones above.
  emu::ReceiverConfig behaviour;
};

class ReceiverBridge {
 public:
  ReceiverBridge(UmockdevTestbed& testbed, emu::Emulator& emulator);
  ~ReceiverBridge();  // stop()
  ReceiverBridge(const ReceiverBridge&) = delete;
  ReceiverBridge& operator=(const ReceiverBridge&) = delete;

  // Adds the receiver to the emulator and its interfaces, in order, to the test bed (udev "add"
  // events go out), and starts the pumps. Returns the receiver's emulator id.
  int add(const BridgedReceiver& receiver);

  // The nodes of a receiver, in interface order.
  [[nodiscard]] std::vector<EmulatedNode*> nodes(int receiverId) const;
  [[nodiscard]] EmulatedNode& node(int receiverId, std::size_t interface) const;

  // Pulls the receiver out of the emulator and waits until every pump of it has seen its device
  // fail and made its node dead. False when that did not happen within a generous limit. Sends no
  // uevent: the host's waiting reads fail before any removal notice.
  [[nodiscard]] bool pullOut(int receiverId);
  // Tells udev listeners that the receiver's nodes are gone ("remove") and takes them out of sysfs.
  void announceRemoval(int receiverId);

  // Once the emulator has the receiver on the bus again (after a restart or a replug, and after
  // announceRemoval()), adds new nodes for it and pumps for them, as a USB device that comes back
  // does. False while the emulator has it off the bus.
  [[nodiscard]] bool reattach(int receiverId);

  // Stops and joins every pump; the nodes then get no more input reports.
  void stop();

 private:
  class Pump;
  struct Entry {
    int receiverId = -1;
    BridgedReceiver receiver;
    std::vector<EmulatedNode*> nodes;
    std::vector<std::unique_ptr<Pump>> pumps;
  };
  const Entry& entry(int receiverId) const;
  template <typename Self>
  static auto& findEntry(Self& self, int receiverId);
  void attach(Entry& e);  // the receiver's nodes and pumps, from the emulator's devices

  UmockdevTestbed& testbed_;
  emu::Emulator& emulator_;
  std::unique_ptr<hid::Backend> emulatorBackend_;
  std::vector<Entry> entries_;
};

}  // namespace orbitrack::testing
