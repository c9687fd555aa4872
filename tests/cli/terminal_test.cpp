// The programs as a user meets them on a terminal: each started on a pseudo-terminal of a set
// width, and what it writes replayed on a small model of the screen, so that a line that wraps, or
// a redraw that leaves rows behind, shows as the user would see it.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "emulator/socket_server.h"
#include "support/temp_dir.h"
#include "support/upgrade_receiver.h"

extern char** environ;

namespace orbitrack {
namespace {

// A terminal's screen as far as the programs use it: printable characters (a UTF-8 sequence takes
// one cell), carriage return, line feed, tab, and CSI sequences of which only "erase to the end of
// the line" (ESC [ K) does anything. A character written past the last column wraps onto the next
// row, as terminals do, and each such wrap is kept with the row it broke.
class Screen {
 public:
  explicit Screen(int columns) : columns_(columns) {}

  void feed(std::string_view bytes) {
    for (const char c : bytes) take(static_cast<unsigned char>(c));
  }
  // The rows without trailing blanks; rows never written stay empty.
  [[nodiscard]] std::vector<std::string> rows() const {
    std::vector<std::string> out;
    for (const std::string& row : rows_) out.push_back(row.substr(0, row.find_last_not_of(' ') + 1));
    return out;
  }
  // Each row that a character wrapped off, as it stood then.
  [[nodiscard]] const std::vector<std::string>& wrapped() const { return wrapped_; }

 private:
  int columns_;
  std::vector<std::string> rows_{std::string()};
  std::vector<std::string> wrapped_;
  std::size_t row_ = 0;
  int column_ = 0;
  bool pendingWrap_ = false;  // the last column is written: the next character goes below
  enum class State { text, escape, csi } state_ = State::text;

  std::string& current() {
    while (rows_.size() <= row_) rows_.emplace_back();
    std::string& row = rows_[row_];
    if (row.size() < static_cast<std::size_t>(columns_)) row.resize(static_cast<std::size_t>(columns_), ' ');
    return row;
  }
  void take(unsigned char c) {
    if (state_ == State::escape) {
      state_ = c == '[' ? State::csi : State::text;
      return;
    }
    if (state_ == State::csi) {
      if (c >= 0x40 && c <= 0x7E) {  // the final byte; parameters are not needed here
        state_ = State::text;
        if (c == 'K')
          current().replace(static_cast<std::size_t>(column_), std::string::npos,
                            static_cast<std::size_t>(columns_ - column_), ' ');
      }
      return;
    }
    switch (c) {
      case 0x1B: state_ = State::escape; return;
      case '\r':
        column_ = 0;
        pendingWrap_ = false;
        return;
      case '\n':
        ++row_;
        pendingWrap_ = false;
        return;
      case '\t': column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8); return;
      default: break;
    }
    if (c < 0x20 || (c & 0xC0) == 0x80) return;  // other controls; a UTF-8 sequence's tail
    if (pendingWrap_) {
      wrapped_.push_back(rows()[row_]);
      ++row_;
      column_ = 0;
      pendingWrap_ = false;
    }
    current()[static_cast<std::size_t>(column_)] = c < 0x80 ? static_cast<char>(c) : '?';
    if (column_ == columns_ - 1) {
      pendingWrap_ = true;
    } else {
      ++column_;
    }
  }
};

struct ProgramRun {
  int exitCode = -1;
  std::string output;  // what reached the terminal, as the terminal got it
};

// Runs a program with its standard input, output and error on a new pseudo-terminal `columns`
// wide, with the test's environment less the variables `unset` names and plus `set` (NAME=value),
// until it exits (at most a minute).
ProgramRun runOnTerminal(const std::vector<std::string>& args, int columns, const std::vector<std::string>& unset,
                         const std::vector<std::string>& set = {}) {
  ProgramRun run;
  winsize size{};
  size.ws_col = static_cast<unsigned short>(columns);
  size.ws_row = 50;
  int master = -1, terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return run;
  }
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    if (std::find(unset.begin(), unset.end(), name) == unset.end()) environment.push_back(text);
  }
  environment.insert(environment.end(), set.begin(), set.end());
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, terminal, fd);
  posix_spawn_file_actions_addclose(&actions, master);
  posix_spawn_file_actions_addclose(&actions, terminal);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(terminal);  // the program's copies are the only ones left: their end is the output's
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(spawned);
    ::close(master);
    return run;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (;;) {
    pollfd ready{master, POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) {
      ADD_FAILURE() << args[0] << " did not end within a minute; so far:\n" << run.output;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(&ready, 1, static_cast<int>(left)) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n > 0) {
      run.output.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // EIO: every copy of the program's side is closed
    }
  }
  ::close(master);
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  return run;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string joined(const std::vector<std::string>& rows) {
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

// The help of every program fits an 80-column terminal: no line wraps, none is cut.
TEST(Terminal, EveryProgramsHelpFitsEightyColumns) {
  std::vector<std::vector<std::string>> commands = {
      {ORBITRACK_FWUPDATE_PROGRAM, "--help"},
      {ORBITRACK_EMULATOR_PROGRAM, "--help"},
      {ORBITRACK_EMULATOR_PROGRAM, "make-firmware", "--help"},
  };
#ifdef ORBITRACK_UPGRADE_PROGRAM
  // No display, as on a plain terminal: the window's program still gives its help.
  commands.push_back({ORBITRACK_UPGRADE_PROGRAM, "--help"});
#endif
  for (const auto& command : commands) {
    const std::string name = command[0] + (command.size() > 2 ? " " + command[1] : "");
    SCOPED_TRACE(name);
    const ProgramRun run = runOnTerminal(command, 80, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"});
    Screen screen(80);
    screen.feed(run.output);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.output.starts_with("Usage: ")) << run.output;
    EXPECT_EQ(screen.wrapped(), std::vector<std::string>{}) << joined(screen.rows());
  }
}

// The emulated receiver of `config` served on a socket in a folder of its own, which also takes
// the test's firmware files.
struct ServedReceiver {
  testing::TempDir temp{"ot"};
  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> served;
  std::unique_ptr<emu::SocketServer> server;
  bool started = false;

  explicit ServedReceiver(const emu::ReceiverConfig& config) {
    emulator.addReceiver(config);
    served = emulator.createBackend();
    server = std::make_unique<emu::SocketServer>(*served);
    started = server->start(temp.file("rx.sock"));
  }
};

// `make demo` on terminals 80 and 40 columns wide: status, a whole upgrade with its progress bar,
// status again (at 40 the upgrade only), against the emulated receiver served on a socket. At 80 nothing wraps; at 40
// the bars still never do (the status lines name paths, which may). The bar ends as one row, with
// no rows or fragments of earlier redraws left behind, and before each wait the tool says what it
// waits for.
TEST(Terminal, DemoRedrawsLeaveNoStaleRowsAtEightyAndFortyColumns) {
  for (const int columns : {80, 40}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    emu::ReceiverConfig config = testing::upgradeReceiver();
    config.faults.latencyMs = 1;  // a transfer that lasts long enough for the rate to be shown
    ServedReceiver receiver(config);
    ASSERT_TRUE(receiver.started);
    const testing::TempDir& temp = receiver.temp;
    const emu::SocketServer& server = *receiver.server;
    ASSERT_TRUE(emu::writeFirmwareFile(temp.file("device.bin"), kTargetDevice, 1, 2, 4, 7, emu::makeBody(4000, 9)));
    ASSERT_TRUE(emu::writeFirmwareFile(temp.file("dongle.bin"), kTargetDongle, 1, 0, 1, 3, emu::makeBody(2000, 10)));

    Screen screen(columns);
    // The whole demo at 80; at 40 the upgrade, whose bar is what narrows.
    const std::vector<const char*> commands =
        columns >= 80 ? std::vector<const char*>{"status", "upgrade", "status"} : std::vector<const char*>{"upgrade"};
    for (const char* command : commands) {
      const ProgramRun run = runOnTerminal({ORBITRACK_FWUPDATE_PROGRAM, command, "--firmware-dir", temp.path()},
                                           columns, {"ORBITRACK_EMULATOR"}, {"ORBITRACK_EMULATOR=" + server.address()});
      EXPECT_EQ(run.exitCode, 0) << command << ":\n" << run.output;
      screen.feed(run.output);
    }
    const std::vector<std::string> rows = screen.rows();
    const std::string shown = joined(rows);
    for (const std::string& wrapped : screen.wrapped()) {
      EXPECT_TRUE(columns < 80 && !contains(wrapped, " KiB")) << "wrapped: " << wrapped << "\n" << shown;
    }
    // One bar row for both targets, redrawn in place: the receiver's, full, is what stays.
    std::vector<std::string> bars;
    for (const std::string& row : rows) {
      if (contains(row, "KiB") || contains(row, "left")) bars.push_back(row);
    }
    ASSERT_EQ(bars.size(), 1u) << shown;
    EXPECT_TRUE(contains(bars[0], "receiver") && contains(bars[0], "] 2.0/2.0 KiB")) << shown;
    // At 80 the rate gave way to the time left; at 40 both did.
    EXPECT_FALSE(contains(bars[0], "KiB/s")) << shown;
    EXPECT_EQ(contains(bars[0], " left"), columns >= 80) << shown;
    EXPECT_TRUE(contains(shown, "Upgrade complete.")) << shown;

    const auto waiting = std::count(rows.begin(), rows.end(), "Waiting for the receiver (up to 15 s)...");
    EXPECT_EQ(waiting, static_cast<std::ptrdiff_t>(commands.size())) << shown;
    const auto placeholderNote = std::count(
        rows.begin(), rows.end(), "This build has placeholder USB IDs, so only the emulated receiver can answer.");
    // At 40 columns the note wraps onto two rows.
    EXPECT_EQ(placeholderNote, settings::kPlaceholderIds && columns >= 80 ? 3 : 0) << shown;
  }
}

// A failure's message is long: on terminals of 80 and 40 columns it is broken at word ends, so the
// terminal never wraps a row of it (and so never splits a word), and no word is lost.
TEST(Terminal, AFailureMessageWrapsAtWordEnds) {
  for (const int columns : {80, 40}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    emu::ReceiverConfig config = testing::upgradeReceiver();
    config.faults.refuseCommits = {{kTargetDevice, 1}};
    ServedReceiver receiver(config);
    ASSERT_TRUE(receiver.started);
    const testing::TempDir& temp = receiver.temp;
    const emu::SocketServer& server = *receiver.server;
    ASSERT_TRUE(emu::writeFirmwareFile(temp.file("device.bin"), kTargetDevice, 1, 2, 4, 7, emu::makeBody(4000, 9)));

    const ProgramRun run = runOnTerminal({ORBITRACK_FWUPDATE_PROGRAM, "upgrade", "--firmware-dir", temp.path()},
                                         columns, {"ORBITRACK_EMULATOR"}, {"ORBITRACK_EMULATOR=" + server.address()});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    Screen screen(columns);
    screen.feed(run.output);
    const std::vector<std::string> rows = screen.rows();
    const auto first = std::find_if(rows.begin(), rows.end(),
                                    [](const std::string& row) { return row.rfind("Upgrade failed:", 0) == 0; });
    ASSERT_NE(first, rows.end()) << joined(rows);
    std::string message;
    for (auto row = first; row != rows.end(); ++row) {
      if (row->empty()) continue;
      const bool wrappedByTheTerminal =
          std::find(screen.wrapped().begin(), screen.wrapped().end(), *row) != screen.wrapped().end();
      EXPECT_FALSE(wrappedByTheTerminal) << *row;
      message += (message.empty() ? "" : " ") + *row;
    }
    EXPECT_TRUE(contains(message, "refused a firmware block it had received")) << message;
    EXPECT_TRUE(contains(message, "then start the upgrade again.")) << message;
  }
}

}  // namespace
}  // namespace orbitrack
