// The emulated receiver's lock through the back end, as ORBITRACK_EMULATOR names the emulator: one
// holder per receiver of one emulator, whatever loopback name reaches it; other receivers and other
// emulators are free. Needs no emulator (taking the lock connects to nothing): runs on both systems.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <memory>
#include <string>

#include "transport/hid_transport.h"

namespace orbitrack::hid {
namespace {

std::int64_t currentPid() {
#ifdef _WIN32
  return static_cast<std::int64_t>(::GetCurrentProcessId());
#else
  return static_cast<std::int64_t>(::getpid());
#endif
}

// A port of its own per run, so that runs side by side do not meet (the lock is machine-wide).
std::string tcpValue(const char* host, int offset = 0) {
  return std::string("tcp:") + host + ":" + std::to_string(20000 + (currentPid() % 20000) + offset);
}

TEST(EmulatedReceiverLock, OneHolderPerReceiverOfOneEmulator) {
  const std::unique_ptr<Backend> holder = createEmulatedBackend(tcpValue("127.0.0.1"));
  const ReceiverLockResult held = holder->lockReceiver("emu:vid_1209&pid_5b10&mi_00&col01#0");
  ASSERT_TRUE(held.lock) << static_cast<int>(held.error.cause);

  struct Case {
    const char* name;
    std::string value;
    const char* path;
    bool busy;
  };
  const std::vector<Case> cases = {
      {"same receiver, another interface", tcpValue("127.0.0.1"), "emu:vid_1209&pid_5b10&mi_01#0", true},
      {"same receiver by localhost", tcpValue("localhost"), "emu:vid_1209&pid_5b10&mi_00&col01#0", true},
      {"same receiver, path in upper case", tcpValue("LOCALHOST"), "EMU:VID_1209&PID_5B10&MI_00&COL01#0", true},
      {"another receiver of the emulator", tcpValue("127.0.0.1"), "emu:vid_1209&pid_5b10&mi_00&col01#1", false},
      {"another emulator's port", tcpValue("127.0.0.1", 1), "emu:vid_1209&pid_5b10&mi_00&col01#0", false},
      {"the emulator on IPv6", tcpValue("[::1]"), "emu:vid_1209&pid_5b10&mi_00&col01#0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Backend> other = createEmulatedBackend(c.value);
    const ReceiverLockResult result = other->lockReceiver(c.path);
    if (c.busy) {
      EXPECT_FALSE(result.lock);
      EXPECT_EQ(result.error.cause, OpenFailure::busy);
      EXPECT_EQ(result.error.holderPid, currentPid());
    } else {
      EXPECT_TRUE(result.lock) << static_cast<int>(result.error.cause);
    }
  }
}

TEST(EmulatedReceiverLock, LettingGoFreesTheReceiver) {
  const std::unique_ptr<Backend> backend = createEmulatedBackend(tcpValue("127.0.0.1", 2));
  ReceiverLockResult first = backend->lockReceiver("emu:x#0");
  ASSERT_TRUE(first.lock);
  EXPECT_FALSE(backend->lockReceiver("emu:y#0").lock);
  first.lock.reset();
  EXPECT_TRUE(backend->lockReceiver("emu:y#0").lock);
}

TEST(EmulatedReceiverLock, AValueThatCannotBeUsedLocksNothing) {
  const std::unique_ptr<Backend> backend = createEmulatedBackend("tcp:192.0.2.1:5000");
  const ReceiverLockResult result = backend->lockReceiver("emu:x#0");
  EXPECT_FALSE(result.lock);
  EXPECT_NE(result.error.cause, OpenFailure::busy);
  ASSERT_TRUE(backend->unavailable());
  EXPECT_TRUE(backend->enumerate().empty());
  EXPECT_FALSE(backend->openPath("emu:x#0").device);
}

}  // namespace
}  // namespace orbitrack::hid
