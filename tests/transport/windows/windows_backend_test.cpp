// The Windows back end, run on Windows or under Wine: enumeration and opening (on Wine's own HID
// mouse where there is one, and on objects that fail in known ways), the notice window fed with the
// WM_DEVICECHANGE messages the system would send, and the device's overlapped I/O on a named pipe
// standing in for a HID interface.
#include <windows.h>

#include <dbt.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ascii.h"
#include "core/os.h"
#include "support/recording_notice_sink.h"
#include "transport/hid_transport.h"
#include "transport/windows/device_notice_window.h"
#include "transport/windows/windows_device.h"

namespace orbitrack::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// The HID interface class, and another one whose notices the window must not pass on.
constexpr GUID kHidGuid = {0x4d1e55b2, 0xf16f, 0x11cf, {0x88, 0xcb, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
constexpr GUID kUsbDeviceGuid = {0xa5dcbf10, 0x6530, 0x11d2, {0x90, 0x1f, 0x00, 0xc0, 0x4f, 0xb9, 0x51, 0xed}};

std::chrono::milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A name no other test process uses at the same time.
std::wstring uniqueName(std::wstring_view stem) {
  static std::atomic<int> counter{0};
  return std::wstring(stem) + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

bool underWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// ---- the receiver lock -------------------------------------------------------------------------

// One holder per receiver: a second taker is turned away with this process named, whichever
// thread asks; another receiver is free; let go, the receiver can be taken again.
TEST(WindowsReceiverLockTest, OneHolderPerReceiverNamedToTheOthers) {
  const std::wstring key = uniqueName(L"usb\\vid_1209&pid_5b10\\");
  hid::ReceiverLockResult held = hid::lockReceiverKey(key);
  ASSERT_TRUE(held.lock) << openFailureName(held.error.cause) << " " << held.error.systemCode;
  const hid::ReceiverLockResult busy = std::async(std::launch::async, [&] { return hid::lockReceiverKey(key); }).get();
  EXPECT_EQ(busy.lock, nullptr);
  EXPECT_EQ(busy.error.cause, OpenFailure::busy);
  EXPECT_EQ(busy.error.holderPid, static_cast<std::int64_t>(::GetCurrentProcessId()));
  EXPECT_EQ(busy.error.holderProgram, "windows_backend_test");
  EXPECT_TRUE(hid::lockReceiverKey(key + L"-other").lock);

  held.lock.reset();
  EXPECT_TRUE(hid::lockReceiverKey(key).lock);
}

// The lock of a process that ended does not block: its handle, handed to a child process that
// holds it alone, keeps the receiver taken until the child is killed.
TEST(WindowsReceiverLockTest, AKilledHolderDoesNotBlock) {
  const std::wstring key = uniqueName(L"usb\\vid_1209&pid_5b10\\killed-");
  hid::ReceiverLockResult held = hid::lockReceiverKey(key);
  ASSERT_TRUE(held.lock);
  HANDLE object = ::OpenMutexW(SYNCHRONIZE, FALSE, hid::receiverLockName(key, true).c_str());
  if (object == nullptr) object = ::OpenMutexW(SYNCHRONIZE, FALSE, hid::receiverLockName(key, false).c_str());
  ASSERT_NE(object, nullptr) << ::GetLastError();

  // A child that never runs: this very program, created suspended.
  wchar_t self[MAX_PATH];
  ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  ASSERT_TRUE(
      ::CreateProcessW(self, nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup, &child))
      << ::GetLastError();
  HANDLE inChild = nullptr;
  ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), object, child.hProcess, &inChild, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  held.lock.reset();
  EXPECT_EQ(hid::lockReceiverKey(key).error.cause, OpenFailure::busy);

  ASSERT_TRUE(::TerminateProcess(child.hProcess, 9));
  ASSERT_EQ(::WaitForSingleObject(child.hProcess, 10000), WAIT_OBJECT_0);
  ::CloseHandle(child.hThread);
  ::CloseHandle(child.hProcess);
  EXPECT_TRUE(hid::lockReceiverKey(key).lock);
}

// Where the USB device above an interface cannot be found (Wine), the key is the model's IDs: the
// same for every interface of the receiver, whatever case the path is spelt in, and another for
// another model; a path without IDs stays its own key.
TEST(WindowsReceiverLockTest, ModelKeyCoversEveryInterfaceOfTheReceiver) {
  const std::wstring guid = L"#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  const std::wstring first = hid::receiverModelKey(L"\\\\?\\hid#vid_1209&pid_5b10&mi_00#0&0000&0&0" + guid);
  EXPECT_EQ(first, L"model:vid_1209&pid_5b10");
  EXPECT_EQ(hid::receiverModelKey(L"\\\\?\\hid#vid_1209&pid_5b10&mi_02#0&0000&0&0" + guid), first);
  EXPECT_EQ(hid::receiverModelKey(L"\\\\?\\HID#VID_1209&PID_5B10&MI_01&COL02#0&0000&0&1" + guid), first);
  EXPECT_NE(hid::receiverModelKey(L"\\\\?\\hid#vid_1209&pid_5b11&mi_00#0&0000&0&0" + guid), first);
  const std::wstring noIds = L"\\\\?\\hid#{00001124-0000-1000-8000-00805f9b34fb}_dev_vid&02" + guid;
  EXPECT_EQ(hid::receiverModelKey(noIds), noIds);
  EXPECT_EQ(hid::receiverModelKey(L"vid_12"), L"vid_12");
}

// Every interface the system lists gets a lock, keyed by the device above it (on Wine: its own
// mouse and keyboard, where there are any), and the same path asked again is busy.
TEST(WindowsReceiverLockTest, EnumeratedInterfacesLockByTheirDevice) {
  const auto backend = hid::createWindowsBackend();
  const std::vector<hid::DeviceInfo> list = backend->enumerate();
  if (list.empty()) GTEST_SKIP() << "no HID interface on this system";
  hid::ReceiverLockResult held = backend->lockReceiver(list.front().path);
  ASSERT_TRUE(held.lock) << openFailureName(held.error.cause) << " " << held.error.systemCode;
  EXPECT_EQ(backend->lockReceiver(list.front().path).error.cause, OpenFailure::busy);
  EXPECT_EQ(backend->lockReceiver("").error.cause, OpenFailure::notPresent);
}

// ---- enumeration and opening -------------------------------------------------------------------

// Wine's own HID devices, a mouse and a keyboard of vendor 0x845E, which it adds to a prefix a
// moment after it starts (in most runs: not every start brings them).
constexpr std::uint16_t kWineVendor = 0x845E;
constexpr std::uint16_t kWineMouse = 0x0001;

bool isWineMouse(const hid::DeviceInfo& info) { return info.vendorId == kWineVendor && info.productId == kWineMouse; }

// The interfaces present, once Wine's mouse is among them or after 10 s without it.
std::vector<hid::DeviceInfo> enumerateWithWineMouse(hid::Backend& backend) {
  const auto deadline = Clock::now() + 10s;
  for (;;) {
    std::vector<hid::DeviceInfo> present = backend.enumerate();
    if (std::any_of(present.begin(), present.end(), isWineMouse) || Clock::now() > deadline) return present;
    std::this_thread::sleep_for(100ms);
  }
}

TEST(WindowsBackendTest, EnumerationGivesLoweredPathsNamingTheIdsWithTheQueriedFields) {
  const auto backend = hid::createWindowsBackend();
  EXPECT_TRUE(backend->init());
  const std::vector<hid::DeviceInfo> present = underWine() ? enumerateWithWineMouse(*backend) : backend->enumerate();
  for (const hid::DeviceInfo& info : present) {
    ASSERT_FALSE(info.path.empty());
    // Removal notices are compared lowered with these paths; discovery finds the IDs in them.
    EXPECT_EQ(info.path, lowerAscii(info.path));
    if (info.vendorId != 0) {
      char ids[2][8];
      std::snprintf(ids[0], sizeof ids[0], "%04x", info.vendorId);
      std::snprintf(ids[1], sizeof ids[1], "%04x", info.productId);
      EXPECT_NE(info.path.find(ids[0]), std::string::npos) << info.path;
      EXPECT_NE(info.path.find(ids[1]), std::string::npos) << info.path;
    }
  }
  if (!underWine()) return;
  // No receiver or other device is plugged in: the list holds Wine's own devices at most.
  for (const hid::DeviceInfo& info : present) EXPECT_EQ(info.vendorId, kWineVendor) << info.path;
  if (present.empty()) GTEST_SKIP() << "Wine added no HID device to this prefix: the list is empty, as it should be";
  ASSERT_EQ(std::count_if(present.begin(), present.end(), isWineMouse), 1);
  const hid::DeviceInfo& mouse = *std::find_if(present.begin(), present.end(), isWineMouse);
  EXPECT_NE(mouse.path.find("vid_845e&pid_0001"), std::string::npos) << mouse.path;
  EXPECT_TRUE(mouse.hasProduct);
  EXPECT_EQ(mouse.product, "Wine HID mouse");
  EXPECT_EQ(mouse.usagePage, 0x01);  // generic desktop
}

// The whole open path on a real HID interface: Wine's mouse, which sends nothing without a display.
TEST(WindowsBackendTest, OpensAHidInterfaceAndWaitsOnIt) {
  if (!underWine()) GTEST_SKIP() << "needs Wine's HID mouse";
  const auto backend = hid::createWindowsBackend();
  const std::vector<hid::DeviceInfo> present = enumerateWithWineMouse(*backend);
  const auto mouseInfo = std::find_if(present.begin(), present.end(), isWineMouse);
  if (mouseInfo == present.end()) GTEST_SKIP() << "Wine added no HID mouse to this prefix";
  hid::OpenResult opened = backend->openPath(mouseInfo->path);
  ASSERT_NE(opened.device, nullptr) << openFailureName(opened.error.cause) << " " << opened.error.systemCode;
  EXPECT_FALSE(opened.error.failed());
  hid::Device& mouse = *opened.device;
  EXPECT_GT(mouse.inputReportLength(), 1);
  EXPECT_EQ(mouse.outputReportLength(), 0);

  Bytes buffer(64);
  auto start = Clock::now();
  EXPECT_EQ(mouse.read(buffer.data(), buffer.size(), 200), 0);
  EXPECT_GE(since(start), 150ms);
  start = Clock::now();
  auto reading = std::async(std::launch::async, [&] { return mouse.read(buffer.data(), buffer.size(), -1); });
  std::this_thread::sleep_for(50ms);
  mouse.setEvent();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get(), 0);
  EXPECT_LT(since(start), 5s);
  // A mouse takes no output reports.
  const std::uint8_t report[] = {0x00, 0x01};
  EXPECT_EQ(mouse.write(report, sizeof report), -1);
  // Closed with the read still pending.
  opened.device.reset();
}

struct ErrorCase {
  unsigned long code;
  OpenFailure cause;
};

void PrintTo(const ErrorCase& c, std::ostream* out) { *out << "error " << c.code; }

class OpenErrorTableTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(OpenErrorTableTest, MapsTheSystemCodeToTheCauseAndKeepsIt) {
  const ErrorCase& c = GetParam();
  const OpenError error = hid::openErrorFromWindowsError(c.code);
  EXPECT_EQ(error.cause, c.cause) << c.code << " gave " << openFailureName(error.cause);
  EXPECT_EQ(error.systemCode, static_cast<int>(c.code));
}

INSTANTIATE_TEST_SUITE_P(WindowsErrors, OpenErrorTableTest,
                         ::testing::Values(ErrorCase{ERROR_FILE_NOT_FOUND, OpenFailure::notPresent},
                                           ErrorCase{ERROR_PATH_NOT_FOUND, OpenFailure::notPresent},
                                           ErrorCase{ERROR_DEVICE_NOT_CONNECTED, OpenFailure::notPresent},
                                           ErrorCase{ERROR_ACCESS_DENIED, OpenFailure::accessDenied},
                                           ErrorCase{ERROR_SHARING_VIOLATION, OpenFailure::busy},
                                           ErrorCase{ERROR_INVALID_PARAMETER, OpenFailure::other},
                                           ErrorCase{ERROR_GEN_FAILURE, OpenFailure::other}));

// A file in the temporary folder, deleted when the test ends.
class TemporaryFile {
 public:
  TemporaryFile() {
    wchar_t folder[MAX_PATH + 1] = {};
    const DWORD length = ::GetTempPathW(MAX_PATH + 1, folder);
    if (length > 0 && length <= MAX_PATH) path_ = std::wstring(folder) + uniqueName(L"orbitrack-open-test-");
    const HANDLE file =
        ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    created_ = file != INVALID_HANDLE_VALUE;
    if (created_) ::CloseHandle(file);
  }
  ~TemporaryFile() { ::DeleteFileW(path_.c_str()); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  [[nodiscard]] bool created() const { return created_; }
  [[nodiscard]] const std::wstring& path() const { return path_; }
  [[nodiscard]] std::string utf8Path() const { return os::utf8FromUtf16(path_); }

 private:
  std::wstring path_;
  bool created_ = false;
};

// openPath's failures on real objects, each giving the cause that the screen shows.
TEST(WindowsBackendTest, OpenFailuresNameTheirCause) {
  const auto backend = hid::createWindowsBackend();

  const hid::OpenResult missing =
      backend->openPath("\\\\?\\hid#vid_1209&pid_5b10#7&0&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}");
  EXPECT_EQ(missing.device, nullptr);
  EXPECT_EQ(missing.error.cause, OpenFailure::notPresent) << openFailureName(missing.error.cause);
  EXPECT_TRUE(missing.error.systemCode == ERROR_FILE_NOT_FOUND || missing.error.systemCode == ERROR_PATH_NOT_FOUND)
      << missing.error.systemCode;
  EXPECT_EQ(backend->openPath("").error.cause, OpenFailure::notPresent);

  TemporaryFile held;
  ASSERT_TRUE(held.created());
  ASSERT_FALSE(held.utf8Path().empty());
  {
    // Another program holds it without sharing.
    const HANDLE holder =
        ::CreateFileW(held.path().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    const hid::OpenResult busy = backend->openPath(held.utf8Path());
    ::CloseHandle(holder);
    EXPECT_EQ(busy.device, nullptr);
    EXPECT_EQ(busy.error, (OpenError{OpenFailure::busy, ERROR_SHARING_VIOLATION}))
        << openFailureName(busy.error.cause) << " " << busy.error.systemCode;
  }

  // Windows refuses to open a folder as a file.
  const std::string folder = held.utf8Path().substr(0, held.utf8Path().rfind('\\') + 1);
  const hid::OpenResult denied = backend->openPath(folder);
  EXPECT_EQ(denied.device, nullptr);
  EXPECT_EQ(denied.error, (OpenError{OpenFailure::accessDenied, ERROR_ACCESS_DENIED}))
      << openFailureName(denied.error.cause) << " " << denied.error.systemCode;

  // It opens, but HID.dll has no collection behind it.
  TemporaryFile plain;
  ASSERT_TRUE(plain.created());
  const hid::OpenResult notHid = backend->openPath(plain.utf8Path());
  EXPECT_EQ(notHid.device, nullptr);
  EXPECT_EQ(notHid.error.cause, OpenFailure::other) << openFailureName(notHid.error.cause);
}

// ---- notice window -----------------------------------------------------------------------------

// Keeps the notices about the test's receiver (1209:5B10). Wine's own devices may arrive at any
// moment while a new prefix starts up; their real notices are left out.
class RecordingSink : public RecordingNoticeSink {
 public:
  RecordingSink()
      : RecordingNoticeSink(
            [](const std::string& path) { return lowerAscii(path).find("vid_1209&pid_5b10") != std::string::npos; }) {}
};

// run() on a thread of its own, as discovery runs it; always stopped and joined.
class Runner {
 public:
  Runner(NoticeSource& source, NoticeSink& sink) : source_(source), ended_(result_.get_future()) {
    thread_ = std::thread([this, &sink] {
      threadId_ = ::GetCurrentThreadId();
      result_.set_value(source_.run(sink));
    });
  }
  ~Runner() { (void)stopAndJoin(); }
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

  [[nodiscard]] std::optional<bool> stopAndJoin(std::chrono::milliseconds limit = 5s) {
    source_.stop();
    return join(limit);
  }

  // What run() returned, or nullopt when it had not returned within the limit; the loop is then
  // ended with WM_QUIT, so that the test fails instead of hanging.
  [[nodiscard]] std::optional<bool> join(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return resultValue_;
    if (ended_.wait_for(limit) == std::future_status::ready) {
      resultValue_ = ended_.get();
    } else {
      while (ended_.wait_for(100ms) != std::future_status::ready) ::PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    }
    thread_.join();
    return resultValue_;
  }

 private:
  NoticeSource& source_;
  std::promise<bool> result_;
  std::future<bool> ended_;
  std::atomic<DWORD> threadId_{0};
  std::optional<bool> resultValue_;  // once joined
  std::thread thread_;
};

// The block a WM_DEVICECHANGE carries for a device interface, name included.
class InterfaceBroadcast {
 public:
  InterfaceBroadcast(const GUID& classGuid, std::wstring_view name) {
    const std::size_t size = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (name.size() + 1) * sizeof(wchar_t);
    storage_.assign((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t), 0);
    auto* notice = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage_.data());
    notice->dbcc_size = static_cast<DWORD>(size);
    notice->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    notice->dbcc_classguid = classGuid;
    auto* text = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(storage_.data()) +
                                            offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    name.copy(text, name.size());
  }
  [[nodiscard]] LPARAM lParam() const { return reinterpret_cast<LPARAM>(storage_.data()); }

 private:
  std::vector<std::uint64_t> storage_;
};

// As the system spells an interface path, with two letters outside ASCII (one outside the BMP) to
// see the UTF-16 to UTF-8 conversion: U+00C9 and U+1F5B1.
constexpr std::wstring_view kNoticeName =
    L"\\\\?\\HID#VID_1209&PID_5B10&MI_01#7&2F3A&0&\u00C9\U0001F5B1#{4d1e55b2-f16f-11cf-88cb-001111000030}";
const std::string kArrivalPath =
    "\\\\?\\HID#VID_1209&PID_5B10&MI_01#7&2F3A&0&\xC3\x89\xF0\x9F\x96\xB1#{4d1e55b2-f16f-11cf-88cb-001111000030}";
// Lowered in ASCII only: the bytes of U+00C9 stay as they are.
const std::string kRemovalPath =
    "\\\\?\\hid#vid_1209&pid_5b10&mi_01#7&2f3a&0&\xC3\x89\xF0\x9F\x96\xB1#{4d1e55b2-f16f-11cf-88cb-001111000030}";

TEST(DeviceNoticeWindowTest, PassesOnHidArrivalsAndRemovalsOnItsThreadAndStopsPromptly) {
  DeviceNoticeWindow source;
  RecordingSink sink;
  Runner runner(source, sink);
  ASSERT_TRUE(source.waitUntilRunning(10s));
  const auto window = static_cast<HWND>(source.hwnd());
  ASSERT_NE(window, nullptr);

  // SendMessageW returns once the window procedure (on the runner's thread) has handled it.
  const InterfaceBroadcast hid(kHidGuid, kNoticeName);
  EXPECT_EQ(::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, hid.lParam()), TRUE);
  EXPECT_EQ(sink.added(), std::vector<std::string>{kArrivalPath});
  EXPECT_TRUE(sink.removed().empty());
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, hid.lParam());
  EXPECT_EQ(sink.removed(), std::vector<std::string>{kRemovalPath});

  // Neither other events of the interface, nor interfaces of another class, nor volumes.
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEQUERYREMOVE, hid.lParam());
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVEPENDING, hid.lParam());
  const InterfaceBroadcast usb(kUsbDeviceGuid, kNoticeName);
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, usb.lParam());
  DEV_BROADCAST_VOLUME volume{};
  volume.dbcv_size = sizeof volume;
  volume.dbcv_devicetype = DBT_DEVTYP_VOLUME;
  volume.dbcv_unitmask = 1u << 4;
  ::SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, reinterpret_cast<LPARAM>(&volume));
  EXPECT_EQ(sink.added().size(), 1u);
  EXPECT_EQ(sink.removed().size(), 1u);
  EXPECT_EQ(sink.threads(), (std::vector<std::thread::id>{runner.id(), runner.id()}));

  EXPECT_EQ(runner.stopAndJoin(), std::optional<bool>(true));
  // run() cleaned up after itself.
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_EQ(source.hwnd(), nullptr);
}

TEST(DeviceNoticeWindowTest, StopBeforeRunMakesRunReturnAtOnce) {
  DeviceNoticeWindow source;
  RecordingSink sink;
  source.stop();
  Runner runner(source, sink);
  // true: the window and the registration were made, then the stop was seen.
  EXPECT_EQ(runner.join(5s), std::optional<bool>(true));
  EXPECT_FALSE(source.waitUntilRunning(0ms));
}

TEST(DeviceNoticeWindowTest, TwoSourcesRunSideBySideEachWithItsOwnWindow) {
  DeviceNoticeWindow first;
  DeviceNoticeWindow second;
  RecordingSink firstSink;
  RecordingSink secondSink;
  Runner firstRunner(first, firstSink);
  Runner secondRunner(second, secondSink);
  ASSERT_TRUE(first.waitUntilRunning(10s));
  ASSERT_TRUE(second.waitUntilRunning(10s));
  ASSERT_NE(first.hwnd(), second.hwnd());

  const InterfaceBroadcast hid(kHidGuid, kNoticeName);
  ::SendMessageW(static_cast<HWND>(second.hwnd()), WM_DEVICECHANGE, DBT_DEVICEARRIVAL, hid.lParam());
  EXPECT_TRUE(firstSink.added().empty());
  EXPECT_EQ(secondSink.added(), std::vector<std::string>{kArrivalPath});
  EXPECT_EQ(firstRunner.stopAndJoin(), std::optional<bool>(true));
  EXPECT_EQ(secondRunner.stopAndJoin(), std::optional<bool>(true));
}

// ---- device I/O on a named pipe ----------------------------------------------------------------

// One overlapped transfer on the test's end of the pipe, waited for up to `limit`; cancelled after.
bool transfer(HANDLE handle, bool write, void* data, DWORD size, DWORD& done, std::chrono::milliseconds limit) {
  OVERLAPPED overlapped{};
  overlapped.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (overlapped.hEvent == nullptr) return false;
  const BOOL started = write ? ::WriteFile(handle, data, size, nullptr, &overlapped)
                             : ::ReadFile(handle, data, size, nullptr, &overlapped);
  done = 0;
  bool ok = started || ::GetLastError() == ERROR_IO_PENDING;
  if (ok) {
    if (::WaitForSingleObject(overlapped.hEvent, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
      ::CancelIoEx(handle, &overlapped);
      ok = false;
    }
    // Waits for a cancelled transfer to finish as well.
    if (!::GetOverlappedResult(handle, &overlapped, &done, TRUE)) ok = false;
  }
  ::CloseHandle(overlapped.hEvent);
  return ok;
}

// A message-mode pipe: every write on one end is one read on the other, as reports are. The
// device gets the client end, the test keeps the server end.
class PipeDeviceTest : public ::testing::Test {
 protected:
  static constexpr int kInputLength = 8;
  static constexpr int kOutputLength = 8;

  void SetUp() override {
    const std::wstring name = uniqueName(L"\\\\.\\pipe\\orbitrack-device-test-");
    server_ = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, pipeBuffer_, pipeBuffer_, 0,
                                 nullptr);
    ASSERT_NE(server_, INVALID_HANDLE_VALUE);
    const HANDLE client = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(::SetNamedPipeHandleState(client, &mode, nullptr, nullptr));
    device_ = hid::adoptOverlappedHandle(client, kInputLength, kOutputLength);
    ASSERT_NE(device_, nullptr);
    EXPECT_EQ(device_->inputReportLength(), kInputLength);
    EXPECT_EQ(device_->outputReportLength(), kOutputLength);
  }

  void TearDown() override {
    device_.reset();
    closeServer();
  }

  void closeServer() {
    if (server_ != INVALID_HANDLE_VALUE) ::CloseHandle(server_);
    server_ = INVALID_HANDLE_VALUE;
  }

  // The receiver sends one input report.
  bool sendReport(Bytes report) {
    DWORD done = 0;
    return transfer(server_, true, report.data(), static_cast<DWORD>(report.size()), done, 5s) && done == report.size();
  }

  // What the device wrote, one report; empty when nothing came within the limit.
  Bytes receiveReport(std::chrono::milliseconds limit) {
    Bytes report(64);
    DWORD done = 0;
    if (!transfer(server_, false, report.data(), static_cast<DWORD>(report.size()), done, limit)) return {};
    report.resize(done);
    return report;
  }

  // read() on another thread: what it returned, or nullopt if it had not returned within the
  // limit (the read is then woken so that the thread can end).
  std::optional<int> readElsewhere(Bytes& buffer, int timeoutMs, std::chrono::milliseconds limit,
                                   const std::function<void()>& meanwhile = {}) {
    auto reading =
        std::async(std::launch::async, [&] { return device_->read(buffer.data(), buffer.size(), timeoutMs); });
    if (meanwhile) meanwhile();
    if (reading.wait_for(limit) != std::future_status::ready) {
      device_->setEvent();
      reading.wait();
      return std::nullopt;
    }
    return reading.get();
  }

  DWORD pipeBuffer_ = 512;  // bytes each way
  HANDLE server_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<hid::Device> device_;
};

// A pipe without a buffer: a write completes only once the other end reads it, as a report does
// only once the receiver takes it.
class UnbufferedPipeDeviceTest : public PipeDeviceTest {
 protected:
  UnbufferedPipeDeviceTest() { pipeBuffer_ = 0; }
};

struct DeliveryCase {
  const char* name;
  Bytes report;      // as the interface gives it, report ID first
  std::size_t room;  // the caller's buffer
  Bytes delivered;
};

void PrintTo(const DeliveryCase& c, std::ostream* out) { *out << c.name; }

class ReportDeliveryTest : public PipeDeviceTest, public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(ReportDeliveryTest, DeliversAsTheLinuxBackEndDoes) {
  const DeliveryCase& c = GetParam();
  ASSERT_TRUE(sendReport(c.report));
  Bytes buffer(c.room, 0xEE);
  const int got = device_->read(buffer.data(), buffer.size(), 5000);
  ASSERT_EQ(got, static_cast<int>(c.delivered.size()));
  buffer.resize(static_cast<std::size_t>(got));
  EXPECT_EQ(buffer, c.delivered);
}

INSTANTIATE_TEST_SUITE_P(
    Reports, ReportDeliveryTest,
    ::testing::Values(
        DeliveryCase{"UnnumberedWithoutItsZeroByte", {0x00, 1, 2, 3, 4, 5, 6, 7}, 64, {1, 2, 3, 4, 5, 6, 7}},
        DeliveryCase{"NumberedWhole", {0xFB, 1, 2, 3, 4, 5, 6, 7}, 64, {0xFB, 1, 2, 3, 4, 5, 6, 7}},
        DeliveryCase{"UnnumberedCutToTheBuffer", {0x00, 1, 2, 3, 4, 5, 6, 7}, 3, {1, 2, 3}},
        DeliveryCase{"NumberedCutToTheBuffer", {0xFB, 1, 2, 3, 4, 5, 6, 7}, 3, {0xFB, 1, 2}}),
    [](const ::testing::TestParamInfo<DeliveryCase>& info) { return std::string(info.param.name); });

// The reader waits without a limit, as the connection's reader thread does, while the writer
// writes: neither blocks the other, short reports go out padded, and the answer reaches the reader.
TEST_F(PipeDeviceTest, WritesPaddedReportsWhileAReadWaits) {
  Bytes buffer(64);
  const std::optional<int> got = readElsewhere(buffer, -1, 10s, [&] {
    const std::uint8_t request[] = {0x00, 0xAB, 0xCD};
    EXPECT_EQ(device_->write(request, sizeof request), kOutputLength);
    EXPECT_EQ(receiveReport(5s), (Bytes{0x00, 0xAB, 0xCD, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(sendReport({0x00, 0x42, 0, 0, 0, 0, 0, 0}));
  });
  ASSERT_TRUE(got.has_value()) << "the read never returned";
  ASSERT_EQ(*got, kInputLength - 1);
  EXPECT_EQ(buffer[0], 0x42);
}

// A receiver that takes nothing must not hold the writer thread: the write gives up after its
// limit and is withdrawn, not left to arrive later.
TEST_F(UnbufferedPipeDeviceTest, AWriteNotTakenFailsAfterItsLimitAndIsWithdrawn) {
  const std::uint8_t report[] = {0x00, 0x01};
  const auto start = Clock::now();
  EXPECT_EQ(device_->write(report, sizeof report), -1);
  const auto waited = since(start);
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 5s);
  EXPECT_TRUE(receiveReport(300ms).empty());
}

TEST_F(PipeDeviceTest, SetEventWakesAReadWaitingWithoutALimit) {
  Bytes buffer(64);
  const auto start = Clock::now();
  const std::optional<int> got = readElsewhere(buffer, -1, 10s, [&] {
    // Whether the read is waiting yet or not, the wake-up ends it.
    std::this_thread::sleep_for(50ms);
    device_->setEvent();
  });
  ASSERT_TRUE(got.has_value()) << "the read never returned";
  EXPECT_EQ(*got, 0);
  EXPECT_LT(since(start), 5s);
}

// A wake-up that comes before the read ends that read, and only that one: the next read waits
// out its limit.
TEST_F(PipeDeviceTest, AWakeUpBeforeTheReadEndsOnlyThatRead) {
  Bytes buffer(64);
  device_->setEvent();
  const std::optional<int> woken = readElsewhere(buffer, -1, 10s);
  ASSERT_TRUE(woken.has_value()) << "the early wake-up was lost";
  EXPECT_EQ(*woken, 0);

  const auto start = Clock::now();
  EXPECT_EQ(device_->read(buffer.data(), buffer.size(), 300), 0);
  EXPECT_GE(since(start), 250ms);
}

// A read that timed out stays pending and the next call takes its report: a fresh read each time
// would leave the report to the abandoned one.
TEST_F(PipeDeviceTest, ATimedOutReadStaysPendingAndTheNextCallGetsItsReport) {
  Bytes buffer(64);
  const auto start = Clock::now();
  EXPECT_EQ(device_->read(buffer.data(), buffer.size(), 300), 0);
  const auto waited = since(start);
  EXPECT_GE(waited, 250ms);
  EXPECT_LT(waited, 5s);

  ASSERT_TRUE(sendReport({0x00, 9, 8, 7, 6, 5, 4, 3}));
  ASSERT_EQ(device_->read(buffer.data(), buffer.size(), 5000), kInputLength - 1);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{9, 8, 7}));
}

// Windows cancels a thread's I/O when the thread ends; the read that an ended thread left pending
// must not turn into a failure for the next reader, nor lose the report.
TEST_F(PipeDeviceTest, AReadLeftPendingByAThreadThatEndedGivesNoFailure) {
  Bytes buffer(64);
  std::thread([&] { EXPECT_EQ(device_->read(buffer.data(), buffer.size(), 10), 0); }).join();
  ASSERT_TRUE(sendReport({0x00, 5, 6, 7, 0, 0, 0, 0}));
  ASSERT_EQ(device_->read(buffer.data(), buffer.size(), 5000), kInputLength - 1);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{5, 6, 7}));
}

TEST_F(PipeDeviceTest, AReadFailsWhenTheOtherEndIsGone) {
  Bytes buffer(64);
  EXPECT_EQ(device_->read(buffer.data(), buffer.size(), 10), 0);  // leaves a read pending
  closeServer();
  EXPECT_EQ(device_->read(buffer.data(), buffer.size(), 5000), -1);
  const std::uint8_t report[] = {0x00, 1};
  EXPECT_EQ(device_->write(report, sizeof report), -1);
}

TEST_F(PipeDeviceTest, DestroyingTheDeviceWithAReadPendingReturnsAndClosesTheHandle) {
  Bytes buffer(64);
  EXPECT_EQ(device_->read(buffer.data(), buffer.size(), 10), 0);  // leaves a read pending
  const auto start = Clock::now();
  device_.reset();
  EXPECT_LT(since(start), 5s);
  // The pipe's client end is closed: the other end can no longer send.
  EXPECT_FALSE(sendReport({0x00, 1, 2, 3, 4, 5, 6, 7}));
}

}  // namespace
}  // namespace orbitrack::testing
