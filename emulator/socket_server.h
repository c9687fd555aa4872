#pragma once
// Serves any HID back end over the emulated receiver's socket, a Unix socket or a TCP port on the
// loopback interface, so that another process (the tool run with ORBITRACK_EMULATOR, also a
// Windows build under Wine over TCP) can enumerate, watch, open and talk to its interfaces.
//
// Threads: one accept thread; per client connection one thread, plus, on a WATCH connection, one
// running the back end's notice source and, on an OPEN connection, one pumping input reports.
// The server never calls the back end while holding a lock of its own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "core/unique_fd.h"
#include "transport/emulated/emu_wire.h"
#include "transport/emulated/emulator_address.h"
#include "transport/hid_transport.h"
#include "transport/wake_up.h"

namespace orbitrack::emu {

// Optional, for a served back end: the report lengths of an interface without opening it.
// Without it the server opens the interface once to ask the device, and sends lengths of 0 when
// that open fails.
class ReportLengthSource {
 public:
  virtual ~ReportLengthSource() = default;
  // False when the path is not known.
  [[nodiscard]] virtual bool reportLengths(const std::string& path, std::uint16_t& inputLength,
                                           std::uint16_t& outputLength) = 0;
};

// Optional, for the devices of a served back end: input reports whole, report ID first, as INPUT
// carries them. hid::Device::read() drops a report ID of 0, which the server can only guess back:
// without this interface it sends a report that read() delivers with exactly the input report
// length as it came (its ID was not 0) and puts a 0 in front of any other. A report of a wrong
// length with a non-zero ID then gains a 0 byte in front, and a report with ID 0 that is one byte
// longer than declared loses its ID byte; implement this interface to pass such reports on intact.
class RawReportDevice {
 public:
  virtual ~RawReportDevice() = default;
  // As hid::Device::read(), but never drops the report ID.
  [[nodiscard]] virtual int readRaw(std::uint8_t* buffer, std::size_t length, int timeoutMs) = 0;
};

class SocketServer {
 public:
  // The back end must outlive the server.
  explicit SocketServer(hid::Backend& backend);
  ~SocketServer();  // stop()
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  // Listens and starts accepting: on a Unix socket path (a stale socket file there is replaced) or
  // on a loopback TCP endpoint (port 0: a free port; localhost: 127.0.0.1). False when the socket
  // cannot be set up or the server already runs.
  [[nodiscard]] bool start(const EmulatorAddress& address);
  [[nodiscard]] bool start(const std::string& socketPath) { return start(EmulatorAddress::unixSocket(socketPath)); }
  // Closes the listener and every client connection and joins every thread; removes the socket
  // file. Safe to call more than once, and from a signal-watching thread.
  void stop();

  // Where the server listens as ORBITRACK_EMULATOR takes it, with the port a port 0 was given
  // ("tcp:127.0.0.1:41237", or the socket path); empty when it does not run.
  [[nodiscard]] std::string address() const;

  // Client connections whose thread has not finished yet (for tests and diagnostics).
  [[nodiscard]] std::size_t activeConnections() const;

 private:
  struct Connection;

  void acceptLoop();             // accept thread
  void reapFinished();           // accept thread
  void serve(Connection& conn);  // connection thread
  void serveWatch(Connection& conn, FrameReader& reader);
  // OPEN: the interface opened for the client, its input reports pumped to the client on a thread
  // of their own, the client's output reports written to it, then the pump stopped and joined.
  void serveOpen(Connection& conn, FrameReader& reader, const std::string& path);
  // Connection thread of an OPEN connection, until it ends.
  void forwardOutputReports(Connection& conn, FrameReader& reader, hid::Device& device);
  // After a write that timed out: the device takes no reports (a wedged endpoint), so the client's
  // connection is no longer read either, and the client's writes back up and time out in turn, as
  // they would on the device itself. Waits until the client closes, the device goes or the server
  // stops.
  void awaitEndWithoutReading(Connection& conn);
  [[nodiscard]] bool sendArrival(int socket, const std::string& path);
  [[nodiscard]] std::pair<std::uint16_t, std::uint16_t> lengthsOf(const std::string& path);

  hid::Backend& backend_;
  mutable std::mutex lifecycleMutex_;  // start() / stop() / address(); outermost
  EmulatorAddress address_;            // as listening: a TCP port 0 replaced by the one given
  UniqueFd listener_;
  WakeUp acceptWake_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex connectionsMutex_;  // connections_ (list only)
  std::list<std::unique_ptr<Connection>> connections_;

  std::mutex lengthsMutex_;  // lengthCache_
  std::map<std::string, std::pair<std::uint16_t, std::uint16_t>> lengthCache_;
};

}  // namespace orbitrack::emu
