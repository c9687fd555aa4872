// The support log of a whole upgrade through the window's screen logic against the emulated
// receiver: what it says, in which order, and what it must never carry.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "build_settings.h"
#include "e2e_rig.h"
#include "support/log_capture.h"
#include "window_rig.h"

namespace orbitrack {
namespace {

using testing::wordsOf;

// The line in lower case without the separators a hex dump puts between bytes ("0x", blanks,
// colons, commas, dashes), so that each spelling of the same bytes reads alike.
std::string compactHex(const std::string& line) {
  std::string lower;
  for (const char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string compact;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    if (lower.compare(i, 2, "0x") == 0) {
      ++i;
    } else if (lower[i] != ' ' && lower[i] != ':' && lower[i] != ',' && lower[i] != '-') {
      compact += lower[i];
    }
  }
  return compact;
}

// Each word of the report key as eight hex digits, most and least significant byte first.
std::vector<std::string> keySpellings() {
  std::vector<std::string> spellings;
  for (const std::uint32_t word : settings::kReportKey) {
    const std::uint32_t swapped = (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
    for (const std::uint32_t value : {word, swapped}) {
      char text[9];
      std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
      spellings.emplace_back(text);
    }
  }
  return spellings;
}

// The longest run of hex digits in a compacted line: a report's 64 bytes would make 128.
std::size_t longestHexRun(const std::string& compact) {
  std::size_t longest = 0;
  std::size_t run = 0;
  for (const char c : compact) {
    run = std::isxdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return longest;
}

TEST(SupportLogEndToEnd, AWindowUpgradeIsLoggedInOrderWithoutTheKeyOrAReport) {
  testing::E2eRig rig;
  rig.emulator.addReceiver(testing::upgradeReceiver());
  rig.firmware("device.bin", kTargetDevice, 1, 2, 4, 7, 3000, 11);  // three blocks, the last of 30 packets
  rig.firmware("dongle.bin", kTargetDongle, 1, 0, 1, 3, 1500, 22);  // two blocks
  testing::CapturedLog captured;
  {
    testing::Window window(rig);
    ASSERT_TRUE(window.upgrade(25000));
    ASSERT_EQ(window.status(), screentext::kFinished) << window.screen().statusDetail();
  }  // the manager is stopped: nothing more is logged
  const std::vector<std::string> lines = captured.lines();
  // The whole log beside any failure below.
  struct PrintOnFailure {
    const std::vector<std::string>& lines;
    ~PrintOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (const auto& line : lines) std::printf("%s\n", line.c_str());
    }
  } printOnFailure{lines};

  std::vector<std::string> words;
  for (const auto& line : lines) {
    words.push_back(wordsOf(line));
    EXPECT_FALSE(words.back().empty()) << "not a line of the log: " << line;
  }
  // In the order they must first appear, each one caused by the one before it: the versions read,
  // the screen's offer and the user's Upgrade Now, both transfers with their blocks, the finish
  // commands and the return. The wait begins on the finishing thread, beside the writer.
  const std::vector<const char*> inOrder = {
      "dongle version query",
      "answer: dongle version 1.0.0.1",
      "trackball preamble",
      "trackball version query",
      "answer: trackball version 1.2.3.1",
      "offering the upgrade: trackball 1.2.3.1 -> 1.2.4.7, receiver 1.0.0.1 -> 1.0.1.3",
      "upgrade now pressed: trackball 1.2.3.1 -> 1.2.4.7, receiver 1.0.0.1 -> 1.0.1.3",
      "upgrading the trackball to 1.2.4.7",
      "trackball upgrade start",
      "answer: trackball upgrade start accepted",
      "sending trackball block 0 of 3: 32 packets",
      "trackball block check",
      "answer: trackball block status for block 0, 32 of 32 packets, sum matches",
      "trackball block commit 0",
      "sending trackball block 2 of 3: 30 packets",
      "trackball block commit 2",
      "trackball image end",
      "answer: trackball image sum matches",
      "trackball image verdict",
      "answer: trackball upgrade done",
      "receiver upgrade start",
      "sending receiver block 1 of 2: 15 packets",
      "receiver block commit 1",
      "answer: receiver upgrade done",
      "transfers done: sending the trackball finish command, the dongle's 1000 ms later",
      "trackball finish",
      "sending the dongle finish command: the receiver restarts",
      "dongle finish",
      "the receiver is back with 1.0.1.3",
      "upgrade finished: every upgraded target reports its file's version",
  };
  const std::vector<const char*> theWait = {
      "sending the dongle finish command: the receiver restarts",
      "waiting up to 30000 ms for the targets to come back with their new versions",
  };
  for (const auto& chain : {inOrder, theWait}) {
    auto from = words.begin();
    for (const char* expected : chain) {
      const auto found = std::find(from, words.end(), expected);
      ASSERT_NE(found, words.end()) << "missing, or not after the line before it: " << expected;
      from = found + 1;
    }
  }

  const auto spellings = keySpellings();
  for (const auto& line : lines) {
    const std::string compact = compactHex(line);
    for (const auto& spelling : spellings) EXPECT_EQ(compact.find(spelling), std::string::npos) << line;
    EXPECT_LT(longestHexRun(compact), 128u) << line;
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) << line;
  }
}

}  // namespace
}  // namespace orbitrack
