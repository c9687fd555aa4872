// Who holds a receiver: the lines of /proc/locks, a real flock() seen through them, and the
// emulated receiver's lock, which two back ends on one socket share whatever the socket's spelling.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/unique_fd.h"
#include "support/temp_dir.h"
#include "transport/hid_transport.h"
#include "transport/lock_holder.h"

namespace orbitrack::hid {
namespace {

TEST(ProcLocks, LinesAreReadAsTheKernelWritesThem) {
  struct Case {
    const char* line;
    std::optional<ProcLock> expected;
  };
  const Case cases[] = {
      {"1: FLOCK  ADVISORY  WRITE 1234 00:05:321 0 EOF", ProcLock{true, false, 1234, 0, 5, 321}},
      {"2: POSIX  ADVISORY  WRITE 99 fd:01:393219 0 EOF", ProcLock{false, false, 99, 0xfd, 1, 393219}},
      {"3: OFDLCK ADVISORY  READ  -1 00:05:321 0 EOF", ProcLock{false, false, -1, 0, 5, 321}},
      {"4: -> FLOCK  ADVISORY  WRITE 777 00:05:321 0 EOF", ProcLock{true, true, 777, 0, 5, 321}},
      {"12: FLOCK  ADVISORY  WRITE 55 103:1a:4294967296 0 EOF\n", ProcLock{true, false, 55, 0x103, 0x1a, 4294967296}},
      {"", std::nullopt},
      {"FLOCK  ADVISORY  WRITE 1 00:05:321 0 EOF", std::nullopt},      // no number in front
      {"1: FLOCK  ADVISORY  WRITE", std::nullopt},                     // cut short
      {"1: FLOCK  ADVISORY  WRITE x1 00:05:321 0 EOF", std::nullopt},  // pid
      {"1: FLOCK  ADVISORY  WRITE 1 0005321 0 EOF", std::nullopt},     // no device numbers
      {"1: FLOCK  ADVISORY  WRITE 1 00:zz:321 0 EOF", std::nullopt},   // minor not hexadecimal
      {"1: FLOCK  ADVISORY  WRITE 1 00:05:32a 0 EOF", std::nullopt},   // inode not decimal
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<ProcLock> got = parseProcLocksLine(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->flock, c.expected->flock);
    EXPECT_EQ(got->waiting, c.expected->waiting);
    EXPECT_EQ(got->pid, c.expected->pid);
    EXPECT_EQ(got->major, c.expected->major);
    EXPECT_EQ(got->minor, c.expected->minor);
    EXPECT_EQ(got->inode, c.expected->inode);
  }
}

// Only the flock() holder of that very file counts: not a process waiting for it, not another
// kind of lock on it, not the same inode on another device.
TEST(ProcLocks, TheHolderOfOneFileIsFound) {
  const std::string text =
      "1: POSIX  ADVISORY  WRITE 10 00:05:321 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 20 00:06:321 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 30 00:05:321 0 EOF\n"
      "garbage\n"
      "4: FLOCK  ADVISORY  WRITE 40 00:05:321 0 EOF\n";
  EXPECT_EQ(flockHolderPid(text, 0, 5, 321), 40);
  EXPECT_EQ(flockHolderPid(text, 0, 6, 321), 20);
  EXPECT_EQ(flockHolderPid(text, 0, 5, 322), 0);
  EXPECT_EQ(flockHolderPid("", 0, 5, 321), 0);
}

TEST(ProcLocks, ARealFlockNamesThisProgram) {
  testing::TempDir temp("orbitrack-locks");
  const std::string path = temp.file("node");
  UniqueFd first(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd second(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(first.valid() && second.valid());
  ASSERT_EQ(::flock(first.get(), LOCK_EX | LOCK_NB), 0);
  ASSERT_NE(::flock(second.get(), LOCK_EX | LOCK_NB), 0);
  const OpenError busy = flockBusyError(second.get());
  EXPECT_EQ(busy.cause, OpenFailure::busy);
  EXPECT_EQ(busy.holderPid, ::getpid());
  EXPECT_EQ(busy.holderProgram, "lock_holder_test");
  EXPECT_EQ(programNameOf(0), "");
}

// Two programs name the emulator's socket differently; the lock is the same. Another receiver of
// the same emulator, or the same receiver of another emulator, is a lock of its own.
TEST(EmulatedReceiverLock, OneHolderPerReceiverOfOneEmulator) {
  testing::TempDir temp("orbitrack-emulock");
  const std::string socket = temp.file("receiver.sock");
  const auto first = createEmulatedBackend(socket);
  const auto second = createEmulatedBackend(temp.path() + "./receiver.sock");
  const auto other = createEmulatedBackend(temp.file("other.sock"));

  ReceiverLockResult held = first->lockReceiver("emu:vid_1209&pid_5b10&mi_00&col01#0");
  ASSERT_TRUE(held.lock) << openFailureName(held.error.cause) << " " << held.error.systemCode;
  const ReceiverLockResult busy = second->lockReceiver("emu:vid_1209&pid_5b10&mi_01&col01#0");
  EXPECT_EQ(busy.lock, nullptr);
  EXPECT_EQ(busy.error.cause, OpenFailure::busy);
  EXPECT_EQ(busy.error.holderPid, ::getpid());
  EXPECT_EQ(busy.error.holderProgram, "lock_holder_test");
  EXPECT_TRUE(second->lockReceiver("emu:vid_1209&pid_5b10&mi_00&col01#1").lock);
  EXPECT_TRUE(other->lockReceiver("emu:vid_1209&pid_5b10&mi_00&col01#0").lock);

  held.lock.reset();
  EXPECT_TRUE(second->lockReceiver("emu:vid_1209&pid_5b10&mi_01&col01#0").lock);
}

}  // namespace
}  // namespace orbitrack::hid
