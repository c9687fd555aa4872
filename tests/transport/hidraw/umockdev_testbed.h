#pragma once
// A umockdev test bed with emulated USB HID devices. hidapi's hidraw enumeration, our own node
// I/O and a real udev monitor run against it unchanged, without hardware. The test program must
// run under umockdev-wrapper (the CTest entry takes care of that).
//
// Each interface gets a pty-backed /dev/hidrawN node and an ioctl handler that answers the report
// descriptor requests. Reads and writes on the node are framed like hidraw frames them: one write
// reaches the emulating side as one report, and one read delivers one queued report. The pty only
// carries one wake-up byte per queued report, so that poll() on the node wakes a waiting reader
// (umockdev does not intercept poll()).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbitrack::testing {

using Report = std::vector<std::uint8_t>;

// The emulating side of one node: one report written by the host (report-ID byte first, exactly
// as written, padding included) -> the reports to send back, each as hidraw delivers it
// (unnumbered reports without an ID byte, numbered ones with it). Runs on the node's own worker
// thread, one report at a time.
using ReportResponder = std::function<std::vector<Report>(const Report& written)>;

struct EmulatedInterface {
  std::vector<std::uint8_t> reportDescriptor;
  ReportResponder responder;  // empty: written reports are taken and dropped
};

struct EmulatedUsbDevice {
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::string manufacturer = "Tolvane";
  std::optional<std::string> product = "Orbitrack Receiver";  // nullopt: no product string
  std::vector<EmulatedInterface> interfaces;
};

class EmulatedNode;

// How an unplugged node tells its readers. hangUp: the pty's controlling side goes away, so the
// node reports a hang-up as a hidraw node does (poll() wakes with POLLHUP, reads fail). failedReads:
// one wake-up byte, after which every read fails with EIO; the pty stays as it is. Wine's HID bus
// needs the latter: a hung-up pty that its device process made its controlling terminal ends that
// process with SIGHUP, and every HID device of the bus with it.
enum class NodeUnplug { hangUp, failedReads };

class UmockdevTestbed {
 public:
  explicit UmockdevTestbed(NodeUnplug unplug = NodeUnplug::hangUp);
  ~UmockdevTestbed();
  UmockdevTestbed(const UmockdevTestbed&) = delete;
  UmockdevTestbed& operator=(const UmockdevTestbed&) = delete;

  // True when umockdev's preload library is active in this process.
  static bool active();

  // Adds the usb device -> usb interface -> hid device -> hidraw chain for every interface, in
  // order; udev "add" events go out for each added device. The nodes live as long as the testbed.
  std::vector<EmulatedNode*> addUsbDevice(const EmulatedUsbDevice& device);

  // Adds a device of another subsystem (no node), e.g. to see that a hidraw filter ignores it.
  // Returns its sysfs path.
  std::string addOtherDevice(const std::string& subsystem, const std::string& name);

  // Sends a uevent ("add", "remove", "change") for a sysfs path.
  void uevent(const std::string& syspath, const std::string& action);

  // Unplugs the node, tells udev listeners ("remove") and takes it out of sysfs.
  void removeNode(EmulatedNode& node);

  // What the test bed keeps of every node it ever had, until it is destroyed: the node's pty
  // (umockdev's) and our own descriptor of it, and the node's worker thread (by thread id).
  [[nodiscard]] std::vector<int> keptDescriptors() const;
  [[nodiscard]] std::vector<int> keptThreads() const;
  // The folder under which umockdev serves the nodes' ioctls, reads and writes: its listeners,
  // and the connections accepted on them, are Unix sockets bound there. umockdev's own thread
  // closes them some time after a node was removed or the host closed its side.
  [[nodiscard]] std::string ioctlSocketFolder() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One emulated hidraw node. All members may be called from any thread.
class EmulatedNode {
 public:
  ~EmulatedNode();
  EmulatedNode(const EmulatedNode&) = delete;
  EmulatedNode& operator=(const EmulatedNode&) = delete;

  // "/dev/hidrawN": the path that enumeration reports and that opens the node.
  [[nodiscard]] const std::string& devnode() const;
  // "/sys/devices/.../0003:VVVV:PPPP.NNNN/hidraw/hidrawN".
  [[nodiscard]] const std::string& syspath() const;

  void setResponder(ReportResponder responder);
  // Queues an input report for the host; false once the node is unplugged.
  bool send(Report report);
  // Every report the host wrote so far, in order.
  [[nodiscard]] std::vector<Report> written() const;
  // The node goes dead as an unplugged one does: a waiting reader is woken and its read fails,
  // later writes fail.
  void unplug();

 private:
  friend class UmockdevTestbed;
  struct State;
  explicit EmulatedNode(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orbitrack::testing
