// The emulated back end against a peer that plays the emulator with raw frames. The wake-up,
// unplugging a waiting reader and stopping the notice source are in backend_contract_test.cpp.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <mutex>

#include "transport/emulated/transport_fixtures.h"
#include "transport/emulated/wire_peer.h"
#include "transport/hid_transport.h"
#include "transport/notice_source.h"

namespace orbitrack {
namespace {

using emutest::Bytes;
using emutest::Iface;
using emutest::PeerConn;
using emutest::PendingRead;
using emutest::ready;
using emutest::RecordingSink;
using emutest::RunningWatch;
using emutest::upperAscii;

// Each test runs a blocking back end call on a second thread, while the test thread accepts the
// connection, checks the request frame and sends the answer. Enumerating and watching send the
// same WATCH request and read interfaces up to SYNCED; opening a path takes a connection of its
// own, which then carries the reports. What ties them together is the back end's memory of report
// lengths, learnt from arrivals, so whether a path was listed before decides which request the
// peer must expect first. Later tests break the protocol or drop the connection and check what
// callers see.
const Iface kRx{"emu:vid_1209&pid_5b10&mi_00&col01#0", 0x1209, 0x5B10, 0xFFFC, true, "Orbitrack Receiver", 65, 65};
// Differs from kRx in each field, has no product name, and its two report lengths are unequal, so
// input and output lengths that were swapped would show.
const Iface kSmall{"emu:vid_abcd&pid_0123&mi_01#1", 0xABCD, 0x0123, 0xFFFE, false, "", 20, 17};
const Iface kThird{"emu:vid_1209&pid_5b10&mi_02#2", 0x1209, 0x5B10, 0xFFFD, true, "Third", 33, 33};

// The frame without its length prefix, as readFrame() returns it. That result is an optional, so a
// frame that never came compares unequal and fails the check.
Bytes body(std::uint8_t kind, const Bytes& fields = {}) { return emutest::concat({kind}, fields); }

sockaddr_un unixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for sun_path is cut, not refused. At most size - 1 bytes are copied into the
  // zeroed structure, so the terminating zero stays.
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
  return addr;
}

// A Unix socket bound to addr and not listening; -1 when that failed.
int boundSocket(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The members depend on their order: the socket path needs the directory, and the listener and
// back end need the path. They are destroyed in reverse, so the back end goes before its peer and
// the directory goes last.
class EmulatedBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer.listening()); }

  // One enumeration that the peer answers with these interfaces.
  std::vector<hid::DeviceInfo> enumerateWith(const std::vector<Iface>& list) {
    // enumerate() returns only after the peer has answered, so it needs its own thread; called
    // here it would block the thread that has to answer.
    auto result = std::async(std::launch::async, [this] { return backend->enumerate(); });
    PeerConn conn = peer.accept();
    EXPECT_TRUE(conn.valid());
    EXPECT_EQ(conn.readFrame(), body(0x01));  // WATCH, N = 1
    for (const Iface& i : list) EXPECT_TRUE(conn.send(emutest::arrival(i)));
    EXPECT_TRUE(conn.send(emutest::synced()));
    auto infos = result.get();
    EXPECT_TRUE(conn.waitClosed()) << "enumeration leaves its connection open";
    return infos;
  }

  // Keep conn for as long as the device is to work: destroying it closes the peer's end, which the
  // device sees as a lost connection.
  struct Opened {
    std::unique_ptr<hid::Device> device;
    PeerConn conn;
  };

  // Enumerates, then opens the interface; the peer keeps the open connection.
  Opened open(const Iface& iface) {
    // Teaches the back end the lengths first. Without this the next connection would start with
    // WATCH, and the check for an OPEN frame below would fail.
    enumerateWith({iface});
    auto result = std::async(std::launch::async, [&] { return backend->openPath(iface.path).device; });
    PeerConn conn = peer.accept();
    EXPECT_EQ(conn.readFrame(), body(0x02, emutest::pathFields(iface.path)));
    EXPECT_TRUE(conn.send(emutest::opened()));
    Opened o{result.get(), std::move(conn)};
    // ASSERT macros return without a value and cannot be used in a function that returns one, so
    // callers check the device again before using it.
    EXPECT_NE(o.device, nullptr);
    return o;
  }

  emutest::TempDir dir;
  std::string socketPath = dir.file("rx.sock");
  emutest::PeerListener peer{socketPath};
  std::unique_ptr<hid::Backend> backend = hid::createEmulatedBackend(socketPath);
};

TEST_F(EmulatedBackendTest, UnreachableEmulatorGivesNothing) {
  auto absent = hid::createEmulatedBackend(dir.file("absent.sock"));
  EXPECT_TRUE(absent->init());
  EXPECT_TRUE(absent->enumerate().empty());
  EXPECT_EQ(absent->openPath(kRx.path).device, nullptr);
  RecordingSink sink;
  auto source = absent->createNoticeSource();
  // The source is created even with no emulator to reach; the failure shows only as false from
  // run().
  ASSERT_NE(source, nullptr);
  EXPECT_FALSE(source->run(sink));
}

// A path where no emulator listens is told from one where it does, with the system's cause, so
// that a front end can say it at once instead of waiting for a receiver.
TEST_F(EmulatedBackendTest, PathWhereNoEmulatorListensIsToldWithItsCause) {
  const std::string file = dir.file("plain-file");
  std::FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  // A socket left behind by an emulator that stopped: the file is there, nobody listens.
  const std::string stale = dir.file("stale.sock");
  // Closing a bound Unix socket does not remove its file, which is how the stale path comes about.
  const int staleSocket = boundSocket(unixAddress(stale));
  ASSERT_GE(staleSocket, 0);
  ::close(staleSocket);
  struct Case {
    std::string path;
    int systemCode;  // 0: an emulator listens
    const char* cause;
  };
  // On Linux a connect() to a plain file is refused just like one to a stale socket, so ENOTSOCK
  // requires the back end to tell the two apart by more than that error.
  const Case cases[] = {{dir.file("absent.sock"), ENOENT, "no such file"},
                        {file, ENOTSOCK, "not a socket"},
                        {stale, ECONNREFUSED, "connection refused"},
                        {socketPath, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto problem = hid::createEmulatedBackend(c.path)->unavailable();
    if (c.systemCode == 0) {
      // The message is read only if the expectation fails, and then problem holds a value, so the
      // dereference is never reached on an empty optional.
      EXPECT_FALSE(problem.has_value()) << problem->message;
      continue;
    }
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->systemCode, c.systemCode);
    EXPECT_EQ(problem->message,
              "ORBITRACK_EMULATOR names " + c.path + ", where no emulated receiver listens: " + c.cause +
                  ". Start orbitrack-receiver-emu --socket " + c.path + ", or unset ORBITRACK_EMULATOR.");
  }
}

TEST_F(EmulatedBackendTest, EmulatorThatAcceptsNothingIsGivenUpOn) {
  // A listener whose backlog is full and that never accepts: a plain connect would wait for ever.
  const std::string path = dir.file("stuck.sock");
  const sockaddr_un addr = unixAddress(path);
  const int listener = boundSocket(addr);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 64; ++i) {
    // Non-blocking, so that the connect that finds the queue full fails at once instead of hanging
    // the test itself.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    const bool queued = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    // Stored before the check below, so that the socket whose connect failed is closed at the end
    // with the others.
    fillers.push_back(fd);
    if (!queued) break;  // the backlog is full
  }
  auto stuck = hid::createEmulatedBackend(path);
  auto enumeration = std::async(std::launch::async, [&] { return stuck->enumerate(); });
  ASSERT_EQ(enumeration.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(enumeration.get().empty());
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(EmulatedBackendTest, EnumerationGivesEveryFieldInOrder) {
  const auto infos = enumerateWith({kRx, kSmall});
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(infos[0].path, kRx.path);
  EXPECT_EQ(infos[0].vendorId, 0x1209);
  EXPECT_EQ(infos[0].productId, 0x5B10);
  EXPECT_EQ(infos[0].usagePage, 0xFFFC);
  EXPECT_TRUE(infos[0].hasProduct);
  EXPECT_EQ(infos[0].product, "Orbitrack Receiver");
  EXPECT_EQ(infos[1].path, kSmall.path);
  EXPECT_EQ(infos[1].vendorId, 0xABCD);
  EXPECT_EQ(infos[1].productId, 0x0123);
  EXPECT_EQ(infos[1].usagePage, 0xFFFE);
  EXPECT_FALSE(infos[1].hasProduct);
  EXPECT_EQ(infos[1].product, "");

  // A second enumeration replaces the first: interfaces listed before must not reappear from what
  // the back end remembers.
  EXPECT_TRUE(enumerateWith({}).empty());
}

// Most answers begin with a valid arrival, so a partial list exists when the failure comes, and it
// must be dropped rather than returned.
TEST_F(EmulatedBackendTest, EnumerationThatDoesNotReachSyncedGivesNothing) {
  struct Case {
    const char* name;
    Bytes answer;
    // While the peer stays connected, the back end has to give up because of the bytes alone; no
    // end of stream helps it.
    bool thenClose;  // otherwise the peer stays connected
  };
  // In the arrival cut short, the prefix 5 is true to the five bytes sent, but the text field
  // inside claims 9 bytes and only 'a' and 'b' follow. The 65537 prefix has one byte behind it, so
  // it must be refused without waiting for the rest.
  const std::vector<Case> cases = {
      {"closed before SYNCED", emutest::arrival(kRx), true},
      {"length 0", emutest::concat(emutest::arrival(kRx), emutest::withPrefix(0, {})), false},
      {"length above the limit", emutest::withPrefix(65537, {0x12}), false},
      {"unknown kind", emutest::concat(emutest::arrival(kRx), emutest::frame(0x7F)), false},
      {"arrival cut short", emutest::withPrefix(5, {0x10, 9, 0, 'a', 'b'}), false},
      {"a frame that does not belong", emutest::concat(emutest::arrival(kRx), emutest::opened()), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = std::async(std::launch::async, [this] { return backend->enumerate(); });
    PeerConn conn = peer.accept();
    ASSERT_EQ(conn.readFrame(), body(0x01));
    ASSERT_TRUE(conn.send(c.answer));
    if (c.thenClose) conn.close();
    // Checked before get(), which has no time limit of its own.
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get().empty());
  }
}

TEST_F(EmulatedBackendTest, OpenUsesTheLengthsOfTheEnumeration) {
  Opened o = open(kSmall);
  ASSERT_NE(o.device, nullptr);
  // The request holds just the path and the answer is built without any lengths, so 20 and 17 can
  // only come from the arrival seen while enumerating.
  EXPECT_EQ(o.device->inputReportLength(), 20);
  EXPECT_EQ(o.device->outputReportLength(), 17);
}

TEST_F(EmulatedBackendTest, RefusedOpenGivesNull) {
  enumerateWith({kRx});
  auto result = std::async(std::launch::async, [this] { return backend->openPath(kRx.path).device; });
  PeerConn conn = peer.accept();
  ASSERT_EQ(conn.readFrame(), body(0x02, emutest::pathFields(kRx.path)));
  ASSERT_TRUE(conn.send(emutest::refused()));
  conn.close();
  EXPECT_EQ(result.get(), nullptr);
}

TEST_F(EmulatedBackendTest, OpenWithoutEnumerationAsksForTheLengthsFirst) {
  // Two connections in turn: a WATCH that is answered with the interface's lengths, then the OPEN
  // itself.
  auto result = std::async(std::launch::async, [this] { return backend->openPath(kSmall.path).device; });
  PeerConn watch = peer.accept();
  ASSERT_EQ(watch.readFrame(), body(0x01));
  ASSERT_TRUE(watch.send(emutest::arrival(kSmall)));
  ASSERT_TRUE(watch.send(emutest::synced()));
  PeerConn conn = peer.accept();
  ASSERT_EQ(conn.readFrame(), body(0x02, emutest::pathFields(kSmall.path)));
  ASSERT_TRUE(conn.send(emutest::opened()));
  auto device = result.get();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->outputReportLength(), 17);

  // A path the emulator does not list is not opened at all.
  auto missing = std::async(std::launch::async, [this] { return backend->openPath("emu:vid_0000&pid_0000#9").device; });
  PeerConn watch2 = peer.accept();
  ASSERT_EQ(watch2.readFrame(), body(0x01));
  ASSERT_TRUE(watch2.send(emutest::synced()));
  EXPECT_EQ(missing.get(), nullptr);
}

TEST_F(EmulatedBackendTest, WritePadsToTheOutputLength) {
  Opened o = open(kRx);
  ASSERT_NE(o.device, nullptr);
  const std::uint8_t data[] = {0x00, 0x11, 0x22, 0x33};
  // The result counts the padded report, not the 4 bytes handed in.
  EXPECT_EQ(o.device->write(data, sizeof data), 65);
  Bytes expected = body(0x20, {0x00, 0x11, 0x22, 0x33});
  expected.resize(1 + 65, 0);  // 61 zeros
  EXPECT_EQ(o.conn.readFrame(), expected);

  // Nothing is sent for a report that is empty or longer than the interface takes.
  const Bytes tooLong(66, 0xEE);
  // 66 is one byte over the output length. That neither this nor the empty write sent anything is
  // shown by the next frame the peer reads, which is the full report written after them.
  EXPECT_EQ(o.device->write(tooLong.data(), tooLong.size()), -1);
  EXPECT_EQ(o.device->write(data, 0), -1);
  const Bytes full(65, 0x7B);
  EXPECT_EQ(o.device->write(full.data(), full.size()), 65);
  EXPECT_EQ(o.conn.readFrame(), body(0x20, full));
}

TEST_F(EmulatedBackendTest, ReadDeliversReportsAsHidDoes) {
  Opened o = open(kRx);
  ASSERT_NE(o.device, nullptr);
  Bytes id0(65), idFB(65), longId0(80, 0x44);
  for (std::size_t i = 0; i < 65; ++i) {
    // Distinct values make a shift by one byte visible. idFB counts down from 0xFB to 0xBB, so it
    // holds no zero that could pass for a report ID 0.
    id0[i] = static_cast<std::uint8_t>(i);  // id0[0] == 0
    idFB[i] = static_cast<std::uint8_t>(0xFB - i);
  }
  longId0[0] = 0;
  const Bytes longFB(80, 0xFB);
  auto tail = [](const Bytes& b, std::size_t from, std::size_t count) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + count));
  };
  struct Case {
    const char* name;
    Bytes report;
    std::size_t buffer;
    Bytes expected;
  };
  // The ID is dropped before the report is cut: id0 into 10 bytes gives the values 1 to 10, not 1
  // to 9. Reports of 80 bytes exceed the interface's 65 and are still limited by the buffer alone,
  // so 79 bytes come out once the ID is gone.
  const std::vector<Case> cases = {
      {"report ID 0 is dropped", id0, 65, tail(id0, 1, 64)},
      {"report ID 0xFB stays", idFB, 65, idFB},
      {"cut to the buffer, ID kept", idFB, 10, tail(idFB, 0, 10)},
      {"cut to the buffer, ID dropped", id0, 10, tail(id0, 1, 10)},
      {"short report", {0xFB, 1, 2}, 65, {0xFB, 1, 2}},
      {"short report with ID 0", {0, 7, 8}, 65, {7, 8}},
      {"long report with ID 0", longId0, 128, tail(longId0, 1, 79)},
      {"long report cut", longFB, 65, tail(longFB, 0, 65)},
  };
  // All at once: the reports must still come out one per read.
  Bytes all;
  for (const Case& c : cases) all = emutest::concat(all, emutest::input(c.report));
  ASSERT_TRUE(o.conn.send(all));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(c.buffer, 0xCC);
    const int n = o.device->read(buffer.data(), buffer.size(), emutest::kDeadlineMs);
    // Must be fatal: a result of -1 would make the range below end before it begins.
    ASSERT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), c.expected);
  }
  // Odd lengths did not end the connection.
  const std::uint8_t data[] = {0x00, 0x01};
  EXPECT_EQ(o.device->write(data, sizeof data), 65);
}

TEST_F(EmulatedBackendTest, ReadTimesOutWithNothing) {
  Opened o = open(kRx);
  ASSERT_NE(o.device, nullptr);
  std::uint8_t buffer[65];
  // Zero means that nothing came in time; a lost connection gives -1 instead. A timeout of 0 only
  // looks and does not wait.
  EXPECT_EQ(o.device->read(buffer, sizeof buffer, 0), 0);
  EXPECT_EQ(o.device->read(buffer, sizeof buffer, 10), 0);
}

TEST_F(EmulatedBackendTest, MalformedFrameClosesTheConnection) {
  struct Case {
    const char* name;
    Bytes wire;
  };
  // In the field past the frame, the 3 bytes announced are all there, but the field claims 5 bytes
  // with none left.
  const std::vector<Case> cases = {
      {"length 0", emutest::withPrefix(0, {})},
      {"length above the limit", emutest::withPrefix(65537, {0x21})},
      {"unknown kind", emutest::frame(0x7F, {1, 2})},
      {"field past the frame", emutest::withPrefix(3, {0x11, 5, 0})},
      {"a frame that does not belong", emutest::arrival(kRx)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection per case also shows that a failed one leaves the back end able to
    // enumerate and open again.
    Opened o = open(kRx);
    ASSERT_NE(o.device, nullptr);
    PendingRead read(*o.device, 65);
    // The read must be blocked before the bad frame goes out, so that the failure is seen to end a
    // wait already begun.
    ASSERT_TRUE(read.waiting());
    ASSERT_TRUE(o.conn.send(c.wire));
    EXPECT_EQ(read.result(), -1);
    EXPECT_TRUE(o.conn.waitClosed());
    std::uint8_t buffer[65] = {};
    // The failure lasts: with a timeout of 0 a live connection would give 0 here. The 4 bytes
    // written next are a valid length, so that -1 too comes from the connection.
    EXPECT_EQ(o.device->read(buffer, sizeof buffer, 0), -1);
    EXPECT_EQ(o.device->write(buffer, 4), -1);
  }
}

TEST_F(EmulatedBackendTest, ReadAndWriteRunTogether) {
  Opened o = open(kRx);
  ASSERT_NE(o.device, nullptr);
  for (std::uint8_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(static_cast<int>(round));
    PendingRead read(*o.device, 65);
    ASSERT_TRUE(read.waiting());
    const std::uint8_t data[] = {0x00, round};
    // Written while the read is still waiting. If a read kept writers out until it finished, this
    // would hang, since the report that ends it is sent only afterwards.
    ASSERT_EQ(o.device->write(data, sizeof data), 65);
    auto frame = o.conn.readFrame();
    ASSERT_TRUE(frame.has_value());
    // Index 0 is the frame kind and index 1 the report ID, so the round's value is at 2.
    EXPECT_EQ((*frame)[2], round);
    Bytes report(65, round);
    report[0] = 0;
    ASSERT_TRUE(o.conn.send(emutest::input(report)));
    ASSERT_EQ(read.result(), 64);
    EXPECT_EQ(read.data(64), Bytes(64, round));
  }
}

TEST_F(EmulatedBackendTest, NoticeSourceReportsChangesAfterSynced) {
  RunningWatch watch(backend->createNoticeSource());
  RecordingSink& sink = watch.sink();
  PeerConn conn = peer.accept();
  ASSERT_EQ(conn.readFrame(), body(0x01));
  ASSERT_TRUE(conn.send(emutest::arrival(kRx)));  // present already: not a notice
  ASSERT_TRUE(conn.send(emutest::synced()));
  ASSERT_TRUE(conn.send(emutest::arrival(kSmall)));
  // The removal spells the path in upper case, and the sink must get it exactly as the emulator
  // sent it.
  ASSERT_TRUE(conn.send(emutest::removal(upperAscii(kSmall.path))));
  ASSERT_TRUE(sink.waitForCount(2));
  const std::vector<RecordingSink::Event> expected = {{'+', kSmall.path}, {'-', upperAscii(kSmall.path)}};
  EXPECT_EQ(sink.events(), expected);

  // The watcher's ARRIVAL taught the back end the lengths: opening needs no enumeration.
  auto result = std::async(std::launch::async, [this] { return backend->openPath(kSmall.path).device; });
  // kSmall has been removed by now, yet its lengths are still remembered, so the first frame here
  // is OPEN. The watch connection stays in use beside it.
  PeerConn openConn = peer.accept();
  ASSERT_EQ(openConn.readFrame(), body(0x02, emutest::pathFields(kSmall.path)));
  ASSERT_TRUE(openConn.send(emutest::opened()));
  auto device = result.get();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->outputReportLength(), 17);

  EXPECT_EQ(watch.stop(), true);
  // Stopping is not losing the emulator: no removals are reported for the interfaces still
  // present.
  EXPECT_EQ(sink.events(), expected);
  EXPECT_TRUE(conn.waitClosed());
}

TEST_F(EmulatedBackendTest, NoticeSourceReportsTheEmulatorsEndAndComesBack) {
  struct Case {
    const char* name;
    Bytes lastWords;  // then the peer closes
  };
  const std::vector<Case> cases = {{"closed", {}}, {"malformed", emutest::withPrefix(0, {})}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningWatch watch(backend->createNoticeSource());
    RecordingSink& sink = watch.sink();
    {
      // Leaving this block destroys conn and so closes the peer's end, with or without last words
      // before it.
      PeerConn conn = peer.accept();
      ASSERT_EQ(conn.readFrame(), body(0x01));
      ASSERT_TRUE(conn.send(emutest::concat(emutest::arrival(kRx), emutest::synced())));
      ASSERT_TRUE(conn.send(emutest::arrival(kSmall)));
      ASSERT_TRUE(sink.waitForCount(1));
      if (!c.lastWords.empty()) {
        ASSERT_TRUE(conn.send(c.lastWords));
      }
    }
    // Every interface of the lost emulator is gone.
    ASSERT_TRUE(sink.waitForCount(3));
    auto events = sink.events();
    // The order of the removals among themselves is left open, so only they are sorted; the
    // arrival must still come first. kRx was never reported as added, being there before SYNCED,
    // but its loss is reported.
    std::sort(events.begin() + 1, events.end());
    const std::vector<RecordingSink::Event> lost = {{'+', kSmall.path}, {'-', kRx.path}, {'-', kSmall.path}};
    EXPECT_EQ(events, lost);

    // The emulator is back: what it has now is new.
    PeerConn again = peer.accept();
    // The same run() connects again by itself and sends a new WATCH.
    ASSERT_EQ(again.readFrame(), body(0x01));
    ASSERT_TRUE(again.send(emutest::concat(emutest::arrival(kThird), emutest::synced())));
    ASSERT_TRUE(sink.waitForCount(4));
    // This arrival also came before SYNCED, but after a loss such interfaces count as added,
    // unlike on the first connection.
    EXPECT_EQ(sink.events().back(), (RecordingSink::Event{'+', kThird.path}));

    EXPECT_EQ(watch.stop(), true);
  }
}

}  // namespace
}  // namespace orbitrack
