// The emulator program's option syntax and the firmware files it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "build_settings.h"
#include "emulator/firmware_file.h"
#include "emulator/program_options.h"

namespace orbitrack::emu {
namespace {

TEST(EmulatorOptionPieces, ParsesVersionsTargetsAndReferences) {
  EXPECT_EQ(parseVersion("1.2.3.4"), (std::array<int, 4>{1, 2, 3, 4}));
  EXPECT_EQ(parseVersion("255.0.10.0"), (std::array<int, 4>{255, 0, 10, 0}));
  // The bad versions cover too few and too many parts, a part above 255, an empty part, letters
  // and a negative number.
  for (const char* bad : {"1.2.3", "1.2.3.4.5", "1.2.3.256", "1..3.4", "a.b.c.d", "1.2.3.-1", ""}) {
    EXPECT_FALSE(parseVersion(bad)) << bad;
  }

  const auto block = parseBlockRef("dongle:3");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->target, kTargetDongle);
  EXPECT_EQ(block->block, 3);
  // Missing number, unknown channel, negative block, one part too many and a block that is no
  // number.
  for (const char* bad : {"dongle", "mouse:3", "device:-1", "device:3:4", "device:x"})
    EXPECT_FALSE(parseBlockRef(bad)) << bad;

  const auto packet = parsePacketRef("device:2:31");
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->target, kTargetDevice);
  EXPECT_EQ(packet->block, 2);
  EXPECT_EQ(packet->packet, 31);
  EXPECT_FALSE(parsePacketRef("device:2"));

  const auto everywhere = parseSilenceRule("image-end");
  ASSERT_TRUE(everywhere);
  EXPECT_EQ(everywhere->kind, RequestKind::imageEnd);
  // Without a channel in front, the target stays empty and the rule holds for both channels.
  EXPECT_FALSE(everywhere->target);
  // The word before the colon is the channel and the rest the kind, so "verdict" must give
  // imageVerdict for the device alone.
  const auto deviceOnly = parseSilenceRule("device:verdict");
  ASSERT_TRUE(deviceOnly);
  EXPECT_EQ(deviceOnly->kind, RequestKind::imageVerdict);
  EXPECT_EQ(deviceOnly->target, std::optional<FirmwareTarget>(kTargetDevice));
  // A channel only makes sense for upgrade requests; "unknown" is no request one can silence.
  for (const char* bad : {"dongle:dongle-version", "unknown", "image_end", "device:"}) {
    EXPECT_FALSE(parseSilenceRule(bad)) << bad;
  }

  // The four words are hexadecimal, in upper or lower case and with or without 0x. ffffffff is the
  // largest that fits in 32 bits; 100000000 in the last check is one more and must be refused, not
  // cut to 0.
  EXPECT_EQ(parseKey("1,0x2,ABCDEF01,ffffffff"), (TeaKey{1, 2, 0xABCDEF01u, 0xFFFFFFFFu}));
  EXPECT_FALSE(parseKey("1,2,3"));
  EXPECT_FALSE(parseKey("1,2,3,100000000"));
}

// Ties the two directions of the name table together: a kind whose name is missing, misspelt or
// used twice does not come back as itself.
TEST(EmulatorOptionPieces, EveryRequestKindNameRoundTrips) {
  for (std::size_t i = 0; i < kRequestKindCount; ++i) {
    // The cast relies on the enum's values running from 0 to kRequestKindCount - 1 without gaps.
    const auto kind = static_cast<RequestKind>(i);
    EXPECT_EQ(parseRequestKind(requestKindName(kind)), std::optional<RequestKind>(kind));
  }
}

// Turns literals into the argument vector that the parsers take. The braces in the return pick the
// vector's iterator-range constructor, since the list's pointers cannot be converted to strings
// themselves.
std::vector<std::string> words(std::initializer_list<const char*> list) { return {list.begin(), list.end()}; }

TEST(EmulatorRunOptions, DefaultsComeFromTheBuild) {
  RunOptions options;
  // The parser returns an optional error text, so an empty result means success. That is why good
  // input is checked with ASSERT_FALSE throughout these tests.
  ASSERT_FALSE(parseRunOptions(words({"--socket", "/tmp/s"}), options));
  EXPECT_EQ(options.socketPath, "/tmp/s");
  // Compared with the constants of the build instead of literal numbers, so the test still holds
  // when the build is configured with other identifiers or another key.
  EXPECT_EQ(options.receiver.vendorId, settings::kVendorId);
  EXPECT_EQ(options.receiver.productId, settings::kProductId);
  EXPECT_EQ(options.receiver.key, settings::kReportKey);
  ASSERT_EQ(options.receiver.interfaces.size(), 1u);
  EXPECT_EQ(options.receiver.interfaces[0].usagePage, kUsagePageVariant0);
  EXPECT_TRUE(options.receiver.linkUp);
  EXPECT_EQ(options.receivers, 1);
}

// One long command line in which the numeric options get different values where they could be
// mixed up, so a value stored in the wrong field shows.
TEST(EmulatorRunOptions, EveryOptionReachesTheConfiguration) {
  RunOptions o;
  const auto error = parseRunOptions(words({"--socket",
                                            "/tmp/s",
                                            "--verbose",
                                            "--save-images",
                                            "/tmp/img",
                                            "--receivers",
                                            "3",
                                            "--interfaces",
                                            "fffc,FFFD,ff00",
                                            "--vendor-id",
                                            "abcd",
                                            "--product-id",
                                            "0x0123",
                                            "--key",
                                            "1,2,3,4",
                                            "--dongle-version",
                                            "1.0.0.1",
                                            "--device-version",
                                            "1.2.3.4",
                                            "--new-dongle-fourth",
                                            "7",
                                            "--new-device-fourth",
                                            "0",
                                            "--link-down",
                                            "--restart-ms",
                                            "250",
                                            "--device-restart-ms",
                                            "80",
                                            "--seed",
                                            "99",
                                            "--loss",
                                            "0.05",
                                            "--drop-packet",
                                            "device:1:3",
                                            "--corrupt-packet",
                                            "dongle:0:2",
                                            "--refuse-commit",
                                            "device:4",
                                            "--refuse-commit",
                                            "dongle:0",
                                            "--silent",
                                            "image-end",
                                            "--silent",
                                            "dongle:start",
                                            "--unplug-after",
                                            "dongle:2",
                                            "--replug-ms",
                                            "500",
                                            "--stop-reading",
                                            "device:1",
                                            "--latency-ms",
                                            "15",
                                            "--duplicate",
                                            "0.1",
                                            "--late",
                                            "0.2",
                                            "--late-ms",
                                            "400",
                                            "--unknown",
                                            "0.3",
                                            "--flap-ms",
                                            "2000"}),
                                     o);
  // The error is dereferenced only when the assertion fails, which is exactly when there is one.
  ASSERT_FALSE(error) << *error;
  const ReceiverConfig& r = o.receiver;
  const Faults& f = r.faults;
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.saveImagesDir, "/tmp/img");
  EXPECT_EQ(o.receivers, 3);
  ASSERT_EQ(r.interfaces.size(), 3u);
  // The interface list is hexadecimal without a prefix, in either case: "FFFD" becomes 0xFFFD and
  // the order given is kept.
  EXPECT_EQ(r.interfaces[1].usagePage, 0xFFFD);
  EXPECT_EQ(r.interfaces[2].usagePage, 0xFF00);
  // The two identifiers are hexadecimal too: "abcd" without a prefix and "0x0123" with one are
  // both accepted.
  EXPECT_EQ(r.vendorId, 0xABCD);
  EXPECT_EQ(r.productId, 0x0123);
  EXPECT_EQ(r.key, (TeaKey{1, 2, 3, 4}));
  EXPECT_EQ(r.dongleVersion, makeVersionBlock(1, 0, 0, 1));
  EXPECT_EQ(r.deviceVersion, makeVersionBlock(1, 2, 3, 4));
  EXPECT_EQ(r.newDongleFourth, 7);
  // Zero is a legal fourth number and must arrive as 0, not be treated as if the option were
  // absent.
  EXPECT_EQ(r.newDeviceFourth, 0);
  EXPECT_FALSE(r.linkUp);
  EXPECT_EQ(r.restartDelayMs, 250);
  EXPECT_EQ(r.deviceRestartMs, 80);
  EXPECT_EQ(r.seed, 99u);
  EXPECT_DOUBLE_EQ(f.lossProbability, 0.05);
  ASSERT_EQ(f.dropPackets.size(), 1u);
  EXPECT_EQ(f.dropPackets[0].packet, 3);
  ASSERT_EQ(f.corruptPackets.size(), 1u);
  EXPECT_EQ(f.corruptPackets[0].target, kTargetDongle);
  // The option was given twice and the values add up in the order given: device:4 first, then
  // dongle:0, which the next line finds at index 1.
  ASSERT_EQ(f.refuseCommits.size(), 2u);
  EXPECT_EQ(f.refuseCommits[1].target, kTargetDongle);
  ASSERT_EQ(f.silent.size(), 2u);
  // The word for this kind on the command line is "start", here with the dongle's channel in
  // front.
  EXPECT_EQ(f.silent[1].kind, RequestKind::upgradeStart);
  ASSERT_TRUE(f.unplugAfterCommit);
  EXPECT_EQ(f.unplugAfterCommit->block, 2);
  EXPECT_EQ(f.replugAfterMs, 500);
  // The option is called --stop-reading, the field it sets stopTakingAtBlock.
  ASSERT_TRUE(f.stopTakingAtBlock);
  EXPECT_EQ(f.stopTakingAtBlock->target, kTargetDevice);
  EXPECT_EQ(f.stopTakingAtBlock->block, 1);
  EXPECT_EQ(f.latencyMs, 15);
  EXPECT_DOUBLE_EQ(f.duplicateProbability, 0.1);
  EXPECT_DOUBLE_EQ(f.lateProbability, 0.2);
  EXPECT_EQ(f.lateDelayMs, 400);
  EXPECT_DOUBLE_EQ(f.unknownMessageProbability, 0.3);
  EXPECT_EQ(f.linkFlapMs, 2000);
}

// The check here is merely that there is an error; the exact wording is tested further down. Apart
// from the first three, the cases give a valid --socket, so the refusal has to come from the
// argument after it.
TEST(EmulatorRunOptions, RejectsWhatItCannotUse) {
  const std::vector<std::vector<std::string>> cases = {
      words({}),             // no socket and no port
      words({"--verbose"}),  // no socket and no port
      words({"--socket"}),   // no value
      words({"--socket", "/s", "--loss", "1.5"}),
      words({"--socket", "/s", "--loss", "x"}),
      words({"--socket", "/s", "--receivers", "0"}),
      words({"--socket", "/s", "--interfaces", "fffc,zz"}),
      words({"--socket", "/s", "--vendor-id", "12345"}),
      words({"--socket", "/s", "--dongle-version", "1.2.3"}),
      words({"--socket", "/s", "--new-device-fourth", "256"}),
      words({"--socket", "/s", "--flap-ms", "0"}),
      words({"--socket", "/s", "--silent", "everything"}),
      words({"--socket", "/s", "--stop-reading", "device"}),
      words({"--socket", "/s", "--stop-reading", "mouse:1"}),
      words({"--socket", "/s", "--frobnicate"}),
  };
  for (const auto& args : cases) {
    // Fresh options for each case, so nothing that an earlier case managed to set can influence
    // this one.
    RunOptions options;
    std::string joined;
    // The arguments are joined just to name the failing case in the output.
    for (const auto& a : args) joined += a + " ";
    EXPECT_TRUE(parseRunOptions(args, options)) << joined;
  }
  RunOptions help;
  // --help is accepted although neither a socket nor a port is given, which would otherwise be an
  // error. The caller learns of it through the help field.
  EXPECT_FALSE(parseRunOptions(words({"--help"}), help));
  EXPECT_TRUE(help.help);
}

// Every refusal is one line in the program's own words, whatever part of the parse found it.
TEST(EmulatorRunOptions, MistakesAreSaidInOneLineNamingTheArgument) {
  struct Case {
    std::vector<std::string> args;
    // The whole message, compared for equality, so any extra text or second line fails the test.
    std::string error;
  };
  // Three kinds of mistake are told apart: a missing value, an unknown option and a bad value. A
  // flag with "=yes" attached counts as an unknown option, as flags take no value, and a stray
  // word is reported the same way.
  const std::vector<Case> cases = {
      {words({"--socket"}), "option --socket needs a value (see --help)"},
      {words({"--socket", "/s", "--drop-packet"}), "option --drop-packet needs a value (see --help)"},
      {words({"--socket", "/s", "--frobnicate", "3"}), "unknown option --frobnicate (see --help)"},
      {words({"--socket", "/s", "stray"}), "unknown option stray (see --help)"},
      {words({"--socket", "/s", "--verbose=yes"}), "unknown option --verbose=yes (see --help)"},
      {words({"--socket", "/s", "--loss", "2"}), "bad value for --loss: 2"},
      {words({"--socket", "/s", "--late-ms", "-5"}), "bad value for --late-ms: -5"},
      {words({"--socket", "/s", "--refuse-open", "sometimes"}), "bad value for --refuse-open: sometimes"},
      // In the background nothing is printed: what --verbose asks for would be lost.
      {words({"--socket", "/s", "--background", "--verbose"}),
       "--verbose and --background do not go together (see --help)"},
      // The first bad value in the order given.
      {words({"--socket", "/s", "--seed", "x", "--loss", "2"}), "bad value for --seed: x"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Adds the arguments to any failure reported until the end of this pass, including the fatal
    // one below.
    SCOPED_TRACE(joined);
    RunOptions options;
    const auto error = parseRunOptions(c.args, options);
    // Fatal, because the next line dereferences the error.
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, c.error);
  }
  MakeFirmwareOptions firmware;
  // The firmware program's options must report mistakes in the same words as the emulator's.
  EXPECT_EQ(parseMakeFirmwareOptions(words({"--out"}), firmware), "option --out needs a value (see --help)");
  EXPECT_EQ(parseMakeFirmwareOptions(words({"--out", "f", "--size", "x"}), firmware), "bad value for --size: x");
}

// A value is the next argument whatever it looks like; an option given twice keeps the last
// value unless it is one that adds up; NAME=VALUE is read as NAME VALUE.
TEST(EmulatorRunOptions, ValuesAreTakenAsGiven) {
  RunOptions o;
  const auto error =
      parseRunOptions(words({"--socket", "--odd-name", "--receivers", "2", "--receivers", "4", "--refuse-commit",
                             "device:1", "--refuse-commit", "dongle:2", "--save-images=/tmp/img", "-v"}),
                      o);
  ASSERT_FALSE(error) << *error;
  // The text after --socket is its value even though it begins with dashes; it is not looked up as
  // an option.
  EXPECT_EQ(o.socketPath, "--odd-name");
  // --receivers was given as 2 and then 4: the last one wins. The two --refuse-commit values below
  // are both kept.
  EXPECT_EQ(o.receivers, 4);
  EXPECT_EQ(o.receiver.faults.refuseCommits.size(), 2u);
  EXPECT_EQ(o.saveImagesDir, "/tmp/img");
  // Set by the short form -v, which came last on the line.
  EXPECT_TRUE(o.verbose);
}

// --background is a flag, off unless given; the program's own behaviour with it is run in
// tests/readme (README's walk-through starts every emulator with it) and background_test.sh.
TEST(EmulatorRunOptions, BackgroundIsAFlag) {
  RunOptions foreground;
  ASSERT_FALSE(parseRunOptions(words({"--socket", "/s"}), foreground));
  EXPECT_FALSE(foreground.background);
  RunOptions background;
  // A port alone is enough, --socket is not needed. This line would be refused without --listen.
  ASSERT_FALSE(parseRunOptions(words({"--listen", "127.0.0.1:0", "--background"}), background));
  EXPECT_TRUE(background.background);
  RunOptions given;
  EXPECT_EQ(parseRunOptions(words({"--socket", "/s", "--background=yes"}), given),
            "unknown option --background=yes (see --help)");
}

// Success here means that both results are exactly as expected, including the one that was not
// asked for.
TEST(EmulatorRunOptions, ListensOnASocketALoopbackPortOrBoth) {
  struct Case {
    std::vector<std::string> args;
    std::string socketPath;
    std::optional<TcpEndpoint> listen;
  };
  // The ports include both ends of the range, 0 and 65535. An IPv6 address needs its brackets, as
  // its own colons could not be told from the one before the port. The last case gives both
  // options, with --listen first.
  const std::vector<Case> cases = {
      {words({"--socket", "/tmp/s"}), "/tmp/s", std::nullopt},
      {words({"--listen", "127.0.0.1:0"}), "", TcpEndpoint{LoopbackHost::ipv4, 0}},
      {words({"--listen", "[::1]:5000"}), "", TcpEndpoint{LoopbackHost::ipv6, 5000}},
      {words({"--listen", "localhost:65535", "--socket", "/tmp/s"}), "/tmp/s",
       TcpEndpoint{LoopbackHost::localhost, 65535}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    RunOptions options;
    const auto error = parseRunOptions(c.args, options);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(options.socketPath, c.socketPath);
    // Compares optionals: for the case with just a socket, both sides must be empty, so a port
    // that nobody asked for would fail here.
    EXPECT_EQ(options.listen, c.listen);
  }
}

// The emulator must never listen beyond this machine: any other address is a usage error that
// says why, and so are ports out of range.
TEST(EmulatorRunOptions, ListeningBeyondLoopbackIsRefusedSayingWhy) {
  struct Case {
    const char* address;
    const char* reason;
  };
  // The first two are the wildcard addresses, which would accept connections on every network
  // interface. 65536 is the first port past the range, and the last case has no port at all.
  const std::vector<Case> cases = {
      {"0.0.0.0:5000", "host 0.0.0.0 is not a loopback address"},
      {"[::]:5000", "host [::] is not a loopback address"},
      {"192.168.1.20:5000", "host 192.168.1.20 is not a loopback address"},
      {"example.com:5000", "host example.com is not a loopback address"},
      {"127.0.0.1:65536", "port 65536 is not a number from 0 to 65535"},
      {"127.0.0.1", "which is not HOST:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    RunOptions options;
    // The valid --socket is there so that the error cannot be the one about having nothing to
    // listen on.
    const auto error = parseRunOptions(words({"--socket", "/tmp/s", "--listen", c.address}), options);
    ASSERT_TRUE(error);
    // The message has to repeat the address as it was typed, and the next check looks for the
    // reason in the same text.
    EXPECT_NE(error->find(std::string("cannot listen on ") + c.address), std::string::npos) << *error;
    EXPECT_NE(error->find(c.reason), std::string::npos) << *error;
    // A refused address must not be left in the options, where a caller that carried on could use
    // it.
    EXPECT_FALSE(options.listen);
  }
}

// Bad values are normally repeated in the message, as in "bad value for --loss: 2". The key is the
// exception, because error output may end up in logs or on a screen.
TEST(EmulatorRunOptions, ErrorForABadKeyDoesNotShowTheKey) {
  RunOptions options;
  const auto error = parseRunOptions(words({"--socket", "/s", "--key", "secretword,2,3"}), options);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->find("secretword"), std::string::npos);
}

TEST(EmulatorMakeFirmwareOptions, NeedsEverythingButTheSeed) {
  MakeFirmwareOptions o;
  ASSERT_FALSE(parseMakeFirmwareOptions(
      words({"--out", "f.bin", "--target", "dongle", "--version", "3.1.4.1", "--size", "2500", "--seed", "5"}), o));
  EXPECT_EQ(o.out, "f.bin");
  EXPECT_EQ(o.target, kTargetDongle);
  EXPECT_EQ(o.version, (std::array<int, 4>{3, 1, 4, 1}));
  EXPECT_EQ(o.size, 2500u);
  EXPECT_EQ(o.seed, 5u);
  // A new object, since values left from the successful parse above could hide that --version is
  // missing here.
  MakeFirmwareOptions missing;
  EXPECT_TRUE(parseMakeFirmwareOptions(words({"--out", "f.bin", "--target", "device", "--size", "10"}), missing));
  MakeFirmwareOptions badTarget;
  EXPECT_TRUE(parseMakeFirmwareOptions(
      words({"--out", "f", "--target", "mouse", "--version", "1.1.1.1", "--size", "1"}), badTarget));
}

TEST(EmulatorFirmwareFile, HeaderCarriesVersionTargetModelAndLength) {
  // 0x0102 is 258 bytes. Its two low bytes differ, so the length field in the header shows the
  // byte order.
  const std::vector<std::uint8_t> body = makeBody(0x0102, 3);
  const auto bytes = firmwareFileBytes(kTargetDongle, 1, 0, 5, 12, body);
  ASSERT_EQ(bytes.size(), 32u + body.size());
  // Bytes 1 to 3 hold the first three version numbers 1, 0, 5 and byte 8 the fourth, 12. Byte 4 is
  // the target, 2 for the dongle, and bytes 5 to 7 are the model. The last four bytes are the
  // body's length, lowest byte first: 0x02, 0x01, 0, 0.
  const std::uint8_t expected[32] = {0, 1, 0, 5, 2, 0x78, 0x42, 0x13, 12, 0, 0, 0, 0,    0,    0, 0,
                                     0, 0, 0, 0, 0, 0,    0,    0,    0,  0, 0, 0, 0x02, 0x01, 0, 0};
  EXPECT_TRUE(std::equal(std::begin(expected), std::end(expected), bytes.begin()));
  EXPECT_TRUE(std::equal(body.begin(), body.end(), bytes.begin() + 32));

  // An empty body is allowed and leaves just the 32-byte header. The explicit model replaces the
  // default, whose third byte is 0x13.
  const auto other = firmwareFileBytes(kTargetDevice, 9, 8, 7, 6, {}, {0x78, 0x42, 0x14});
  EXPECT_EQ(other.size(), 32u);
  EXPECT_EQ(other[4], 1);
  EXPECT_EQ(other[7], 0x14);

  const std::string path = (std::filesystem::temp_directory_path() / "emulator_firmware_file_test.bin").string();
  ASSERT_TRUE(writeFirmwareFile(path, kTargetDongle, 1, 0, 5, 12, body));
  // Binary mode, as text mode would change line-end bytes on some platforms and the comparison
  // would fail.
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first argument are needed: without them the line would
  // declare a function instead of a vector.
  const std::vector<std::uint8_t> read((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(read, bytes);
  std::remove(path.c_str());
  // The folder does not exist, so the file cannot be opened. That must come back as false.
  EXPECT_FALSE(writeFirmwareFile("/nonexistent-folder/x.bin", kTargetDevice, 1, 1, 1, 1, body));
}

// make-firmware's body: the seed's bytes, with "OTvn" and the four numbers as the last 8; a body too
// short for them stays unmarked, and an ordinary body is never read as marked.
TEST(EmulatorFirmwareFile, MarkedBodyEndsWithTheVersion) {
  const auto body = makeMarkedBody(300, 6, {1, 2, 4, 7});
  ASSERT_EQ(body.size(), 300u);
  const auto plain = makeBody(300, 6);
  // The mark replaces the last 8 bytes and does not add to the size: the first 292 of the 300
  // bytes stay as the seed made them.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end() - 8, body.begin()));
  const std::vector<std::uint8_t> tail(body.end() - 8, body.end());
  EXPECT_EQ(tail, (std::vector<std::uint8_t>{0x4F, 0x54, 0x76, 0x6E, 1, 2, 4, 7}));
  EXPECT_EQ(markedVersion(body), (std::array<int, 4>{1, 2, 4, 7}));
  // The smallest body that can carry a mark: 8 bytes, all of them taken by it. Zeros and 255 must
  // come back unchanged.
  EXPECT_EQ(markedVersion(makeMarkedBody(8, 6, {0, 0, 255, 3})), (std::array<int, 4>{0, 0, 255, 3}));

  // One byte too short for the mark, so the result is the plain body of the same seed and not a
  // truncated mark.
  EXPECT_EQ(makeMarkedBody(7, 6, {1, 2, 4, 7}), makeBody(7, 6));
  EXPECT_FALSE(markedVersion(makeBody(7, 6)));
  EXPECT_FALSE(markedVersion(plain));
  // An empty body has no last 8 bytes to look at and must give no version.
  EXPECT_FALSE(markedVersion({}));
}

TEST(EmulatorFirmwareFile, BodyRepeatsForASeedAndDiffersBetweenSeeds) {
  EXPECT_EQ(makeBody(3000, 1), makeBody(3000, 1));
  EXPECT_NE(makeBody(3000, 1), makeBody(3000, 2));
  EXPECT_EQ(makeBody(0, 1).size(), 0u);
  // Not a constant run: a body that repeated one byte would hide misplaced packets.
  const auto body = makeBody(256, 4);
  EXPECT_GT(std::count(body.begin(), body.end(), body[0]), 0);
  // 32 is an eighth of the 256 bytes. Evenly spread values would repeat the first byte about once,
  // so the limit leaves ample room for chance and still catches a body of few distinct values.
  EXPECT_LT(std::count(body.begin(), body.end(), body[0]), 32);
}

}  // namespace
}  // namespace orbitrack::emu
