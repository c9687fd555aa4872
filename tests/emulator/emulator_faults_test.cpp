// Fault injection of the emulated receiver: what each fault does, and that a seed repeats it.
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/firmware_file.h"
#include "emulator_client.h"

namespace orbitrack::emu::testing {
namespace {

// ---- Random faults repeat for a seed

struct RandomFaultCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the list below capture nothing. It
  // edits the Faults in place, so a case turns on its own fault and leaves the other fields at
  // their defaults.
  void (*apply)(Faults&);
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it the
// struct would be shown as raw bytes, pointers included, which says nothing about the case.
void PrintTo(const RandomFaultCase& c, std::ostream* os) { *os << c.name; }

// What 40 version queries bring back, one line per query: the types of the messages that arrived.
std::string trace(const RandomFaultCase& c, std::uint64_t seed) {
  // A new emulator and receiver per call, so two traces share no state and can differ only through
  // the seed and the fault.
  Emulator emulator;
  ReceiverConfig config;
  config.seed = seed;
  c.apply(config.faults);
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  std::string out;
  for (int i = 0; i < 40; ++i) {
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in
    // a function that returns a string.
    EXPECT_TRUE(link.send(kDongleVersionQuery));
    // Without latency every answer is waiting when send() returns.
    while (const auto m = link.next(0)) out += std::to_string((*m)[0] & 0x1F) + ",";
    // The bar is written even when nothing arrived, so the place of a fault shows in the text.
    // With t as the type of the answer, a lost second query reads "t,||t,|" and a doubled first
    // one "t,t,|t,|".
    out += "|";
  }
  return out;
}

// Empty, since the test builds its emulator inside trace(). The class exists to tie the parameter
// type to the suite name that TEST_P and the instantiation below both use.
class EmulatorRandomFaults : public ::testing::TestWithParam<RandomFaultCase> {};

TEST_P(EmulatorRandomFaults, SameSeedSameFaultsOtherSeedOtherFaults) {
  const RandomFaultCase& c = GetParam();
  const std::string first = trace(c, 7);
  EXPECT_EQ(trace(c, 7), first);
  // Both seeds are fixed numbers, so this comparison does not turn out differently from run to run
  // as long as a seed repeats its faults.
  EXPECT_NE(trace(c, 8), first);
  // The fault did something: the trace is not that of a faultless receiver.
  EXPECT_NE(trace(RandomFaultCase{"none", [](Faults&) {}}, 7), first);
}

// The probabilities lie strictly between 0 and 1. At either end the outcome would be the same for
// any seed and the comparison of seeds 7 and 8 would fail. The name generator's results must be
// unique and use only letters, digits and underscores, hence "unknown_types".
INSTANTIATE_TEST_SUITE_P(
    Faults, EmulatorRandomFaults,
    ::testing::Values(RandomFaultCase{"loss", [](Faults& f) { f.lossProbability = 0.4; }},
                      RandomFaultCase{"duplicate", [](Faults& f) { f.duplicateProbability = 0.5; }},
                      RandomFaultCase{"unknown_types", [](Faults& f) { f.unknownMessageProbability = 0.4; }}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets what the client saw against what the receiver counted. The exact number lost does not
// matter, only that both sides add up to the 50 requests sent.
TEST(EmulatorAnswerFaults, LossCountsWhatItSwallowed) {
  Emulator emulator;
  ReceiverConfig config;
  config.faults.lossProbability = 0.5;
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  int answered = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(link.send(kDongleVersionQuery));
    // No latency and no duplicates are configured, so a single read without waiting tells whether
    // this request was answered, and nothing is left over for the next pass.
    if (link.next(0)) ++answered;
  }
  const Counters counters = emulator.counters(id);
  EXPECT_EQ(counters.outputReports, 50u);
  // With 23 answers, for example, lost must be 27: a request is either answered or counted as
  // lost, not both and not neither.
  EXPECT_EQ(counters.lost + static_cast<std::uint64_t>(answered), 50u);
  // A lost request is not counted under its kind. With 23 answers the count is 23, not the 50
  // reports that were sent.
  EXPECT_EQ(counters.count(RequestKind::dongleVersionQuery), static_cast<std::uint64_t>(answered));
}

// Probabilities of 1.0 make three faults hit one request for certain. One link state query then
// brings four messages: first one of an unknown type, then the answer three times.
TEST(EmulatorAnswerFaults, DuplicateLateAndUnknownMessages) {
  Emulator emulator;
  ReceiverConfig config;
  config.faults.duplicateProbability = 1.0;
  config.faults.lateProbability = 1.0;
  config.faults.lateDelayMs = 50;
  config.faults.unknownMessageProbability = 1.0;
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(link.send(kLinkStateQuery));

  std::vector<Message> got;
  while (got.size() < 4) {
    // The wait has to outlast the late delay of 50 by a wide margin. A message that never comes
    // ends the test at the assertion below instead of looping forever.
    const auto m = link.next(2000);
    ASSERT_TRUE(m);
    got.push_back(*m);
  }
  // The low five bits of the first byte hold the message type, the same mask that trace() uses.
  const int noise = got[0][0] & 0x1F;
  // An injected message must not carry a type that a client could take for a real one, so these
  // five values are excluded.
  for (int known : {1, 6, 11, 30, 31}) EXPECT_NE(noise, known);
  for (std::size_t i = 1; i < 4; ++i) {
    // The whole byte is compared here, not just the five type bits, so the upper three bits must
    // be zero as well.
    EXPECT_EQ(got[i][0], 0x06);
    EXPECT_EQ(got[i][2], 0x0A);
  }
  // Four messages arrived but three are counted: the copies of the answer count as answers, the
  // unknown message does not.
  EXPECT_EQ(emulator.counters(id).answers, 3u);
}

TEST(EmulatorAnswerFaults, LatencyHoldsTheAnswerBack) {
  Emulator emulator;
  ReceiverConfig config;
  // Long enough that a slow machine still reaches the read without waiting below before the answer
  // is due.
  config.faults.latencyMs = 1000;
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(link.send(kDongleVersionQuery));
  EXPECT_FALSE(link.next(0));
  // 0 means that nothing was there to read while the receiver is still present. The unplug tests
  // further down expect -1 when it is gone.
  EXPECT_EQ(link.lastRead(), 0);
  EXPECT_TRUE(link.await(msgtype::kDongle, 0x02, 5000));
}

// ---- Silence

// A receiver with the given faults, one link to it, and a transfer started on both channels, so
// that requests of every kind find a state that takes them.
struct StartedTransfers {
  // The receiver is added while the members are being initialised, so the faults are in its
  // configuration from the beginning and also apply to the requests that start() sends.
  explicit StartedTransfers(const Faults& faults) : id(emulator.addReceiver(withFaults(faults))) {}
  // Static because it runs in the constructor's initialiser list, before the object is complete.
  static ReceiverConfig withFaults(const Faults& faults) {
    ReceiverConfig config;
    config.faults = faults;
    return config;
  }
  // Reports failure as a result because a fatal assertion in here would end just this function,
  // not the test. The callers wrap it in ASSERT_TRUE, and nodiscard makes the compiler warn when
  // the result is ignored.
  [[nodiscard]] bool start() {
    for (FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
      // The Uploader is gone after its pass of the loop. What the tests build on is the started
      // transfer that stays behind in the receiver.
      Uploader up(link, target, 0, makeBody(100, 1));
      if (!up.start()) return false;
    }
    return true;
  }

  // The order of these four members matters: they are initialised from top to bottom, and id,
  // backend and link each use members above them. Destruction runs the other way, so the link goes
  // before its backend and the emulator last.
  Emulator emulator;
  const int id;
  const std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  Link link{*backend, receiverPath(0, id), 0};
};

struct SilenceCase {
  const char* name;
  SilenceRule rule;
  // A request that the rule matches. It is sent once and must bring nothing back.
  Message silenced;
  // A request that the rule does not match, sent afterwards to the same receiver. It shows that
  // the silence is limited to the rule and the receiver still works.
  Message answered;
};
void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class EmulatorSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(EmulatorSilence, SilencedKindGetsNoAnswerOthersDo) {
  const SilenceCase& c = GetParam();
  Faults faults;
  faults.silent = {c.rule};
  StartedTransfers receiver(faults);
  ASSERT_TRUE(receiver.start());
  Link& link = receiver.link;
  ASSERT_TRUE(link.send(c.silenced));
  EXPECT_FALSE(link.next(0));
  // Exactly one: the requests that started the two transfers ran under the same rule and must not
  // have been hit by it.
  EXPECT_EQ(receiver.emulator.counters(receiver.id).silenced, 1u);
  // The second byte of the request is passed along as the one to expect in the answer, for example
  // 6 for the message {30, 6}.
  EXPECT_TRUE(link.ask(c.answered, c.answered[1]));
}

// Type 31 carries the device's channel and type 30 the dongle's. A rule for kTargetDevice
// therefore silences {31, 6} and lets {30, 6} through, while the same kind with nullopt also
// silences {30, 6}; there the counterpart has to be another request, {31, 3}.
INSTANTIATE_TEST_SUITE_P(
    Rules, EmulatorSilence,
    ::testing::Values(
        SilenceCase{
            "device_image_end", {RequestKind::imageEnd, kTargetDevice}, makeMessage({31, 6}), makeMessage({30, 6})},
        SilenceCase{
            "image_end_both", {RequestKind::imageEnd, std::nullopt}, makeMessage({30, 6}), makeMessage({31, 3})},
        SilenceCase{
            "dongle_version", {RequestKind::dongleVersionQuery, std::nullopt}, kDongleVersionQuery, kLinkStateQuery},
        SilenceCase{
            "device_version", {RequestKind::deviceVersionQuery, std::nullopt}, kDeviceVersionQuery, kDevicePreamble}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Requests lost by kind

struct RequestLossCase {
  const char* name;
  // The inner braces hold the kind, the channel (nullopt for either) and the first copy to lose,
  // counted from 1. The number after them says how many copies in a row are lost, with -1 for all
  // that follow.
  RequestLoss loss;
  Message request;       // sent six times, each on a started transfer
  RequestKind kind;      // of the request
  const char* answered;  // per copy: y answered, n lost
};
void PrintTo(const RequestLossCase& c, std::ostream* os) { *os << c.name; }

class EmulatorRequestLoss : public ::testing::TestWithParam<RequestLossCase> {};

// Sends the same request six times and writes down the fate of each copy, so a loss at the wrong
// position fails even when the number of losses is right.
TEST_P(EmulatorRequestLoss, LosesTheChosenCopiesOnly) {
  const RequestLossCase& c = GetParam();
  Faults faults;
  faults.loseRequests = {c.loss};
  StartedTransfers receiver(faults);
  ASSERT_TRUE(receiver.start());
  Link& link = receiver.link;
  std::string answered;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(link.send(c.request));
    answered += link.next(0) ? 'y' : 'n';
  }
  EXPECT_EQ(answered, c.answered);
  // Counted in the observed string, not the expected one, so the counters are checked against what
  // the client really saw.
  const auto lost = static_cast<std::uint64_t>(std::count(answered.begin(), answered.end(), 'n'));
  const Counters counters = receiver.emulator.counters(receiver.id);
  EXPECT_EQ(counters.lost, lost);
  // Lost copies are left out of the count by kind: for "yyynnn" lost is 3 and the count is 3.
  EXPECT_EQ(counters.count(c.kind), 6u - lost);
}

// Start 3 with length 2 loses copies 3 and 4, giving "yynnyy"; start 4 with -1 loses copies 4 to
// 6. The "other" cases use -1 on a kind or channel that is not sent, so any confusion between them
// would turn at least one y into n.
INSTANTIATE_TEST_SUITE_P(Rules, EmulatorRequestLoss,
                         ::testing::Values(RequestLossCase{"second_copy",
                                                           {{RequestKind::dongleVersionQuery, std::nullopt, 2}, 1},
                                                           kDongleVersionQuery,
                                                           RequestKind::dongleVersionQuery,
                                                           "ynyyyy"},
                                           RequestLossCase{"two_from_the_third",
                                                           {{RequestKind::dongleVersionQuery, std::nullopt, 3}, 2},
                                                           kDongleVersionQuery,
                                                           RequestKind::dongleVersionQuery,
                                                           "yynnyy"},
                                           RequestLossCase{"all_from_the_fourth",
                                                           {{RequestKind::dongleVersionQuery, std::nullopt, 4}, -1},
                                                           kDongleVersionQuery,
                                                           RequestKind::dongleVersionQuery,
                                                           "yyynnn"},
                                           RequestLossCase{"other_kind",
                                                           {{RequestKind::linkStateQuery, std::nullopt, 1}, -1},
                                                           kDongleVersionQuery,
                                                           RequestKind::dongleVersionQuery,
                                                           "yyyyyy"},
                                           RequestLossCase{"its_channel",
                                                           {{RequestKind::imageEnd, kTargetDevice, 1}, 1},
                                                           makeMessage({31, 6}),
                                                           RequestKind::imageEnd,
                                                           "nyyyyy"},
                                           RequestLossCase{"other_channel",
                                                           {{RequestKind::imageEnd, kTargetDevice, 1}, -1},
                                                           makeMessage({30, 6}),
                                                           RequestKind::imageEnd,
                                                           "yyyyyy"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The request that pulls the receiver out has no effect: its commit is never applied.
TEST(EmulatorRequestUnplug, PullsOutAtTheChosenRequestAndComesBack) {
  Emulator emulator;
  const auto backend = emulator.createBackend();
  // Has to exist before the receiver is added, or the first plug-in notice, which the expected
  // list begins with, could be missed.
  NoticeRecorder recorder(*backend);
  ReceiverConfig config;
  // Requests are counted from 1, so on the device's channel the second commit is the one for block
  // 1.
  config.faults.unplugAtRequest = RequestRef{RequestKind::blockCommit, kTargetDevice, 2};
  config.faults.replugAfterMs = 50;
  const int id = emulator.addReceiver(config);
  Link link(*backend, receiverPath(0, id), 0);
  Uploader dongle(link, kTargetDongle, 0, makeBody(1000, 5));
  ASSERT_TRUE(dongle.run());  // commits of the other channel do not count
  // 3000 bytes make three blocks of 1024, 1024 and 952 bytes, so the receiver disappears in the
  // middle of a transfer.
  Uploader up(link, kTargetDevice, 0, makeBody(3000, 6));
  ASSERT_TRUE(up.startWithFirstBlock());
  EXPECT_FALSE(up.transferBlock(1));
  EXPECT_EQ(link.lastRead(), -1);
  const auto notices = recorder.waitFor(3);
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, receiverPath(0, id)}, {false, receiverPath(0, id)}, {true, receiverPath(0, id)}};
  EXPECT_EQ(notices, expected);
  EXPECT_TRUE(emulator.pluggedIn(id));
  // Just block 0. The commit of block 1 was not applied, and the part received before is still
  // there after the re-plug.
  EXPECT_EQ(emulator.receivedImage(id, kTargetDevice).size(), 1024u);
  // One commit from the dongle's single block and two from the device. The commit that pulled the
  // receiver out is counted although it had no effect, unlike a lost request.
  EXPECT_EQ(emulator.counters(id).count(RequestKind::blockCommit), 3u);
}

// ---- A receiver that stops taking reports (a wedged endpoint)

struct StopTakingCase {
  const char* name;
  void (*apply)(Faults&);
};
void PrintTo(const StopTakingCase& c, std::ostream* os) { *os << c.name; }

class EmulatorStopsTaking : public ::testing::TestWithParam<StopTakingCase> {};

// Both forms of the fault wedge it at block 1 of the trackball's transfer: that block's first packet
// and every later write fail with the time-out's code, on every interface and channel, nothing is
// answered; after a re-plug it takes reports again.
TEST_P(EmulatorStopsTaking, FailsEveryWriteFromTheChosenPointUntilReplugged) {
  Emulator emulator;
  ReceiverConfig config;
  GetParam().apply(config.faults);
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  // 2500 bytes are three blocks and 79 packets, so this transfer passes both block 1 and packet
  // 33. A fault that ignored the channel would already strike here.
  Uploader dongle(link, kTargetDongle, 0, makeBody(2500, 5));
  ASSERT_TRUE(dongle.run());  // blocks of the other channel do not count
  Uploader up(link, kTargetDevice, 0, makeBody(3000, 6));
  ASSERT_TRUE(up.startWithFirstBlock());

  EXPECT_FALSE(up.sendPacket(1, 0));
  EXPECT_EQ(link.device().lastWriteError(), takesNoReportsError());
  // A request of another kind must fail too: from here on the receiver refuses writes in general,
  // not just upgrade data.
  EXPECT_FALSE(link.send(kDongleVersionQuery));
  EXPECT_EQ(link.device().lastWriteError(), takesNoReportsError());
  // Reads see nothing, and the receiver stays on the bus.
  EXPECT_FALSE(link.next(50));
  EXPECT_EQ(link.lastRead(), 0);
  EXPECT_TRUE(emulator.pluggedIn(id));
  Counters counters = emulator.counters(id);
  // The refused packet and the refused version query. Neither counts as a request received, as the
  // zero on the next line shows for the query.
  EXPECT_EQ(counters.notTaken, 2u);
  EXPECT_EQ(counters.count(RequestKind::dongleVersionQuery), 0u);
  EXPECT_EQ(emulator.receivedImage(id, kTargetDevice).size(), 1024u);

  ASSERT_TRUE(emulator.unplug(id));
  ASSERT_TRUE(emulator.plug(id));
  // A new link on the same path, because the first one was opened before the unplug.
  Link again(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(again.open());
  EXPECT_TRUE(again.ask(kDongleVersionQuery));
  Uploader restarted(again, kTargetDevice, 0, makeBody(3000, 6));
  EXPECT_TRUE(restarted.run());  // the fault happens once
}

INSTANTIATE_TEST_SUITE_P(
    Forms, EmulatorStopsTaking,
    ::testing::Values(StopTakingCase{"at_block",
                                     [](Faults& f) {
                                       // Blocks are counted from 0, so 1 is the second block. The
                                       // request form below counts from 1.
                                       f.stopTakingAtBlock = BlockRef{kTargetDevice, 1};
                                     }},
                      // Packet 33 of the trackball's data is block 1's first: block 0 has 32.
                      StopTakingCase{"at_request",
                                     [](Faults& f) {
                                       f.stopTakingAtRequest = RequestRef{RequestKind::upgradeData, kTargetDevice, 33};
                                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Packet and commit faults

struct PacketFaultCase {
  const char* name;
  // Picks the list that gets the packet reference and also decides what the receiver's status must
  // say: a dropped packet is reported missing, a corrupted one as received but with a wrong sum.
  bool corrupt;  // else dropped
};
void PrintTo(const PacketFaultCase& c, std::ostream* os) { *os << c.name; }

class EmulatorPacketFaults : public ::testing::TestWithParam<PacketFaultCase> {};

TEST_P(EmulatorPacketFaults, HitsTheChosenPacketOnceOnItsChannel) {
  const PacketFaultCase& c = GetParam();
  Emulator emulator;
  ReceiverConfig config;
  (c.corrupt ? config.faults.corruptPackets : config.faults.dropPackets).push_back(PacketRef{kTargetDevice, 1, 3});
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  const std::vector<std::uint8_t> body = makeBody(2500, 9);
  Uploader up(link, kTargetDevice, 0, body);
  ASSERT_TRUE(up.start());
  const auto first = up.transferBlock(0);
  ASSERT_TRUE(first);
  ASSERT_EQ((*first)[2], 1);

  // Sending the block and asking for its status are done separately here. transferBlock() would go
  // on to repair the damage and commit before the test could look at it.
  ASSERT_TRUE(up.sendBlock(1));
  const auto status = up.check(1);
  ASSERT_TRUE(status);
  for (int i = 0; i < up.packetCount(1); ++i) {
    // For a drop the right side is false at i = 3 alone, so that one packet must be missing. For
    // corruption it is true for all packets of the block.
    EXPECT_EQ(Uploader::received(*status, i), c.corrupt || i != 3) << "packet " << i;
  }
  if (c.corrupt) {
    // As the packet map looks complete, the sum at offset 6 of the status is what gives the
    // corruption away.
    EXPECT_NE(le32(*status, 6), up.blockSum(1));
  }
  // The tool's recovery (resend the gap or the whole block) then succeeds.
  const auto ack = up.transferBlock(1);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)[2], 1);
  const auto last = up.transferBlock(2);
  ASSERT_TRUE(last);
  ASSERT_TRUE(up.end());
  ASSERT_TRUE(up.verdict(true));
  EXPECT_EQ(emulator.receivedImage(id, kTargetDevice), body);

  // The same packet on the other channel is not touched.
  Uploader dongle(link, kTargetDongle, 0, body);
  // The same body again, so the dongle's transfer has a block 1 with a packet 3 too. The counters
  // below cover both transfers and must still show a single hit.
  ASSERT_TRUE(dongle.run());
  EXPECT_EQ(emulator.receivedImage(id, kTargetDongle), body);
  const Counters counters = emulator.counters(id);
  EXPECT_EQ(counters.packetsDropped, c.corrupt ? 0u : 1u);
  EXPECT_EQ(counters.packetsCorrupted, c.corrupt ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, EmulatorPacketFaults,
                         ::testing::Values(PacketFaultCase{"drop", false}, PacketFaultCase{"corrupt", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal strikes one commit of one block; repeating that commit is enough to get past it.
TEST(EmulatorCommitFaults, RefusesTheChosenCommitOnce) {
  Emulator emulator;
  ReceiverConfig config;
  config.faults.refuseCommits = {BlockRef{kTargetDongle, 1}};
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  Uploader up(link, kTargetDongle, 0, makeBody(3000, 6));
  ASSERT_TRUE(up.start());
  const auto zero = up.transferBlock(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ((*zero)[2], 1);
  const auto refused = up.transferBlock(1);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[2], 0);
  EXPECT_EQ((*refused)[4], 1);
  // Just the commit is repeated, without the packets. It is accepted, so the refusal did not
  // discard the data of the block.
  const auto accepted = up.commit(1);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)[2], 1);
  EXPECT_EQ(emulator.counters(id).commitsRefused, 1u);
}

// Differs from the unplug at a request in when the receiver leaves: here the commit is applied and
// acknowledged first, and then the receiver goes.
TEST(EmulatorCommitFaults, UnplugsAfterTheChosenCommitAndComesBack) {
  Emulator emulator;
  const auto backend = emulator.createBackend();
  NoticeRecorder recorder(*backend);
  ReceiverConfig config;
  config.faults.unplugAfterCommit = BlockRef{kTargetDevice, 1};
  config.faults.replugAfterMs = 50;
  const int id = emulator.addReceiver(config);
  Link link(*backend, receiverPath(0, id), 0);
  Uploader up(link, kTargetDevice, 0, makeBody(4000, 6));
  ASSERT_TRUE(up.start());
  for (int block = 0; block < 2; ++block) {
    const auto ack = up.transferBlock(block);
    ASSERT_TRUE(ack);
    // Checked for block 1 as well: the acknowledgement of the commit that triggers the unplug
    // still reaches the client.
    EXPECT_EQ((*ack)[2], 1);
  }
  EXPECT_FALSE(link.next(3000));
  EXPECT_EQ(link.lastRead(), -1);
  const auto notices = recorder.waitFor(3);
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, receiverPath(0, id)}, {false, receiverPath(0, id)}, {true, receiverPath(0, id)}};
  EXPECT_EQ(notices, expected);
  EXPECT_TRUE(emulator.pluggedIn(id));
  // The re-plug forgets that a transfer was running but keeps the bytes. Two committed blocks of
  // 1024 give the 2048 below.
  EXPECT_FALSE(emulator.transfer(id, kTargetDevice).started);
  EXPECT_EQ(emulator.receivedImage(id, kTargetDevice).size(), 2048u);
}

// ---- Link faults and several receivers

TEST(EmulatorLinkFaults, FlappingLinkAlternatesNotices) {
  Emulator emulator;
  ReceiverConfig config;
  config.faults.linkFlapMs = 20;
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  // The first change may come before the interface is open; from then on they alternate.
  const auto first = link.await(msgtype::kLinkNotice);
  ASSERT_TRUE(first);
  // XOR with 1 swaps 0 and 1. If the first notice says 1, the next four must say 0, 1, 0, 1; a
  // repeated or skipped state breaks the pattern.
  int expected = (*first)[2] ^ 1;
  for (int i = 0; i < 4; ++i) {
    const auto notice = link.await(msgtype::kLinkNotice);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)[2], expected);
    expected ^= 1;
  }
}

// The two receivers differ in version and in faults, so an answer or a counter that ended up with
// the wrong one would show.
TEST(EmulatorSeveralReceivers, EachAnswersForItselfAndUnplugsAlone) {
  Emulator emulator;
  ReceiverConfig a;
  a.dongleVersion = makeVersionBlock(1, 1, 1, 1);
  ReceiverConfig b;
  b.dongleVersion = makeVersionBlock(2, 2, 2, 2);
  b.faults.lossProbability = 1.0;
  const int ida = emulator.addReceiver(a);
  const int idb = emulator.addReceiver(b);
  const auto backend = emulator.createBackend();
  Link la(*backend, receiverPath(0, ida), 0);
  Link lb(*backend, receiverPath(0, idb), 0);
  ASSERT_TRUE(la.open() && lb.open());

  const auto va = la.ask(kDongleVersionQuery, 0x02);
  ASSERT_TRUE(va);
  EXPECT_EQ((*va)[4 + 6], 1);
  ASSERT_TRUE(lb.send(kDongleVersionQuery));
  EXPECT_FALSE(lb.next(0));
  EXPECT_EQ(emulator.counters(idb).lost, 1u);
  EXPECT_EQ(emulator.counters(ida).lost, 0u);

  ASSERT_TRUE(emulator.unplug(idb));
  // Asked after the other receiver is gone: its unplug must not disturb a link that is already
  // open.
  EXPECT_TRUE(la.ask(kLinkStateQuery, 0x03));
  const auto list = backend->enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, receiverPath(0, ida));
}

}  // namespace
}  // namespace orbitrack::emu::testing
