// The Windows back end: SetupAPI lists the HID interfaces, HID.dll names them and gives their report
// lengths, and the I/O is overlapped ReadFile/WriteFile on a handle of our own.
//
// Every interface is a top-level collection of its own on Windows, so HidP_GetCaps gives the
// report lengths of exactly the collection that is opened; no report descriptor is parsed here.
// Reads wait in WaitForMultipleObjects on the pending read's event together with the WakeUp's
// auto-reset event, which setEvent() raises. A read that timed out stays pending and the next call
// waits on it again: starting a second read would let the first one take a report into a buffer
// that nobody looks at any more. HID.dll delivers every report with its ID byte first (0 for
// unnumbered reports); as on Linux, callers get unnumbered reports without it.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

// After windows.h, which they build on. The HID header (with hidpi.h) declares C functions without
// saying so.
extern "C" {
#include <hidsdi.h>
}
#include <cfgmgr32.h>
#include <setupapi.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ascii.h"
#include "core/os.h"
#include "transport/hid_transport.h"
#include "transport/notice_source.h"
#include "transport/wake_up.h"
#include "transport/windows/device_notice_window.h"
#include "transport/windows/windows_device.h"

namespace orbitrack::hid {
namespace {

// A write that the device does not take within this time is cancelled and reported as failed, so
// that the writer thread never hangs on a receiver that stopped answering.
constexpr DWORD kWriteTimeoutMs = 1000;
// How often a read whose event came before its result is looked at again, a millisecond apart.
constexpr int kUnfinishedLooks = 5;
// Input reports the driver keeps for us while the reader is busy (its default is 32).
constexpr ULONG kInputBuffers = 64;

// Closes a kernel handle when it goes out of scope.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~UniqueHandle() { reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  [[nodiscard]] bool valid() const { return handle_ != nullptr; }
  [[nodiscard]] HANDLE get() const { return handle_; }
  [[nodiscard]] HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_ = nullptr;
};

// The report lengths of the collection behind an open handle, from its preparsed data.
[[nodiscard]] bool readCaps(HANDLE handle, HIDP_CAPS& caps) {
  PHIDP_PREPARSED_DATA preparsed = nullptr;
  if (!::HidD_GetPreparsedData(handle, &preparsed)) return false;
  const bool ok = ::HidP_GetCaps(preparsed, &caps) == HIDP_STATUS_SUCCESS;
  ::HidD_FreePreparsedData(preparsed);
  return ok;
}

class WindowsDevice final : public Device {
 public:
  WindowsDevice(UniqueHandle handle, UniqueHandle readEvent, UniqueHandle writeEvent, WakeUp wake, int inputLength,
                int outputLength)
      : handle_(std::move(handle)),
        readEvent_(std::move(readEvent)),
        writeEvent_(std::move(writeEvent)),
        wake_(std::move(wake)),
        inputLength_(inputLength),
        outputLength_(outputLength),
        readBuffer_(static_cast<std::size_t>(std::max(inputLength, 1))) {}

  // No read() or write() runs any more (and a write never outlives its call). The order matters:
  // cancel whatever is still in flight, wait until the system has finished with the OVERLAPPED
  // structure and the buffer it reads into (a cancelled read still completes, with
  // ERROR_OPERATION_ABORTED), and only then close the handle and free them.
  ~WindowsDevice() override {
    ::CancelIoEx(handle_.get(), nullptr);
    DWORD transferred = 0;
    if (readPending_) ::GetOverlappedResult(handle_.get(), &readOverlapped_, &transferred, TRUE);
    handle_.reset();
  }

  WindowsDevice(const WindowsDevice&) = delete;
  WindowsDevice& operator=(const WindowsDevice&) = delete;

  int inputReportLength() const override { return inputLength_; }
  int outputReportLength() const override { return outputLength_; }

  // Writer thread. HID.dll takes whole output reports only, so a short one is padded.
  int write(const std::uint8_t* data, std::size_t length) override {
    if (data == nullptr || length == 0 || length > static_cast<std::size_t>(INT_MAX)) {
      return writeFailed(ERROR_INVALID_PARAMETER);
    }
    std::lock_guard lock(writeMutex_);
    writeBuffer_.assign(std::max(length, static_cast<std::size_t>(std::max(outputLength_, 0))), 0);
    std::memcpy(writeBuffer_.data(), data, length);

    OVERLAPPED overlapped{};
    overlapped.hEvent = writeEvent_.get();
    ::ResetEvent(overlapped.hEvent);
    if (!::WriteFile(handle_.get(), writeBuffer_.data(), static_cast<DWORD>(writeBuffer_.size()), nullptr,
                     &overlapped) &&
        ::GetLastError() != ERROR_IO_PENDING) {
      return writeFailed(::GetLastError());
    }
    DWORD written = 0;
    if (const DWORD waited = ::WaitForSingleObject(overlapped.hEvent, kWriteTimeoutMs); waited != WAIT_OBJECT_0) {
      const DWORD code = waited == WAIT_TIMEOUT ? static_cast<DWORD>(ERROR_TIMEOUT) : ::GetLastError();
      // The write may not outlive this call: its OVERLAPPED and buffer are about to be reused.
      ::CancelIoEx(handle_.get(), &overlapped);
      ::GetOverlappedResult(handle_.get(), &overlapped, &written, TRUE);
      return writeFailed(code);
    }
    if (!::GetOverlappedResult(handle_.get(), &overlapped, &written, FALSE)) return writeFailed(::GetLastError());
    // Windows counts the whole report; Wine 8 counts a numbered one (ID byte not 0) without its ID
    // byte. Either way the whole report went out.
    if (written + 1 == writeBuffer_.size() && writeBuffer_[0] != 0) written = static_cast<DWORD>(writeBuffer_.size());
    return static_cast<int>(written);
  }

  // Reader thread (one at a time; the lock keeps a second one out of the pending read's state).
  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    std::lock_guard lock(readMutex_);
    const ULONGLONG deadline = ::GetTickCount64() + static_cast<ULONGLONG>(std::max(timeoutMs, 0));
    bool restarted = false;
    int unfinishedLooks = 0;
    for (;;) {
      if (!readPending_) {
        readOverlapped_ = OVERLAPPED{};
        readOverlapped_.hEvent = readEvent_.get();
        ::ResetEvent(readOverlapped_.hEvent);
        // A read that completes at once still signals its event, so both outcomes wait below.
        if (!::ReadFile(handle_.get(), readBuffer_.data(), static_cast<DWORD>(readBuffer_.size()), nullptr,
                        &readOverlapped_) &&
            ::GetLastError() != ERROR_IO_PENDING) {
          return readFailed(::GetLastError());
        }
        readPending_ = true;
      }

      DWORD wait = INFINITE;
      if (timeoutMs >= 0) {
        const ULONGLONG now = ::GetTickCount64();
        wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
      }
      // The wake-up comes first: when both are signalled, the wait ends on it and consumes it, and
      // the finished read is picked up by the next call.
      const HANDLE handles[2] = {wake_.native(), readOverlapped_.hEvent};
      switch (::WaitForMultipleObjects(2, handles, FALSE, wait)) {
        case WAIT_OBJECT_0:
        case WAIT_TIMEOUT: return 0;
        case WAIT_OBJECT_0 + 1: break;
        default: return readFailed(::GetLastError());
      }

      readPending_ = false;
      DWORD got = 0;
      if (!::GetOverlappedResult(handle_.get(), &readOverlapped_, &got, FALSE)) {
        const DWORD code = ::GetLastError();
        // Wine 8 writes a read's result on the thread that started it, after signalling its event:
        // look again shortly while that may still come.
        if (code == ERROR_IO_INCOMPLETE && unfinishedLooks < kUnfinishedLooks) {
          ++unfinishedLooks;
          readPending_ = true;
          ::Sleep(1);
          continue;
        }
        // A read left pending by an earlier caller whose thread has ended since, with nothing taken:
        // Windows cancels it (ERROR_OPERATION_ABORTED); Wine 8 signals it but never writes its
        // result, which belonged to the ended thread (ERROR_IO_INCOMPLETE for good). Only the
        // destructor cancels otherwise, and no read() runs then: a read of our own aborted is a
        // real failure.
        if ((code == ERROR_OPERATION_ABORTED || code == ERROR_IO_INCOMPLETE) && !restarted) {
          restarted = true;
          continue;
        }
        // Unplugged: ERROR_DEVICE_NOT_CONNECTED on Windows; Wine 8 fails the pending read with
        // ERROR_ACCESS_DENIED instead, which a handle open for reading gets for nothing else, so it
        // is told as the unplug it is. (Or the pipe of a test was closed.)
        return readFailed(code == ERROR_ACCESS_DENIED ? static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED) : code);
      }
      const std::uint8_t* report = readBuffer_.data();
      std::size_t size = std::min<std::size_t>(got, readBuffer_.size());
      if (size > 0 && report[0] == 0) {
        ++report;
        --size;
      }
      size = std::min(size, length);
      if (size > 0) std::memcpy(buffer, report, size);
      return static_cast<int>(size);
    }
  }

  // Any thread. The auto-reset event keeps the wake-up until one wait ends on it.
  void setEvent() override { wake_.signal(); }

  int lastWriteError() const override { return writeError_; }
  int lastReadError() const override { return readError_; }

 private:
  int writeFailed(DWORD code) {
    writeError_ = static_cast<int>(code);
    return -1;
  }
  int readFailed(DWORD code) {
    readError_ = static_cast<int>(code);
    return -1;
  }

  UniqueHandle handle_;
  std::atomic<int> writeError_{0};
  std::atomic<int> readError_{0};
  UniqueHandle readEvent_;   // manual-reset, signalled when the pending read finishes
  UniqueHandle writeEvent_;  // manual-reset, signalled when the write finishes
  WakeUp wake_;
  const int inputLength_;
  const int outputLength_;

  std::mutex readMutex_;
  OVERLAPPED readOverlapped_{};
  std::vector<std::uint8_t> readBuffer_;
  bool readPending_ = false;  // readOverlapped_ and readBuffer_ belong to the system until it finishes

  std::mutex writeMutex_;
  std::vector<std::uint8_t> writeBuffer_;
};

// What enumeration says about one interface. An interface that cannot be opened even for queries
// (some system devices) is still listed, with what could be read: its path at least.
DeviceInfo describeInterface(const wchar_t* devicePath) {
  DeviceInfo info;
  // Windows compares these paths without regard to case, but removal notices spell them in upper
  // case while SetupAPI mostly gives lower case; lowered here, they equal the lowered notice path.
  info.path = lowerAscii(os::utf8FromUtf16(devicePath));

  // Access 0: attributes and strings only, allowed on interfaces that others hold open (keyboards,
  // mice) and without disturbing them.
  UniqueHandle handle(
      ::CreateFileW(devicePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!handle.valid()) return info;

  HIDD_ATTRIBUTES attributes{};
  attributes.Size = sizeof attributes;
  if (::HidD_GetAttributes(handle.get(), &attributes)) {
    info.vendorId = attributes.VendorID;
    info.productId = attributes.ProductID;
  }
  // USB strings hold at most 126 UTF-16 units; the buffer is larger and stays terminated.
  wchar_t product[256] = {};
  if (::HidD_GetProductString(handle.get(), product, sizeof product - sizeof product[0])) {
    info.hasProduct = true;
    info.product = os::utf8FromUtf16(product);
  }
  HIDP_CAPS caps{};
  if (readCaps(handle.get(), caps)) info.usagePage = caps.UsagePage;
  return info;
}

class WindowsBackend final : public Backend {
 public:
  // SetupAPI and HID.dll need no set-up.
  bool init() override { return true; }

  std::vector<DeviceInfo> enumerate() override {
    std::vector<DeviceInfo> result;
    GUID hidGuid;
    ::HidD_GetHidGuid(&hidGuid);
    const HDEVINFO set = ::SetupDiGetClassDevsW(&hidGuid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return result;

    std::vector<std::uint64_t> storage;  // the detail record, suitably aligned
    for (DWORD index = 0;; ++index) {
      SP_DEVICE_INTERFACE_DATA interfaceData{};
      interfaceData.cbSize = sizeof interfaceData;
      // Fails with ERROR_NO_MORE_ITEMS after the last one.
      if (!::SetupDiEnumDeviceInterfaces(set, nullptr, &hidGuid, index, &interfaceData)) break;

      DWORD required = 0;
      ::SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, &required, nullptr);
      if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) continue;
      storage.assign((required + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
      // The size of the structure itself, not of the whole buffer.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      if (!::SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, detail, required, nullptr, nullptr)) continue;
      result.push_back(describeInterface(detail->DevicePath));
    }
    ::SetupDiDestroyDeviceInfoList(set);
    return result;
  }

  // Runs on the thread that creates a connection. Windows opens each top-level collection as a
  // device of its own, with its own report lengths: the report ID has nothing to choose.
  OpenResult openInterface(const std::string& path, std::uint8_t /*reportId*/) override {
    const std::wstring widePath = os::utf16FromUtf8(path);
    if (widePath.empty()) return OpenResult::failed(OpenFailure::notPresent);
    UniqueHandle handle(::CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                                      nullptr));
    if (!handle.valid()) return {nullptr, openErrorFromWindowsError(::GetLastError())};

    // Not fatal: the driver's default queue still works, it only drops reports sooner.
    (void)::HidD_SetNumInputBuffers(handle.get(), kInputBuffers);
    HIDP_CAPS caps{};
    if (!readCaps(handle.get(), caps)) {
      return OpenResult::failed(OpenFailure::other, static_cast<int>(::GetLastError()));
    }
    std::unique_ptr<Device> device =
        adoptOverlappedHandle(handle.release(), caps.InputReportByteLength, caps.OutputReportByteLength);
    if (!device) return OpenResult::failed(OpenFailure::other, static_cast<int>(::GetLastError()));
    return OpenResult::opened(std::move(device));
  }

  std::unique_ptr<NoticeSource> createNoticeSource() override { return std::make_unique<DeviceNoticeWindow>(); }

  ReceiverLockResult lockReceiver(const std::string& path) override {
    const std::wstring widePath = os::utf16FromUtf8(path);
    if (widePath.empty()) return ReceiverLockResult::failed({OpenFailure::notPresent, 0});
    std::wstring key = receiverInstanceOf(widePath);
    if (key.empty()) key = receiverModelKey(widePath);
    return lockReceiverKey(os::utf16FromUtf8(lowerAscii(os::utf8FromUtf16(key))));
  }
};

// What the lock's objects are named after: the key, hashed (names have no backslashes and a
// limited length).
std::wstring lockObjectName(const std::wstring& key, const wchar_t* space, const wchar_t* suffix) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a over the UTF-16 units
  for (const wchar_t c : key) hash = (hash ^ static_cast<std::uint16_t>(c)) * 0x100000001b3ULL;
  wchar_t name[96];
  std::swprintf(name, 96, L"%ls\\orbitrack-receiver-%016llx%ls", space, static_cast<unsigned long long>(hash), suffix);
  return name;
}

class WindowsReceiverLock final : public ReceiverLock {
 public:
  WindowsReceiverLock(UniqueHandle mutex, UniqueHandle holder) : mutex_(std::move(mutex)), holder_(std::move(holder)) {}

 private:
  UniqueHandle mutex_;   // its existence is the lock
  UniqueHandle holder_;  // the holder's process id, for the programs turned away
};

// The program name of a process ("orbitrack-upgrade"), without folder and ".exe"; empty when
// this user may not look at it.
std::string programNameOfProcess(DWORD pid) {
  UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return {};
  wchar_t image[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(image));
  if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) return {};
  std::wstring name(image, size);
  if (const std::size_t slash = name.find_last_of(L"\\/"); slash != std::wstring::npos) name.erase(0, slash + 1);
  if (name.size() > 4 && lowerAscii(os::utf8FromUtf16(name.substr(name.size() - 4))) == ".exe")
    name.resize(name.size() - 4);
  return os::utf8FromUtf16(name);
}

// The holder named in the mapping beside a taken lock; unknown when it cannot be read.
OpenError busyWithHolder(const std::wstring& key, DWORD code) {
  OpenError error{OpenFailure::busy, static_cast<int>(code)};
  UniqueHandle holder(::OpenFileMappingW(FILE_MAP_READ, FALSE, lockObjectName(key, L"Local", L"-holder").c_str()));
  if (!holder.valid()) return error;
  const void* view = ::MapViewOfFile(holder.get(), FILE_MAP_READ, 0, 0, sizeof(DWORD));
  if (view == nullptr) return error;
  DWORD pid = 0;
  std::memcpy(&pid, view, sizeof pid);
  ::UnmapViewOfFile(view);
  if (pid != 0) {
    error.holderPid = pid;
    error.holderProgram = programNameOfProcess(pid);
  }
  return error;
}

}  // namespace

OpenError openErrorFromWindowsError(unsigned long code) {
  OpenFailure cause = OpenFailure::other;
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_DEVICE_NOT_CONNECTED: cause = OpenFailure::notPresent; break;
    case ERROR_ACCESS_DENIED: cause = OpenFailure::accessDenied; break;
    case ERROR_SHARING_VIOLATION: cause = OpenFailure::busy; break;
    default: break;
  }
  return {cause, static_cast<int>(code)};
}

std::unique_ptr<Device> adoptOverlappedHandle(void* handle, int inputReportLength, int outputReportLength) {
  UniqueHandle owned(handle);
  if (!owned.valid()) return nullptr;
  UniqueHandle readEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle writeEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WakeUp wake;
  if (!readEvent.valid() || !writeEvent.valid() || !wake.valid()) return nullptr;
  return std::make_unique<WindowsDevice>(std::move(owned), std::move(readEvent), std::move(writeEvent), std::move(wake),
                                         inputReportLength, outputReportLength);
}

ReceiverLockResult lockReceiverKey(const std::wstring& key) {
  // Global\ reaches every logon session; where it is not allowed, the session's own namespace.
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, lockObjectName(key, L"Global", L"").c_str()));
  DWORD code = ::GetLastError();
  if (!mutex.valid() && code != ERROR_ACCESS_DENIED) {
    mutex = UniqueHandle(::CreateMutexW(nullptr, FALSE, lockObjectName(key, L"Local", L"").c_str()));
    code = ::GetLastError();
  }
  // There already, or there and made by another user, whose object we may not open: held.
  if (code == ERROR_ALREADY_EXISTS || (!mutex.valid() && code == ERROR_ACCESS_DENIED)) {
    return ReceiverLockResult::failed(busyWithHolder(key, code));
  }
  if (!mutex.valid()) return ReceiverLockResult::failed({OpenFailure::other, static_cast<int>(code)});
  // Ours: say who holds it. Without the mapping the lock still holds; the holder is then unknown.
  UniqueHandle holder(::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(DWORD),
                                           lockObjectName(key, L"Local", L"-holder").c_str()));
  if (holder.valid()) {
    if (void* view = ::MapViewOfFile(holder.get(), FILE_MAP_WRITE, 0, 0, sizeof(DWORD))) {
      const DWORD pid = ::GetCurrentProcessId();
      std::memcpy(view, &pid, sizeof pid);
      ::UnmapViewOfFile(view);
    }
  }
  return ReceiverLockResult::taken(std::make_unique<WindowsReceiverLock>(std::move(mutex), std::move(holder)));
}

std::wstring receiverInstanceOf(const std::wstring& interfacePath) {
  const HDEVINFO set = ::SetupDiCreateDeviceInfoList(nullptr, nullptr);
  if (set == INVALID_HANDLE_VALUE) return {};
  SP_DEVICE_INTERFACE_DATA interfaceData{};
  interfaceData.cbSize = sizeof interfaceData;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  std::wstring found;
  if (::SetupDiOpenDeviceInterfaceW(set, interfacePath.c_str(), 0, &interfaceData) &&
      ::SetupDiGetDeviceInterfaceDetailW(set, &interfaceData, nullptr, 0, nullptr, &device)) {
    // HID collection -> USB interface ("USB\VID_..&PID_..&MI_01\..") -> the composite USB device.
    DEVINST node = device.DevInst;
    for (int depth = 0; depth < 8; ++depth) {
      wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
      if (::CM_Get_Device_IDW(node, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) break;
      const std::string upper = os::utf8FromUtf16(id);
      if (lowerAscii(upper).rfind("usb\\", 0) == 0 && lowerAscii(upper).find("&mi_") == std::string::npos) {
        found = id;
        break;
      }
      DEVINST parent = 0;
      if (::CM_Get_Parent(&parent, node, 0) != CR_SUCCESS) break;
      node = parent;
    }
  }
  ::SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::wstring receiverModelKey(const std::wstring& interfacePath) {
  const std::string path = lowerAscii(os::utf8FromUtf16(interfacePath));
  const std::size_t vid = path.find("vid_");
  const std::size_t pid = path.find("&pid_", vid);
  if (vid == std::string::npos || pid == std::string::npos || pid != vid + 8 || path.size() < pid + 9) {
    return interfacePath;
  }
  return os::utf16FromUtf8("model:" + path.substr(vid, 17));  // "vid_xxxx&pid_xxxx"
}

std::wstring receiverLockName(const std::wstring& key, bool global) {
  return lockObjectName(key, global ? L"Global" : L"Local", L"");
}

std::unique_ptr<Backend> createWindowsBackend() { return std::make_unique<WindowsBackend>(); }

}  // namespace orbitrack::hid
