#include "firmware/firmware_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firmware/firmware_file_writer.h"

namespace orbitrack {
namespace {

using test::FirmwareFileContents;
using test::TempDir;

// --- programFolderOf / getProgramFolder -------------------------------------------------------

struct FolderCase {
  std::string path;
  std::string folder;
};

class ProgramFolderOfTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ProgramFolderOfTest, CutsAfterTheLastSlash) { EXPECT_EQ(programFolderOf(GetParam().path), GetParam().folder); }

INSTANTIATE_TEST_SUITE_P(Paths, ProgramFolderOfTest,
                         ::testing::Values(FolderCase{"/opt/orbitrack/bin/fwupgrade", "/opt/orbitrack/bin/"},
                                           FolderCase{"relative/dir/fwupgrade", "relative/dir/"},
                                           FolderCase{"/fwupgrade", "/"}, FolderCase{"dir/", "dir/"},
                                           FolderCase{"fwupgrade", "./"}, FolderCase{"", "./"},
#ifdef _WIN32
                                           FolderCase{"C:\\tools\\fwupgrade.exe", "C:\\tools\\"},
                                           FolderCase{"C:\\tools/sub\\fwupgrade.exe", "C:\\tools/sub\\"},
                                           FolderCase{"C:/tools\\sub/fwupgrade.exe", "C:/tools\\sub/"}));
#else
                                           // A backslash is an ordinary name character on this platform.
                                           FolderCase{"C:\\tools\\fwupgrade.exe", "./"}));
#endif

TEST(ProgramFolder, IsTheFolderOfTheRunningExecutable) {
  const std::string folder = getProgramFolder();
  ASSERT_FALSE(folder.empty());
#ifdef _WIN32
  EXPECT_EQ(folder.back(), '\\');
  EXPECT_TRUE(os::isAbsolutePath(folder)) << folder;
  EXPECT_TRUE(std::filesystem::exists(os::pathFromUtf8(folder + "firmware_files_test.exe"))) << folder;
#else
  EXPECT_EQ(folder.back(), '/');
  EXPECT_EQ(folder.front(), '/');
  const auto self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(folder, self.parent_path().string() + "/");
  EXPECT_TRUE(std::filesystem::exists(folder + self.filename().string()));
#endif
}

// --- listBinFiles -----------------------------------------------------------------------------

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Every entry named *.bin, file or not: the scan then says why one that is no file is not used.
TEST(ListBinFiles, ListsBinEntriesOfAnyCase) {
  TempDir dir;
  std::vector<std::string> names{
      "A.BIN", "plain.bin", ".bin", "x.bin.txt", "x.bi", "bin", "notes.txt", "binbin", "J\u00f6rg \u00e9t\u00e9.bin"};
  std::vector<std::string> expected{dir.file("A.BIN"), dir.file("plain.bin"), dir.file(".bin"),
                                    dir.file("J\u00f6rg \u00e9t\u00e9.bin")};
#ifndef _WIN32  // a second spelling is a second file where names are case-sensitive
  names.push_back("a.Bin");
  expected.push_back(dir.file("a.Bin"));
#endif
  for (const std::string& name : names) test::writeRawFile(dir.file(name), {1, 2, 3});
  std::filesystem::create_directory(os::pathFromUtf8(dir.file("old.bin")));
  std::filesystem::create_directory(os::pathFromUtf8(dir.file("old")));
  expected.push_back(dir.file("old.bin"));
#ifndef _WIN32  // links and FIFOs, which Windows makes only with privileges or not at all
  std::filesystem::create_directory_symlink(dir.file("old.bin"), dir.file("dirlink.bin"));
  std::filesystem::create_symlink(dir.file("plain.bin"), dir.file("filelink.bin"));
  std::filesystem::create_symlink(dir.file("missing"), dir.file("broken.bin"));
  ASSERT_EQ(::mkfifo(dir.file("pipe.bin").c_str(), 0600), 0);
  for (const char* name : {"dirlink.bin", "filelink.bin", "broken.bin", "pipe.bin"}) expected.push_back(dir.file(name));
#endif

  std::vector<std::string> paths{"kept"};
  EXPECT_EQ(listBinFiles(dir.path(), paths), 0);

  ASSERT_FALSE(paths.empty());
  EXPECT_EQ(paths.front(), "kept") << "entries are appended, not replacing the list";
  paths.erase(paths.begin());
  EXPECT_EQ(sorted(paths), sorted(expected));
}

TEST(ListBinFiles, KeepsTheListingOrder) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) test::writeRawFile(dir.file("f" + std::to_string(i) + ".bin"), {0});

  std::vector<std::string> paths;
  EXPECT_EQ(listBinFiles(dir.path(), paths), 0);

  std::vector<std::string> listing;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    listing.push_back(dir.file(entry.path().filename().string()));
  }
  EXPECT_EQ(paths, listing);
}

TEST(ListBinFiles, MissingFolderAddsNothingAndSaysSo) {
  TempDir dir;
  std::vector<std::string> paths;
  EXPECT_TRUE(os::isNotFoundError(listBinFiles(dir.file("no-such-folder/"), paths)));
  EXPECT_TRUE(paths.empty());
}

TEST(ListBinFiles, JoinsAFolderWithoutTrailingSlash) {
  TempDir dir;
  test::writeRawFile(dir.file("one.bin"), {0});
  std::vector<std::string> paths;
  std::string folder = dir.path();
  folder.pop_back();
  EXPECT_EQ(listBinFiles(folder, paths), 0);
  EXPECT_EQ(paths, std::vector<std::string>{dir.file("one.bin")});
}

// --- firmwareVersionText ----------------------------------------------------------------------

TEST(FirmwareVersionText, JoinsOffsetsOneTwoThreeAndEight) {
  std::uint8_t header[32] = {};
  header[1] = 1;
  header[2] = 0;
  header[3] = 5;
  header[4] = 99;  // offsets 4 to 7 are not part of the version
  header[8] = 12;
  EXPECT_EQ(firmwareVersionText(header), "1.0.5.12");
  header[1] = 255;
  header[2] = 26;
  header[3] = 13;
  header[8] = 0;
  EXPECT_EQ(firmwareVersionText(header), "255.26.13.0");
}

// --- scanFirmwareFiles ------------------------------------------------------------------------

struct NamedFile {
  std::string name;
  FirmwareFileContents contents;
};

FirmwareFileContents fw(std::uint8_t target, std::array<std::uint8_t, 4> version = {1, 0, 5, 12}) {
  FirmwareFileContents contents;
  contents.target = target;
  contents.version = version;
  contents.body = test::patternBody(40);
  return contents;
}

FirmwareFileContents withModel(FirmwareFileContents contents, std::array<std::uint8_t, 3> model) {
  contents.modelCode = model;
  return contents;
}

FirmwareFileContents truncated(FirmwareFileContents contents, std::size_t size) {
  contents.truncateTo = size;
  return contents;
}

FirmwareFileContents headerOnly(FirmwareFileContents contents) {
  contents.body.clear();
  contents.declaredLength = 4096;  // not checked by the scan
  return contents;
}

struct ScanCase {
  std::string name;
  std::vector<NamedFile> files;
  std::string deviceFile, deviceVersion, dongleFile, dongleVersion;  // file names, "" for none
};

class ScanFirmwareFilesTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScanFirmwareFilesTest, ChoosesFilesByModelAndTarget) {
  const ScanCase& c = GetParam();
  TempDir dir;
  for (const NamedFile& f : c.files) test::writeFirmwareFile(dir.file(f.name), f.contents);

  const FirmwareScanResult r = scanFirmwareFiles(dir.path());

  EXPECT_EQ(r.deviceFwImagePath, c.deviceFile.empty() ? "" : dir.file(c.deviceFile));
  EXPECT_EQ(r.newDeviceFwVersion, c.deviceVersion);
  EXPECT_EQ(r.dongleFwImagePath, c.dongleFile.empty() ? "" : dir.file(c.dongleFile));
  EXPECT_EQ(r.newDongleFwVersion, c.dongleVersion);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ScanFirmwareFilesTest,
    ::testing::Values(
        ScanCase{"EmptyFolder", {}, "", "", "", ""},
        ScanCase{"DeviceImage", {{"dev.bin", fw(1)}}, "dev.bin", "1.0.5.12", "", ""},
        ScanCase{"DongleImage", {{"dgl.bin", fw(2, {2, 3, 4, 5})}}, "", "", "dgl.bin", "2.3.4.5"},
        ScanCase{"BothImages",
                 {{"dev.bin", fw(1, {1, 1, 1, 1})}, {"dgl.bin", fw(2, {9, 8, 7, 6})}},
                 "dev.bin",
                 "1.1.1.1",
                 "dgl.bin",
                 "9.8.7.6"},
        ScanCase{"UpperCaseExtension", {{"DEV.BIN", fw(1)}}, "DEV.BIN", "1.0.5.12", "", ""},
        ScanCase{"NameIsOnlyTheExtension", {{".bin", fw(2)}}, "", "", ".bin", "1.0.5.12"},
        ScanCase{"OtherExtensionIgnored", {{"dev.bin.txt", fw(1)}, {"dev.bi", fw(1)}}, "", "", "", ""},
        ScanCase{"File31BytesIgnored", {{"dev.bin", truncated(fw(1), 31)}}, "", "", "", ""},
        ScanCase{"HeaderOnlyChosen", {{"dev.bin", headerOnly(fw(1))}}, "dev.bin", "1.0.5.12", "", ""},
        ScanCase{"File32BytesChosen", {{"dgl.bin", truncated(fw(2), 32)}}, "", "", "dgl.bin", "1.0.5.12"},
        ScanCase{"WrongModelCode", {{"dev.bin", withModel(fw(1), {0x78, 0x42, 0x14})}}, "", "", "", ""},
        ScanCase{"ModelCodeBytesReversed", {{"dev.bin", withModel(fw(1), {0x13, 0x42, 0x78})}}, "", "", "", ""},
        ScanCase{"TargetThreeIgnored", {{"dev.bin", fw(3)}}, "", "", "", ""},
        ScanCase{"TargetZeroIgnored", {{"dev.bin", fw(0)}}, "", "", "", ""},
        ScanCase{"BinaryHeaderBytes", {{"dev.bin", fw(1, {0x0D, 0x0A, 0x1A, 0x1A})}}, "dev.bin", "13.10.26.26", "", ""},
        ScanCase{
            "LargestVersionBytes", {{"dgl.bin", fw(2, {255, 255, 255, 255})}}, "", "", "dgl.bin", "255.255.255.255"},
        ScanCase{"BadFileBesideGoodOne",
                 {{"dev.bin", fw(1)}, {"dgl.bin", withModel(fw(2), {0, 0, 0})}, {"x.bin", truncated(fw(2), 10)}},
                 "dev.bin",
                 "1.0.5.12",
                 "",
                 ""}),
    [](const auto& info) { return info.param.name; });

TEST(ScanFirmwareFiles, LastMatchingFileOfATargetInNameOrderWins) {
  TempDir dir;
  // Written out of name order; the listing's own order is the file system's.
  test::writeFirmwareFile(dir.file("third.bin"), fw(1, {0, 9, 0, 0}));  // older: no ranking by version
  test::writeFirmwareFile(dir.file("first.bin"), fw(1, {1, 0, 0, 1}));
  test::writeFirmwareFile(dir.file("second.bin"), fw(1, {1, 0, 0, 2}));

  const FirmwareScanResult r = scanFirmwareFiles(dir.path());

  EXPECT_EQ(r.deviceFwImagePath, dir.file("third.bin"));
  EXPECT_EQ(r.newDeviceFwVersion, "0.9.0.0");
  EXPECT_TRUE(r.dongleFwImagePath.empty());
  EXPECT_TRUE(r.newDongleFwVersion.empty());
}

TEST(FirmwareNameOrder, LettersWithoutCaseThenBytes) {
  const std::vector<std::string> names{"B1.bin", "a2.bin",  "dev.bin", "Dev.bin",
                                       "_x.bin", "a10.bin", "DEV.BIN", "a.bin"};
  std::vector<std::string> order = names;
  std::sort(order.begin(), order.end(), firmwareNameBefore);
  EXPECT_EQ(order, (std::vector<std::string>{"_x.bin", "a.bin", "a10.bin", "a2.bin", "B1.bin", "DEV.BIN", "Dev.bin",
                                             "dev.bin"}));
  for (const std::string& name : names) EXPECT_FALSE(firmwareNameBefore(name, name)) << name;
}

// Every .bin file of the folder is accounted for: its target's file, or listed with the reason it
// is not used and whether it stops an upgrade. Each case lies beside a good receiver file.
struct BrokenFileCase {
  std::string name;
  std::vector<NamedFile> files;   // beside receiver.bin
  std::vector<std::uint8_t> raw;  // written as "trackball.bin" when not empty or when `files` is
  bool rawFile;
  std::string reason;  // of the first file in name order that is not the receiver's
  bool stopsUpgrade;
  std::string deviceFile;  // the trackball's file shown, "" for none
  bool deviceUsable;
};

std::vector<std::uint8_t> junk40() {
  const std::string text = "This is not a firmware file, really!!!!\n";
  return {text.begin(), text.end()};
}

FirmwareFileContents shortBody() {
  FirmwareFileContents contents = fw(1, {1, 2, 4, 7});
  contents.body = test::patternBody(4968);
  contents.declaredLength = 12000;
  return contents;
}

class ScanAccountsForEveryFileTest : public ::testing::TestWithParam<BrokenFileCase> {};

TEST_P(ScanAccountsForEveryFileTest, ListsTheFileWithItsReason) {
  const BrokenFileCase& c = GetParam();
  TempDir dir;
  test::writeFirmwareFile(dir.file("receiver.bin"), fw(2, {1, 0, 0, 1}));
  if (c.rawFile) test::writeRawFile(dir.file("trackball.bin"), c.raw);
  for (const NamedFile& f : c.files) test::writeFirmwareFile(dir.file(f.name), f.contents);

  const FirmwareScanResult r = scanFirmwareFiles(dir.path());

  EXPECT_EQ(r.dongleFwImagePath, dir.file("receiver.bin"));
  EXPECT_EQ(r.deviceFwImagePath, c.deviceFile.empty() ? "" : dir.file(c.deviceFile));
  // A file that cannot be installed is still shown for its target, with the reason as its problem.
  EXPECT_EQ(r.deviceFwProblem, c.deviceUsable ? "" : c.reason);
  ASSERT_EQ(r.files.size(), (c.rawFile ? 2U : 1U) + c.files.size());
  // Name order, every file once, the receiver's used.
  for (std::size_t i = 1; i < r.files.size(); ++i) {
    EXPECT_TRUE(firmwareNameBefore(r.files[i - 1].name, r.files[i].name)) << r.files[i].name;
  }
  const FirmwareFileEntry* notUsed = nullptr;
  for (const FirmwareFileEntry& f : r.files) {
    EXPECT_EQ(f.path, dir.file(f.name));
    EXPECT_EQ(f.used, f.reason.empty()) << f.name << ": " << f.reason;
    EXPECT_EQ(f.used, (f.path == r.deviceFwImagePath && c.deviceUsable) || f.path == r.dongleFwImagePath) << f.name;
    if (f.name == "receiver.bin") {
      EXPECT_TRUE(f.used);
      EXPECT_EQ(f.version, "1.0.0.1");
      EXPECT_EQ(f.target, 2);
      EXPECT_FALSE(f.stopsUpgrade);
    } else if (!f.used && notUsed == nullptr) {
      notUsed = &f;
    }
  }
  ASSERT_NE(notUsed, nullptr);
  EXPECT_EQ(notUsed->reason, c.reason) << notUsed->name;
  EXPECT_EQ(notUsed->stopsUpgrade, c.stopsUpgrade) << notUsed->name;
}

INSTANTIATE_TEST_SUITE_P(
    BesideAGoodReceiverFile, ScanAccountsForEveryFileTest,
    ::testing::Values(BrokenFileCase{"ZeroBytes", {}, {}, true, "0 bytes", true, "", true},
                      BrokenFileCase{"TenBytes",
                                     {},
                                     std::vector<std::uint8_t>(10, 0x5A),
                                     true,
                                     "shorter than the 32-byte header",
                                     true,
                                     "",
                                     true},
                      BrokenFileCase{"JunkOf40Bytes",
                                     {},
                                     junk40(),
                                     true,
                                     "header declares 1634038304 bytes, more than an upgrade can carry",
                                     true,
                                     "",
                                     true},
                      BrokenFileCase{"OtherModel",
                                     {{"trackball.bin", withModel(fw(1), {0x12, 0x34, 0x56})}},
                                     {},
                                     false,
                                     "model code 123456 is not this model's",
                                     false,
                                     "",
                                     true},
                      BrokenFileCase{
                          "UnknownTarget", {{"trackball.bin", fw(7)}}, {}, false, "unknown target 7", true, "", true},
                      BrokenFileCase{"ShortBody",
                                     {{"trackball.bin", shortBody()}},
                                     {},
                                     false,
                                     "header declares 12000 bytes, file holds 4968",
                                     true,
                                     "trackball.bin",
                                     false},
                      BrokenFileCase{"ShortBodyBesideAUsableOne",
                                     {{"trackball.bin", shortBody()}, {"a.bin", fw(1)}},
                                     {},
                                     false,
                                     "header declares 12000 bytes, file holds 4968",
                                     true,
                                     "a.bin",
                                     true},
                      // Case-insensitive name order: B1 after a2, although 'B' comes before 'a' in ASCII.
                      BrokenFileCase{"TwoUsableTrackballFilesWrittenInNameOrder",
                                     {{"a2.bin", fw(1, {1, 0, 0, 2})}, {"B1.bin", fw(1, {1, 0, 0, 1})}},
                                     {},
                                     false,
                                     "another file for the trackball was used",
                                     false,
                                     "B1.bin",
                                     true},
                      BrokenFileCase{"TwoUsableTrackballFilesWrittenInReverse",
                                     {{"B1.bin", fw(1, {1, 0, 0, 1})}, {"a2.bin", fw(1, {1, 0, 0, 2})}},
                                     {},
                                     false,
                                     "another file for the trackball was used",
                                     false,
                                     "B1.bin",
                                     true},
                      BrokenFileCase{"TwoUsableReceiverFiles",
                                     {{"a-receiver.bin", fw(2, {1, 0, 0, 1})}},
                                     {},
                                     false,
                                     "another file for the receiver was used",
                                     false,
                                     "",
                                     true}),
    [](const auto& info) { return info.param.name; });

// Folder and file names beyond ASCII reach the system intact (UTF-16 on Windows): the file is
// listed, its header read and its image loaded.
TEST(ScanFirmwareFiles, FindsAndReadsFilesInAFolderNamedBeyondAscii) {
  TempDir dir;
  const std::string folder = dir.file("Firmware J\u00f6rg \u00e9t\u00e9 \u65e5\u672c") + "/";
  ASSERT_TRUE(std::filesystem::create_directory(os::pathFromUtf8(folder)));
  test::writeFirmwareFile(folder + "Ger\u00e4t.bin", fw(1, {1, 2, 4, 7}));

  const FirmwareScanResult r = scanFirmwareFiles(folder);
  EXPECT_EQ(r.deviceFwImagePath, folder + "Ger\u00e4t.bin");
  EXPECT_EQ(r.newDeviceFwVersion, "1.2.4.7");
  EXPECT_EQ(r.deviceFwProblem, "") << "the image itself could not be read";
  EXPECT_EQ(readFirmwareVersion(r.deviceFwImagePath), "1.2.4.7");
}

TEST(ScanFirmwareFiles, MissingFolderGivesEmptyResult) {
  TempDir dir;
  const FirmwareScanResult r = scanFirmwareFiles(dir.file("absent/"));
  EXPECT_TRUE(r.deviceFwImagePath.empty() && r.newDeviceFwVersion.empty() && r.dongleFwImagePath.empty() &&
              r.newDongleFwVersion.empty());
}

// --- where firmware files are looked for ------------------------------------------------------

struct SearchCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> folders;  // after the program's folder
};

// Windows: the program's folder, then %LOCALAPPDATA%\Orbitrack\firmware. Elsewhere the XDG base
// directory rules.
TEST(FirmwareSearch, FoldersFollowTheSystemsRules) {
#ifdef _WIN32
  const std::string program = "C:\\Program Files\\Orbitrack";
  const std::string programFolder = program + "\\";
  const SearchCase cases[] = {
      {"LOCALAPPDATA set",
       {{"LOCALAPPDATA", "C:\\Users\\Ann\\AppData\\Local"}},
       {"C:\\Users\\Ann\\AppData\\Local\\Orbitrack\\firmware\\"}},
      {"LOCALAPPDATA with its separator and letters beyond ASCII",
       {{"LOCALAPPDATA", "D:\\Profile\\J\u00f6rg\\"}},
       {"D:\\Profile\\J\u00f6rg\\Orbitrack\\firmware\\"}},
      {"the XDG variables mean nothing here", {{"XDG_DATA_HOME", "C:\\data"}, {"HOME", "C:\\Users\\Ann"}}, {}},
      {"a relative LOCALAPPDATA is ignored", {{"LOCALAPPDATA", "AppData\\Local"}}, {}},
  };
#else
  const std::string program = "/usr/bin";
  const std::string programFolder = program + "/";
  const SearchCase cases[] = {
      {"nothing set: the defaults under HOME and the system data folders",
       {{"HOME", "/home/ann"}},
       {"/home/ann/.local/share/orbitrack/firmware/", "/usr/local/share/orbitrack/firmware/",
        "/usr/share/orbitrack/firmware/"}},
      {"XDG_DATA_HOME wins over HOME; XDG_DATA_DIRS in its order",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "/data/ann/"}, {"XDG_DATA_DIRS", "/opt/share:/usr/share"}},
       {"/data/ann/orbitrack/firmware/", "/opt/share/orbitrack/firmware/", "/usr/share/orbitrack/firmware/"}},
      {"relative and empty entries are ignored",
       {{"HOME", "/home/ann"}, {"XDG_DATA_HOME", "rel/data"}, {"XDG_DATA_DIRS", "::rel:/usr/share:"}},
       {"/home/ann/.local/share/orbitrack/firmware/", "/usr/share/orbitrack/firmware/"}},
      {"no HOME and no XDG_DATA_HOME: only the system folders",
       {{"XDG_DATA_DIRS", ""}},
       {"/usr/local/share/orbitrack/firmware/", "/usr/share/orbitrack/firmware/"}},
  };
#endif
  for (const auto& c : cases) {
    const auto env = [&c](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::vector<std::string> expected{programFolder};
    expected.insert(expected.end(), c.folders.begin(), c.folders.end());
    EXPECT_EQ(firmwareSearchFolders(program, env), expected) << c.name;
  }
}

TEST(FirmwareSearch, TheFirstFolderWithAFileOfThisModelIsUsedWhole) {
  TempDir program, user, system;
  // Beside the program only a file of another model: it does not count.
  FirmwareFileContents other;
  other.modelCode = {0x11, 0x22, 0x33};
  other.body = test::patternBody(100);
  test::writeFirmwareFile(program.path() + "other.bin", other);
  // The user's folder holds the trackball's file only; the system folder both: the user's wins
  // whole, without the system's dongle file.
  FirmwareFileContents device;
  device.body = test::patternBody(100);
  test::writeFirmwareFile(user.path() + "device.bin", device);
  FirmwareFileContents dongle = device;
  dongle.target = 2;
  test::writeFirmwareFile(system.path() + "dongle.bin", dongle);
  test::writeFirmwareFile(system.path() + "device.bin", device);

  const std::vector<std::string> folders{program.path(), user.path(), system.path()};
  const FirmwareLocation found = locateFirmware("", folders);
  EXPECT_EQ(found.folder, user.path());
  EXPECT_TRUE(found.found);
  EXPECT_EQ(found.files.deviceFwImagePath, user.path() + "device.bin");
  EXPECT_TRUE(found.files.dongleFwImagePath.empty());
  EXPECT_EQ(found.searched, (std::vector<std::string>{program.path(), user.path()}));

  // None holds a file: the program's folder, with nothing found.
  TempDir empty;
  const FirmwareLocation none = locateFirmware("", {empty.path(), program.path()});
  EXPECT_EQ(none.folder, empty.path());
  EXPECT_FALSE(none.found) << "no folder holds a file: none was found";
  EXPECT_EQ(none.searched, (std::vector<std::string>{empty.path(), program.path()}));
  EXPECT_TRUE(none.files.deviceFwImagePath.empty());
  EXPECT_TRUE(none.files.dongleFwImagePath.empty());

  // A named folder turns the search off, even when it holds nothing.
  std::string named = empty.path();
  named.pop_back();  // named without the trailing slash
  const FirmwareLocation chosen = locateFirmware(named, folders);
  EXPECT_EQ(chosen.folder, empty.path());
  EXPECT_TRUE(chosen.found) << "a named folder is the one used";
  EXPECT_EQ(chosen.searched, std::vector<std::string>{empty.path()});
  EXPECT_TRUE(chosen.files.deviceFwImagePath.empty());
}

#ifndef _WIN32  // FIFOs and links, which Windows makes only with privileges or not at all
// Every .bin entry is accounted for, a file or not: an entry that is no regular file is opened
// without waiting (a FIFO would block the scan otherwise) and listed with why it is not used,
// beside a trackball file that is. Only a file that cannot be read may be the one meant.
struct EntryCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::string reason;
  bool stopsUpgrade;
  bool refusedByPermissions;  // root reads it anyway
};

class ScanEntryTest : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ScanEntryTest, IsListedWithItsReason) {
  const EntryCase& c = GetParam();
  if (c.refusedByPermissions && ::geteuid() == 0) GTEST_SKIP() << "permissions do not refuse root";
  TempDir dir;
  test::writeFirmwareFile(dir.file("a-trackball.bin"), fw(1));
  c.make(dir.file("b.bin"));

  const FirmwareScanResult r = scanFirmwareFiles(dir.path());

  EXPECT_EQ(r.folderError, 0);
  EXPECT_EQ(r.deviceFwImagePath, dir.file("a-trackball.bin"));
  ASSERT_EQ(r.files.size(), 2U);
  const FirmwareFileEntry& entry = r.files[1];
  EXPECT_EQ(entry.name, "b.bin");
  EXPECT_FALSE(entry.used);
  EXPECT_EQ(entry.reason, c.reason);
  EXPECT_EQ(entry.stopsUpgrade, c.stopsUpgrade);
  EXPECT_EQ(entry.target, -1);
  EXPECT_EQ(entry.version, "");
}

INSTANTIATE_TEST_SUITE_P(
    NoFirmwareFiles, ScanEntryTest,
    ::testing::Values(EntryCase{"Folder", [](const std::string& path) { std::filesystem::create_directory(path); },
                                "not a regular file", false, false},
                      EntryCase{"Fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
                                "not a regular file", false, false},
                      EntryCase{"LinkToNothing",
                                [](const std::string& path) { std::filesystem::create_symlink(path + "-gone", path); },
                                "a link to nothing", false, false},
                      EntryCase{"LinkToItself",
                                [](const std::string& path) { std::filesystem::create_symlink(path, path); },
                                "cannot be read: " + os::systemErrorWords(ELOOP), true, false},
                      EntryCase{"FileWithoutReadPermission",
                                [](const std::string& path) {
                                  test::writeFirmwareFile(path, fw(1));
                                  std::filesystem::permissions(path, std::filesystem::perms::none);
                                },
                                "cannot be read: " + os::systemErrorWords(EACCES), true, true},
                      // Not opened at all: still no file, and it does not stop the upgrade.
                      EntryCase{"FolderWithoutPermissions",
                                [](const std::string& path) {
                                  std::filesystem::create_directory(path);
                                  std::filesystem::permissions(path, std::filesystem::perms::none);
                                },
                                "not a regular file", false, true},
                      EntryCase{"LinkToADeviceNode",
                                [](const std::string& path) { std::filesystem::create_symlink("/dev/null", path); },
                                "not a regular file", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder that cannot be opened or listed says why, with the system's code; one that is not
// there at all is no problem of the search. Root is refused a link loop and a path too long too.
struct FolderProblemCase {
  const char* name;
  std::function<std::string(TempDir& dir)> folder;  // made in `dir`, ending in '/'
  int systemCode;
  bool refusedByPermissions;
};

class UnreadableFolderTest : public ::testing::TestWithParam<FolderProblemCase> {};

TEST_P(UnreadableFolderTest, IsSaidAndPassedOver) {
  const FolderProblemCase& c = GetParam();
  if (c.refusedByPermissions && ::geteuid() == 0) GTEST_SKIP() << "permissions do not refuse root";
  TempDir dir, good;
  const std::string bad = c.folder(dir);
  test::writeFirmwareFile(good.file("device.bin"), fw(1));

  EXPECT_EQ(scanFirmwareFiles(bad).folderError, c.systemCode);
  const FolderCheck named = checkFolder(bad);
  EXPECT_EQ(named.kind, FolderKind::unreadable);
  EXPECT_EQ(named.systemCode, c.systemCode);
  EXPECT_EQ(folderProblemText("/f/", c.systemCode), "cannot read /f/: " + os::systemErrorWords(c.systemCode));

  const FirmwareLocation found = locateFirmware("", {dir.file("absent/"), bad, good.path()});
  EXPECT_EQ(found.folder, good.path()) << "the search goes on past it";
  ASSERT_EQ(found.unreadable.size(), 1U) << "only the folder that is there but cannot be read";
  EXPECT_EQ(found.unreadable[0].folder, bad);
  EXPECT_EQ(found.unreadable[0].systemCode, c.systemCode);

  const FirmwareLocation chosen = locateFirmware(bad, {});
  EXPECT_EQ(chosen.files.folderError, c.systemCode);
  // So that the folder can be removed.
  std::error_code ignored;
  std::filesystem::permissions(dir.file("locked"), std::filesystem::perms::owner_all, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Folders, UnreadableFolderTest,
    ::testing::Values(FolderProblemCase{"LinkToItself",
                                        [](TempDir& dir) {
                                          std::filesystem::create_symlink(dir.file("loop"), dir.file("loop"));
                                          return dir.file("loop") + "/";
                                        },
                                        ELOOP, false},
                      FolderProblemCase{"PathLongerThanPathMax",
                                        [](TempDir& dir) { return dir.path() + std::string(PATH_MAX, 'x') + "/"; },
                                        ENAMETOOLONG, false},
                      FolderProblemCase{"FolderWithoutReadPermission",
                                        [](TempDir& dir) {
                                          std::filesystem::create_directory(dir.file("locked"));
                                          test::writeFirmwareFile(dir.file("locked/device.bin"), fw(1));
                                          std::filesystem::permissions(dir.file("locked"),
                                                                       std::filesystem::perms::none);
                                          return dir.file("locked") + "/";
                                        },
                                        EACCES, true}),
    [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace orbitrack
