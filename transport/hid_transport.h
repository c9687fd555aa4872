#pragma once
// The HID transport: the few operations the tool needs from a HID access library, behind one small
// interface with its back ends: on Linux hidapi's hidraw back end (real receivers), on Windows
// SetupAPI and HID.dll; on both the emulated receiver over a socket; and whatever a test installs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/open_error.h"

namespace orbitrack {
class NoticeSource;
}

namespace orbitrack::hid {

// One HID interface (top-level collection) as enumeration reports it.
struct DeviceInfo {
  std::string path;  // empty when the library gave none
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  bool hasProduct = false;  // only the presence of the product string matters
  std::string product;      // UTF-8
  std::uint16_t usagePage = 0;
};

// One open interface. Destroying it closes it (cancels pending I/O, releases the interface).
// read() and write() may run at the same time on two threads; setEvent() may come from a third.
class Device {
 public:
  virtual ~Device() = default;
  // Report lengths in bytes, report-ID byte included.
  [[nodiscard]] virtual int inputReportLength() const = 0;
  [[nodiscard]] virtual int outputReportLength() const = 0;
  // data[0] is the report ID. A shorter report is padded with zeros to the output report length.
  // Returns the number of bytes written (the padded length) or -1.
  [[nodiscard]] virtual int write(const std::uint8_t* data, std::size_t length) = 0;
  // Waits up to timeoutMs (-1: no limit) for one input report. A report whose first byte is 0 is
  // delivered without it; any other whole. At most `length` bytes are copied.
  // Returns the bytes delivered, 0 when nothing was read (timeout or wake-up), -1 on failure.
  [[nodiscard]] virtual int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) = 0;
  // Wakes a reader waiting in read(); a wake-up that comes before the wait ends the next wait.
  virtual void setEvent() = 0;
  // The system's code (errno, GetLastError) of the last write() or read() that returned -1, for
  // the failure it ends in; 0 when the system gave none. Each is asked on the thread that writes
  // or reads, after the call.
  [[nodiscard]] virtual int lastWriteError() const { return 0; }
  [[nodiscard]] virtual int lastReadError() const { return 0; }
};

// What opening an interface gave: the device, or null with the cause.
struct OpenResult {
  std::unique_ptr<Device> device;
  OpenError error;  // cause none exactly when device is set

  static OpenResult opened(std::unique_ptr<Device> device) { return {std::move(device), {}}; }
  static OpenResult failed(OpenFailure cause, int systemCode = 0) { return {nullptr, {cause, systemCode}}; }
};

// Held while this program uses a receiver: no other program (of any user) takes the receiver until
// it is destroyed, or until the process ends, when the system lets go of it.
class ReceiverLock {
 public:
  virtual ~ReceiverLock() = default;
};

// What asking for the receiver gave: the lock, or null with the cause: busy (another program holds
// the receiver; the error names it where the system tells) or why the lock could not be tried.
struct ReceiverLockResult {
  std::unique_ptr<ReceiverLock> lock;
  OpenError error;  // cause none exactly when lock is set

  static ReceiverLockResult taken(std::unique_ptr<ReceiverLock> lock) { return {std::move(lock), {}}; }
  static ReceiverLockResult failed(OpenError error) { return {nullptr, std::move(error)}; }
};

// The cause of a failed open() or similar system call, from its errno.
[[nodiscard]] OpenError openErrorFromErrno(int systemCode);

// Why a back end cannot reach any receiver at all, found before one is looked for: waiting would
// not help (the emulated receiver's socket is not there), so the front ends say it at once.
struct BackendProblem {
  int systemCode =
      0;  // errno or Winsock's code; ENOTSOCK for a path that is not a socket, EINVAL for a value that cannot be used
  std::string message;  // whole sentences: what is wrong and what to do
};

// A back end: enumeration, opening and hotplug notices of one kind of HID access.
class Backend {
 public:
  virtual ~Backend() = default;
  // Prepares the library; the result may be ignored (enumerate and open initialise on their own).
  virtual bool init() = 0;
  // Every HID interface present, in the library's order.
  [[nodiscard]] virtual std::vector<DeviceInfo> enumerate() = 0;
  // Opens an interface by path for reading and writing. `reportId` is the report ID of the
  // receiver's reports there, its protocol variant's as discovery found it (0: unnumbered reports):
  // where the interface also carries another collection's reports (a mouse's), only the
  // receiver's size the reads and writes.
  [[nodiscard]] OpenResult openPath(const std::string& path, std::uint8_t reportId = 0) {
    return openInterface(path, reportId);
  }
  // The source of "interface added / removed" notices that matches this back end.
  [[nodiscard]] virtual std::unique_ptr<NoticeSource> createNoticeSource() = 0;
  // Checked now: a problem that keeps this back end from ever finding a receiver, or none.
  [[nodiscard]] virtual std::optional<BackendProblem> unavailable() { return std::nullopt; }
  // Takes the whole receiver that this interface belongs to (every interface of it) for this
  // program, without waiting; taken before any interface of it is opened. The back ends of real
  // and emulated receivers lock; this default, for test back ends, locks nothing and never fails.
  [[nodiscard]] virtual ReceiverLockResult lockReceiver(const std::string& interfacePath);

 protected:
  // openPath of each back end.
  [[nodiscard]] virtual OpenResult openInterface(const std::string& path, std::uint8_t reportId) = 0;
};

// The process's back end, chosen once on first use: the emulated receiver when the environment
// variable ORBITRACK_EMULATOR is set and not empty, otherwise hidapi on Linux and the Windows back
// end on Windows. Never null.
Backend& processBackend();

// Back end factories (also used by tests).
#ifdef _WIN32
std::unique_ptr<Backend> createWindowsBackend();
#else
std::unique_ptr<Backend> createHidrawBackend();
#endif
// emulatorAddress: ORBITRACK_EMULATOR's value, a Unix socket path (not on Windows) or
// tcp:HOST:PORT on the loopback interface. A value that cannot be used gives a back end that finds
// nothing and says why in unavailable().
std::unique_ptr<Backend> createEmulatedBackend(const std::string& emulatorAddress);

}  // namespace orbitrack::hid
