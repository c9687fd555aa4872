#include "app/window_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/os.h"
#include "core/support_log.h"
#include "support/hostile_names.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace orbitrack {
namespace {

using testing::fileLines;
using testing::wordsOf;

// Starts the log four times with one line each: the last three runs remain, newest first.
void startFourRunsAndExpectTheLastThree(const std::function<std::string()>& start, const std::string& expectedPath) {
  for (int run = 1; run <= 4; ++run) {
    ASSERT_EQ(start(), expectedPath);
    supportlog::log("run %d", run);
    supportlog::stop();
  }
  const std::pair<const char*, const char*> runs[] = {{"", "run 4"}, {".1", "run 3"}, {".2", "run 2"}};
  for (const auto& [suffix, words] : runs) {
    SCOPED_TRACE(suffix);
    const auto lines = fileLines(expectedPath + suffix);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(wordsOf(lines.back()), words);
  }
  EXPECT_FALSE(std::filesystem::exists(os::pathFromUtf8(expectedPath + ".3")));
}

#ifdef _WIN32
// The environment of LOCALAPPDATA (null: unset).
std::function<const char*(const char*)> envOf(const char* localAppData) {
  return [localAppData](const char* name) -> const char* {
    return std::string(name) == "LOCALAPPDATA" ? localAppData : nullptr;
  };
}

TEST(WindowLog, PathFromLocalAppData) {
  const std::pair<const char*, std::string> cases[] = {
      {"C:\\Users\\Ann\\AppData\\Local", "C:\\Users\\Ann\\AppData\\Local\\Orbitrack\\orbitrack-upgrade.log"},
      {"relative\\Local", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& [localAppData, path] : cases) {
    EXPECT_EQ(windowLogPath(envOf(localAppData)), path) << (localAppData ? localAppData : "(unset)");
  }
}

// Each start begins a new file and moves the earlier ones along, in a folder made under
// LOCALAPPDATA, whose name may hold any letters.
TEST(WindowLog, KeepsTheLastThreeRunsUnderLocalAppData) {
  testing::TempDir temp{"orbitrack-window-log"};
  const std::string localAppData = temp.path() + "Lokal J\u00f6rg";  // not there yet
  startFourRunsAndExpectTheLastThree([&] { return startWindowLog(envOf(localAppData.c_str())); },
                                     localAppData + "\\Orbitrack\\orbitrack-upgrade.log");
}
#else
// The environment of XDG_STATE_HOME and HOME (null: unset).
std::function<const char*(const char*)> envOf(const char* stateHome, const char* home) {
  return [stateHome, home](const char* name) -> const char* {
    if (std::string(name) == "XDG_STATE_HOME") return stateHome;
    if (std::string(name) == "HOME") return home;
    return nullptr;
  };
}

TEST(WindowLog, PathFromTheEnvironment) {
  struct Case {
    const char* stateHome;
    const char* home;
    std::string path;
  };
  const Case cases[] = {
      {"/state", "/home/u", "/state/orbitrack/orbitrack-upgrade.log"},
      {nullptr, "/home/u", "/home/u/.local/state/orbitrack/orbitrack-upgrade.log"},
      {"", "/home/u", "/home/u/.local/state/orbitrack/orbitrack-upgrade.log"},
      {"relative/state", "/home/u", "/home/u/.local/state/orbitrack/orbitrack-upgrade.log"},
      {nullptr, "relative", ""},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowLogPath(envOf(c.stateHome, c.home)), c.path)
        << (c.stateHome ? c.stateHome : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
}

using testing::permissionsOf;

class WindowLogFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing of the permissions may come from the creation mask.
    oldMask_ = ::umask(0);
  }
  void TearDown() override {
    ::umask(oldMask_);
    supportlog::stop();
  }
  testing::TempDir temp_{"orbitrack-window-log"};
  const std::filesystem::path& folder_ = temp_.folder();
  mode_t oldMask_ = 0;
};

// Each start begins a new file and moves the earlier ones along: the last three runs remain, in
// private folders, each file readable by this user only.
TEST_F(WindowLogFolder, KeepsTheLastThreeRunsPrivate) {
  const std::string stateHome = (folder_ / "state" / "home").string();  // neither folder exists yet
  const std::string expectedPath = stateHome + "/orbitrack/orbitrack-upgrade.log";
  startFourRunsAndExpectTheLastThree([&] { return startWindowLog(envOf(stateHome.c_str(), "/nonexistent")); },
                                     expectedPath);
  for (const char* suffix : {"", ".1", ".2"}) EXPECT_EQ(permissionsOf(expectedPath + suffix), 0600u) << suffix;
  for (const std::string& made : {stateHome, stateHome + "/orbitrack", (folder_ / "state").string()}) {
    EXPECT_EQ(permissionsOf(made), 0700u) << made;
  }
}

TEST_F(WindowLogFolder, AnOpenFolderOfOursIsMadePrivate) {
  const auto ours = folder_ / "orbitrack";
  ASSERT_TRUE(std::filesystem::create_directory(ours));
  ASSERT_EQ(::chmod(ours.c_str(), 0755), 0);
  ASSERT_FALSE(startWindowLog(envOf(folder_.c_str(), nullptr)).empty());
  EXPECT_EQ(permissionsOf(ours.string()), 0700u);
}

// The log names itself with the folder the environment gave, its control characters written out.
TEST_F(WindowLogFolder, NamesItselfWithTheFoldersControlCharactersWrittenOut) {
  for (const testing::HostileName& name : testing::hostileNames()) {
    SCOPED_TRACE(name.what);
    const std::string stateHome = (folder_ / name.raw).string();
    ASSERT_EQ(startWindowLog(envOf(stateHome.c_str(), nullptr)), stateHome + "/orbitrack/orbitrack-upgrade.log");
    supportlog::stop();
    const auto lines = fileLines(stateHome + "/orbitrack/orbitrack-upgrade.log");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(wordsOf(lines[1]), "this log: " + (folder_ / name.shown).string() + "/orbitrack/orbitrack-upgrade.log");
  }
}

TEST_F(WindowLogFolder, WithoutAFolderTheWindowRunsWithoutALog) {
  const auto file = folder_ / "a-file";
  { std::ofstream(file) << "not a folder"; }
  EXPECT_EQ(startWindowLog(envOf(file.c_str(), nullptr)), "");
  EXPECT_EQ(startWindowLog(envOf(nullptr, nullptr)), "");
  EXPECT_FALSE(supportlog::enabled());
}

#endif

}  // namespace
}  // namespace orbitrack
