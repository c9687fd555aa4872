// orbitrack-wine-hid-bed: the emulated receiver behind umockdev hidraw nodes, as a program of its
// own, so that Windows programs under Wine reach it through Wine's HID stack (winebus enumerates
// the nodes through libudev). Run under umockdev-wrapper; the wineserver of the prefix must be
// started afterwards with the same UMOCKDEV_DIR and preload, which the ready file names.
//
//   orbitrack-wine-hid-bed --ready-file FILE [--control] [--save-images DIR] [receiver options]
//
// The receiver options are the emulator program's (--receivers, versions, timing, faults); every
// interface gets the report descriptor of its usage page. A receiver the emulator takes off the
// bus (a restart, an unplug fault) has its nodes removed, and gets new ones when it comes back,
// as a USB device that restarts does. SIGUSR1 pulls the first receiver out, SIGUSR2 plugs it in
// again; SIGTERM or SIGINT ends the program, which then writes the images the targets took to
// the --save-images folder (receiver<N>-<device|dongle>.bin).
//
// --control: no receiver; instead a loopback TCP port, named in the ready file as
// CONTROL=tcp:127.0.0.1:PORT, takes one command a line from a test of the Windows back end, and
// answers each with a line that starts with "ok" (or says what went wrong):
//   add PAGE         a USB device with one interface of that usage page (hex), its node answering
//                    nothing; "ok N", N numbering the nodes from 0
//   send N HEX       node N gives the host one input report (as hidraw delivers it)
//   written N        "ok HEX ..." every report written to node N, as written
//   remove N         node N unplugged, its removal told and the device taken out of sysfs
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "emulator/program_options.h"
#include "transport/emulated/emu_socket.h"
#include "transport/hidraw/umockdev_testbed.h"
#include "umockdev/receiver_bridge.h"
#include "umockdev/receiver_descriptions.h"
#include "wine_hid/hex_text.h"

namespace orbitrack::testing {
namespace {

// The descriptor a receiver of this usage page carries; nothing for a page no table row has.
std::optional<BridgedInterface> interfaceOfPage(std::uint16_t page) {
  for (BridgedInterface interface :
       {variant0Interface(), variant1Interface(), variant2Interface(), otherVendorInterface(), mouseInterface()}) {
    if (interface.usagePage == page) return interface;
  }
  return std::nullopt;
}

bool writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::optional<Report> reportOf(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Report report;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex.c_str() + i, "%2x", &value) != 1) return std::nullopt;
    report.push_back(static_cast<std::uint8_t>(value));
  }
  return report;
}

// The nodes a test of the back end makes and drives through the control port.
class RawNodes {
 public:
  explicit RawNodes(UmockdevTestbed& testbed) : testbed_(testbed) {}

  std::string answer(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "add") {
      unsigned page = 0;
      if (!(words >> std::hex >> page)) return "bad page";
      const std::optional<BridgedInterface> interface = interfaceOfPage(static_cast<std::uint16_t>(page));
      if (!interface) return "no report descriptor for that page";
      EmulatedUsbDevice device;
      device.vendorId = kProduct.vendorId;
      device.productId = kProduct.productId;
      device.product = kProduct.receiverName;
      device.interfaces = {{interface->reportDescriptor, {}}};
      nodes_.push_back(testbed_.addUsbDevice(device).at(0));
      return "ok " + std::to_string(nodes_.size() - 1);
    }
    std::size_t n = 0;
    if (!(words >> n) || n >= nodes_.size()) return "no such node";
    EmulatedNode& node = *nodes_[n];
    if (command == "send") {
      std::string hex;
      words >> hex;
      const std::optional<Report> report = reportOf(hex);
      if (!report) return "bad report";
      return node.send(*report) ? "ok" : "gone";
    }
    if (command == "written") {
      std::string text = "ok";
      for (const Report& report : node.written()) text += " " + hexOf(report);
      return text;
    }
    if (command == "remove") {
      testbed_.removeNode(node);
      return "ok";
    }
    return "unknown command";
  }

 private:
  UmockdevTestbed& testbed_;
  std::vector<EmulatedNode*> nodes_;
};

// One test at a time on the control port: lines in, answers out, without blocking the loop.
class ControlPort {
 public:
  bool listen() {
    endpoint_ = emu::TcpEndpoint{emu::LoopbackHost::ipv4, 0};
    listener_ = emu::listenLoopback(endpoint_);
    return listener_.valid();
  }
  [[nodiscard]] std::string address() const { return "tcp:127.0.0.1:" + std::to_string(endpoint_.port); }

  // Waits up to timeoutMs for a connection or input, and answers every whole line that came.
  void serve(RawNodes& nodes, int timeoutMs) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {client_.valid() ? client_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, timeoutMs) <= 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      client_ = emu::acceptOne(listener_.get(), 0);
      pending_.clear();
      return;
    }
    if (!client_.valid() || fds[1].revents == 0) return;
    std::uint8_t chunk[512];
    std::size_t got = 0;
    if (emu::receiveSome(client_.get(), chunk, sizeof chunk, got) != emu::IoStatus::done) {
      client_.reset();
      return;
    }
    pending_.append(reinterpret_cast<const char*>(chunk), got);
    for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
      const std::string answer = nodes.answer(pending_.substr(0, end)) + "\n";
      pending_.erase(0, end + 1);
      std::size_t sent = 0;
      while (sent < answer.size()) {
        std::size_t count = 0;
        const auto data = reinterpret_cast<const std::uint8_t*>(answer.data()) + sent;
        if (emu::sendSome(client_.get(), data, answer.size() - sent, count) == emu::IoStatus::done) {
          sent += count;
        } else if (emu::waitWritable(client_.get(), 1000) != emu::WaitStatus::ready) {
          client_.reset();
          return;
        }
      }
    }
  }

 private:
  emu::TcpEndpoint endpoint_;
  emu::Socket listener_;
  emu::Socket client_;
  std::string pending_;
};

int run(std::vector<std::string> args) {
  std::string readyFile;
  bool control = false;
  if (const auto at = std::find(args.begin(), args.end(), "--control"); at != args.end()) {
    control = true;
    args.erase(at);
  }
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "--ready-file") {
      readyFile = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      break;
    }
  }
  // The emulator program's parser reads the receiver options; it asks for an address to serve,
  // which the bed, serving none, names and leaves unused.
  args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  emu::RunOptions options;
  if (const auto error = emu::parseRunOptions(args, options)) {
    std::fprintf(stderr, "orbitrack-wine-hid-bed: %s\n", error->c_str());
    return 2;
  }
  if (readyFile.empty()) {
    std::fprintf(stderr, "orbitrack-wine-hid-bed: --ready-file FILE is required\n");
    return 2;
  }
  // Every thread started from here on (umockdev's, the emulator's, the pumps) inherits the mask,
  // so that the signals reach sigtimedwait() below and nothing else.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  UmockdevTestbed testbed(NodeUnplug::failedReads);
  const char* umockdevDir = std::getenv("UMOCKDEV_DIR");  // set by the test bed for its processes
  if (!UmockdevTestbed::active()) {
    std::fprintf(stderr, "orbitrack-wine-hid-bed: run it under umockdev-wrapper\n");
    return 2;
  }
  emu::Emulator emulator;
  ReceiverBridge bridge(testbed, emulator);
  std::vector<int> ids;
  RawNodes rawNodes(testbed);
  ControlPort port;
  if (control && !port.listen()) {
    std::fprintf(stderr, "orbitrack-wine-hid-bed: cannot listen on the loopback interface\n");
    return 1;
  }
  for (int n = 0; !control && n < options.receivers; ++n) {
    BridgedReceiver receiver = supportedReceiver({});
    receiver.vendorId = options.receiver.vendorId;
    receiver.productId = options.receiver.productId;
    receiver.behaviour = options.receiver;
    receiver.behaviour.seed += static_cast<std::uint64_t>(n);
    for (const emu::InterfaceConfig& ic : options.receiver.interfaces) {
      const std::optional<BridgedInterface> interface = interfaceOfPage(ic.usagePage);
      if (!interface) {
        std::fprintf(stderr, "orbitrack-wine-hid-bed: no report descriptor for usage page %04x\n", ic.usagePage);
        return 2;
      }
      receiver.interfaces.push_back(*interface);
    }
    ids.push_back(bridge.add(receiver));
  }
  {
    std::ofstream ready(readyFile, std::ios::trunc);
    ready << "UMOCKDEV_DIR=" << (umockdevDir != nullptr ? umockdevDir : "") << "\n";
    if (control) ready << "CONTROL=" << port.address() << "\n";
    if (!ready.flush()) {
      std::fprintf(stderr, "orbitrack-wine-hid-bed: cannot write %s\n", readyFile.c_str());
      return 1;
    }
  }
  std::printf("orbitrack-wine-hid-bed: %d receiver%s behind umockdev nodes\n", options.receivers,
              options.receivers == 1 ? "" : "s");
  std::fflush(stdout);

  // Which receivers have nodes that a host can open.
  std::vector<bool> onNodes(ids.size(), true);
  // Said once, when the first report reaches a receiver: a test then knows a host holds it.
  std::vector<bool> inUse(ids.size(), false);
  const timespec tick{0, control ? 0 : 20'000'000};
  for (;;) {
    if (control) port.serve(rawNodes, 20);
    siginfo_t info{};
    const int got = sigtimedwait(&signals, &info, &tick);
    if (got == SIGTERM || got == SIGINT) break;
    if (got == SIGUSR1 && !ids.empty()) (void)emulator.unplug(ids.front());
    if (got == SIGUSR2 && !ids.empty()) (void)emulator.plug(ids.front());
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const bool plugged = emulator.pluggedIn(ids[i]);
      if (onNodes[i] && !plugged) {
        // The pumps make the nodes fail as they see the emulator's devices go; then udev hears it.
        bridge.announceRemoval(ids[i]);
        onNodes[i] = false;
        std::printf("receiver %d off the bus\n", ids[i]);
      }
      if (!inUse[i] && emulator.counters(ids[i]).outputReports > 0) {
        inUse[i] = true;
        std::printf("receiver %d in use\n", ids[i]);
      }
      if (!onNodes[i] && plugged && bridge.reattach(ids[i])) {
        onNodes[i] = true;
        std::printf("receiver %d back on the bus\n", ids[i]);
      }
      std::fflush(stdout);
    }
  }
  bridge.stop();
  int code = 0;
  if (!options.saveImagesDir.empty()) {
    for (int id : ids) {
      for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
        const std::vector<std::uint8_t> image = emulator.receivedImage(id, target);
        if (image.empty()) continue;
        const std::string path = options.saveImagesDir + "/receiver" + std::to_string(id) + "-" +
                                 (target == kTargetDongle ? "dongle" : "device") + ".bin";
        if (!writeFile(path, image)) {
          std::fprintf(stderr, "orbitrack-wine-hid-bed: cannot write %s\n", path.c_str());
          code = 1;
        }
      }
    }
  }
  return code;
}

}  // namespace
}  // namespace orbitrack::testing

int main(int argc, char** argv) { return orbitrack::testing::run(std::vector<std::string>(argv + 1, argv + argc)); }
