// One program at a time per receiver: the real command line, run as separate processes against the
// emulated receiver's socket, a Unix one or a loopback TCP port. A second program finds the receiver taken, names the
// first and sends nothing; a killed holder leaves nothing behind that blocks the next program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "emulator/socket_server.h"
#include "protocol/messages.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "transport/notice_source.h"

extern char** environ;

namespace orbitrack {
namespace {

// The emulator's back end, counting the opens that reach it: a program that sends anything must
// open an interface first.
class CountingBackend final : public hid::Backend, public emu::ReportLengthSource {
 public:
  explicit CountingBackend(hid::Backend& inner) : inner_(inner) {}
  bool init() override { return inner_.init(); }
  std::vector<hid::DeviceInfo> enumerate() override { return inner_.enumerate(); }
  hid::OpenResult openInterface(const std::string& path, std::uint8_t reportId) override {
    ++opens;
    return inner_.openPath(path, reportId);
  }
  std::unique_ptr<NoticeSource> createNoticeSource() override { return inner_.createNoticeSource(); }
  bool reportLengths(const std::string& path, std::uint16_t& input, std::uint16_t& output) override {
    auto* source = dynamic_cast<emu::ReportLengthSource*>(&inner_);
    return source != nullptr && source->reportLengths(path, input, output);
  }
  std::atomic<int> opens{0};

 private:
  hid::Backend& inner_;
};

// orbitrack-fwupdate started as a user starts it, with ORBITRACK_EMULATOR naming the socket and its
// output kept in files.
class Program {
 public:
  Program(const std::string& emulator, const testing::TempDir& temp, const std::string& name,
          std::vector<std::string> args)
      : out_(temp.file(name + ".out")), err_(temp.file(name + ".err")) {
    std::vector<std::string> env{"ORBITRACK_EMULATOR=" + emulator};
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("ORBITRACK_EMULATOR=", 0) != 0) env.emplace_back(*e);
    }
    args.insert(args.begin(), ORBITRACK_FWUPDATE);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    for (auto& e : env) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, ORBITRACK_FWUPDATE, &files, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&files);
  }
  ~Program() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)exitCode();
    }
  }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Waits for the end; the exit code, or -1 when it did not exit by itself.
  int exitCode() {
    if (!waited_) {
      while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
      }
      waited_ = true;
    }
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  void kill() {
    ::kill(pid_, SIGKILL);
    (void)exitCode();
  }
  [[nodiscard]] std::string out() const { return slurp(out_); }
  [[nodiscard]] std::string err() const { return slurp(err_); }

 private:
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string out_, err_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool waited_ = false;
};

struct LockRig {
  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> inner;
  std::unique_ptr<CountingBackend> served;
  std::unique_ptr<emu::SocketServer> server;
  testing::TempDir temp{"orbitrack-lock"};
  std::string socket;                  // what ORBITRACK_EMULATOR names: the server's address
  std::string firmware = temp.path();  // no firmware files: status only reads

  // A receiver with three interfaces whose trackball never answers its version query, so that a
  // `status` run holds the receiver for as long as it waits.
  explicit LockRig(bool tcp) {
    emu::ReceiverConfig config;
    config.interfaces = {emu::InterfaceConfig{}, emu::InterfaceConfig{}, emu::InterfaceConfig{}};
    config.interfaces[1].usagePage = kUsagePageVariant1;
    config.interfaces[2].usagePage = kUsagePageVariant2;
    config.faults.silent = {emu::SilenceRule{emu::RequestKind::deviceVersionQuery, {}}};
    emulator.addReceiver(config);
    inner = emulator.createBackend();
    served = std::make_unique<CountingBackend>(*inner);
    server = std::make_unique<emu::SocketServer>(*served);
    EXPECT_TRUE(tcp ? server->start(emu::EmulatorAddress::tcpEndpoint({emu::LoopbackHost::ipv4, 0}))
                    : server->start(temp.file("receiver.sock")));
    socket = server->address();
  }
  ~LockRig() { server->stop(); }

  [[nodiscard]] bool holderConnected() const {
    return emulator.counters(0).count(emu::RequestKind::dongleVersionQuery) > 0;
  }
};

class ReceiverLockEndToEnd : public ::testing::TestWithParam<bool> {};

TEST_P(ReceiverLockEndToEnd, SecondProgramIsTurnedAwayNamingTheFirstAndAKilledHolderDoesNotBlock) {
  LockRig rig(GetParam());
  Program holder(rig.socket, rig.temp, "holder", {"status", "--wait", "300", "--firmware-dir", rig.firmware});
  ASSERT_GT(holder.pid(), 0);
  ASSERT_TRUE(testing::waitUntil([&] { return rig.holderConnected(); }, 30000)) << holder.err();
  const int opensByHolder = rig.served->opens.load();
  EXPECT_EQ(opensByHolder, 1);

  for (const char* command : {"status", "upgrade"}) {
    SCOPED_TRACE(command);
    if (std::string(command) == "upgrade") {
      // upgrade needs a file to install; it is never sent.
      ASSERT_TRUE(
          emu::writeFirmwareFile(rig.temp.file("trackball.bin"), kTargetDevice, 1, 2, 4, 7, emu::makeBody(2100, 4)));
    }
    // --wait far beyond the test's time limit: the answer comes once the receiver is known busy.
    Program second(rig.socket, rig.temp, command,
                   {command, "--json", "--wait", "3600", "--firmware-dir", rig.firmware});
    EXPECT_EQ(second.exitCode(), 8) << second.out() << second.err();
    const std::string pid = std::to_string(holder.pid());
    EXPECT_NE(second.err().find("The receiver is in use by orbitrack-fwupdate, process " + pid +
                                ".\n"
                                "Close it, or wait until it ends, then run this again."),
              std::string::npos)
        << second.err();
    const auto json = nlohmann::ordered_json::parse(second.out(), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(json.is_discarded()) << second.out();
    EXPECT_EQ(json["error"]["code"], 8) << second.out();
    EXPECT_EQ(json["error"]["holder"],
              (nlohmann::ordered_json{{"program", "orbitrack-fwupdate"}, {"pid", holder.pid()}}))
        << second.out();
    // Nothing was opened, through any of the receiver's three interfaces.
    EXPECT_EQ(rig.served->opens.load(), opensByHolder);
  }
  std::remove(rig.temp.file("trackball.bin").c_str());

  holder.kill();
  // The next program takes the receiver (and waits for the silent trackball until its --wait ends).
  Program next(rig.socket, rig.temp, "next", {"status", "--json", "--wait", "2", "--firmware-dir", rig.firmware});
  EXPECT_EQ(next.exitCode(), 5) << next.out() << next.err();
  const auto json = nlohmann::ordered_json::parse(next.out(), nullptr, /*allow_exceptions=*/false);
  ASSERT_FALSE(json.is_discarded()) << next.out();
  EXPECT_EQ(json["receiver"]["connected"], true) << next.out();
  EXPECT_GT(rig.served->opens.load(), opensByHolder);
}

INSTANTIATE_TEST_SUITE_P(Links, ReceiverLockEndToEnd, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "tcp" : "unix"; });

}  // namespace
}  // namespace orbitrack
