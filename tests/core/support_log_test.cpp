#include "core/support_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <barrier>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orbitrack {
namespace {

using testing::CapturedLog;
using testing::MemoryStream;
using testing::wordsOf;

// Lines dropped while the writer could not keep up, as the log says in its place.
std::uint64_t droppedIn(const std::vector<std::string>& lines) {
  static const std::string kNotice = " lines dropped: the log could not keep up";
  std::uint64_t dropped = 0;
  for (const auto& line : lines) {
    const std::string words = wordsOf(line);
    const std::size_t at = words.find(kNotice);
    if (at == std::string::npos || at == 0 || at + kNotice.size() != words.size()) continue;
    if (words.find_first_not_of("0123456789") != at) continue;
    dropped += std::stoull(words.substr(0, at));
  }
  return dropped;
}

// Lines "<label> <thread> <index> <padding>" as the threaded tests write them: (thread, index)
// of each whole one, in the order they appear. Any other line but a drop notice fails the test.
std::vector<std::pair<int, int>> numberedLines(const std::vector<std::string>& lines, const std::string& label) {
  std::vector<std::pair<int, int>> found;
  for (const auto& line : lines) {
    const std::string words = wordsOf(line);
    // "<label> <thread> <index> " then dots to the end.
    std::istringstream in(words);
    std::string word;
    int thread = -1, index = -1;
    std::string padding;
    const bool numbered = (in >> word >> thread >> index >> padding) && word == label && !padding.empty() &&
                          padding.find_first_not_of('.') == std::string::npos && in.rdbuf()->in_avail() == 0;
    if (numbered) {
      found.emplace_back(thread, index);
    } else {
      EXPECT_NE(words.find("lines dropped"), std::string::npos) << "not a whole line: " << line;
    }
  }
  return found;
}

const std::string kPadding(60, '.');

TEST(SupportLog, WithoutASinkNothingIsKeptForLater) {
  std::vector<std::string> firstLines;
  {
    CapturedLog first;
    EXPECT_TRUE(supportlog::enabled());
    supportlog::log("before %d", 1);
    firstLines = first.lines();
  }
  EXPECT_FALSE(supportlog::enabled());
  for (int i = 0; i < 100; ++i) supportlog::log("while there is no sink %d", i);
  CapturedLog second;
  supportlog::log("after %s", "it");
  const auto secondLines = second.lines();

  ASSERT_EQ(firstLines.size(), 1u);
  EXPECT_EQ(wordsOf(firstLines[0]), "before 1");
  ASSERT_EQ(secondLines.size(), 1u);
  EXPECT_EQ(wordsOf(secondLines[0]), "after it");
}

TEST(SupportLog, EachCallIsOneLineOfBoundedLength) {
  CapturedLog captured;
  supportlog::log("two\nlines\rin one ");
  supportlog::log("%s", std::string(3 * supportlog::kMaxLineLength, 'x').c_str());
  const auto lines = captured.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(wordsOf(lines[0]), "two lines in one");
  EXPECT_NE(wordsOf(lines[1]).find("xxx"), std::string::npos);
  EXPECT_LT(lines[1].size(), supportlog::kMaxLineLength);  // the line break makes it kMaxLineLength
}

TEST(SupportLog, OrdinalSuffixes) {
  const std::pair<std::int64_t, const char*> cases[] = {{1, "st"},  {2, "nd"},   {3, "rd"},   {4, "th"},
                                                        {11, "th"}, {12, "th"},  {13, "th"},  {21, "st"},
                                                        {22, "nd"}, {101, "st"}, {112, "th"}, {1003, "rd"}};
  for (const auto& [n, suffix] : cases) EXPECT_STREQ(supportlog::ordinalSuffix(n), suffix) << n;
}

// Several threads log at once, and the sink is replaced between two rounds: every line arrives
// whole, in its thread's order, in the sink of its round, or is counted as dropped.
TEST(SupportLog, LinesFromSeveralThreadsStayWholeAcrossASinkChange) {
  constexpr int kThreads = 6;
  constexpr int kPerRound = 1500;
  MemoryStream first;
  MemoryStream second;
  supportlog::toStream(first.get());
  std::barrier roundOver(kThreads + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerRound; ++i) supportlog::log("first %d %d %s", t, i, kPadding.c_str());
      roundOver.arrive_and_wait();  // the sink changes
      roundOver.arrive_and_wait();
      for (int i = 0; i < kPerRound; ++i) supportlog::log("second %d %d %s", t, i, kPadding.c_str());
    });
  }
  roundOver.arrive_and_wait();
  supportlog::toStream(second.get());
  roundOver.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  supportlog::stop();

  for (auto [stream, label] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
    SCOPED_TRACE(label);
    const auto lines = stream->lines();
    const auto numbered = numberedLines(lines, label);
    EXPECT_EQ(numbered.size() + droppedIn(lines), std::size_t{kThreads} * kPerRound);
    std::vector<int> last(kThreads, -1);
    for (const auto& [thread, index] : numbered) {
      ASSERT_GE(thread, 0);
      ASSERT_LT(thread, kThreads);
      EXPECT_GT(index, last[thread]) << "thread " << thread;
      last[thread] = index;
    }
  }
}

// A sink that takes nothing (a pipe nobody reads) never holds up the thread that logs: lines are
// dropped and counted instead, and the count reaches the sink once it takes lines again.
TEST(SupportLog, AStuckSinkCostsDroppedLinesNotAWait) {
  constexpr int kLines = 20000;  // about 2 MB, far beyond the pipe's and the log's buffers
  int fds[2];
#ifdef _WIN32
  ASSERT_EQ(::_pipe(fds, 4096, _O_BINARY), 0);
#else
  ASSERT_EQ(::pipe(fds), 0);
#endif
  std::FILE* writeEnd = ::fdopen(fds[1], "w");
  ASSERT_NE(writeEnd, nullptr);
  supportlog::toStream(writeEnd);
  // If a line waited for the sink, this would never end: nobody reads the pipe yet.
  for (int i = 0; i < kLines; ++i) supportlog::log("stuck 0 %d %s", i, kPadding.c_str());

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
      received.append(buffer, static_cast<std::size_t>(n));
  });
  supportlog::stop();
  std::fclose(writeEnd);
  reader.join();
  ::close(fds[0]);

  const auto lines = testing::splitLines(received);
  const auto numbered = numberedLines(lines, "stuck");
  const std::uint64_t dropped = droppedIn(lines);
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(numbered.size() + dropped, std::size_t{kLines});
  for (std::size_t k = 1; k < numbered.size(); ++k) EXPECT_GT(numbered[k].second, numbered[k - 1].second);
}

class SupportLogFile : public ::testing::Test {
 protected:
  void TearDown() override { supportlog::stop(); }
  testing::TempDir temp_{"orbitrack-log"};
  const std::filesystem::path& folder_ = temp_.folder();
};

// An older file with wider permissions is narrowed to 0600 and appended to; past its limit the
// file takes whole lines only, then one line that says it is full.
TEST_F(SupportLogFile, PrivateAppendedAndCappedByWholeLines) {
  const auto path = folder_ / "capped.log";
  { std::ofstream(path) << "from before\n"; }
#ifndef _WIN32  // Windows files have no mode bits to narrow
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
#endif
  ASSERT_TRUE(supportlog::toFile(path.string(), 2000));
#ifndef _WIN32
  EXPECT_EQ(testing::permissionsOf(path.string()), 0600u);
#endif
  for (int i = 0; i < 200; ++i) supportlog::log("capped 0 %d %s", i, kPadding.c_str());
  supportlog::stop();

  const auto lines = testing::fileLines(path.string());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), "from before");
  EXPECT_NE(wordsOf(lines.back()).find("log file full at 2000 bytes"), std::string::npos) << lines.back();
  const std::vector<std::string> kept(lines.begin() + 1, lines.end() - 1);
  const auto numbered = numberedLines(kept, "capped");
  ASSERT_EQ(numbered.size(), kept.size());
  for (std::size_t k = 0; k < numbered.size(); ++k) EXPECT_EQ(numbered[k].second, static_cast<int>(k));
  EXPECT_LE(std::filesystem::file_size(path) - lines.back().size() - 1, 2000u);
}

TEST_F(SupportLogFile, AFileThatCannotBeOpenedLeavesNoSink) {
  CapturedLog captured;
  EXPECT_FALSE(supportlog::toFile((folder_ / "no-such-folder" / "x.log").string()));
  EXPECT_FALSE(supportlog::enabled());
}

}  // namespace
}  // namespace orbitrack
