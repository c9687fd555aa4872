/*
 * Turns the bytes of a fuzz input into reports written to an emulated receiver, and judges each
 * write by what it changed in the receiver's counters. run() picks operations, which end in
 * send(); send() takes the counters before and after the write, and checkWrite() works out from
 * the message what their differences must be. The answers that the counters report are then read
 * back and matched to the request, and the state of both upgrade targets is checked. The counters
 * taken at construction and the tally of accepted writes carry over to finish(), which belongs
 * after the last operation and compares the totals.
 */
#include "fuzz/emulator_rig.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "build_settings.h"
#include "emulator/emulator_state.h"
#include "fuzz/fuzz_check.h"
#include "protocol/report_framing.h"
#include "protocol/status_messages.h"
#include "protocol/tea.h"

namespace orbitrack::fuzz::requests {

namespace {

// The restarts after the finish commands, and the pause before them, take this long, so the
// timer thread never acts within an input: what an input does depends on its bytes alone, and a
// receiver restored from a saved state is still on the bus.
constexpr int kRestartMs = 3'600'000;

// The bytes of an answer's message the checks read, one enciphered block.
constexpr std::size_t kReadBytes = 8;

}  // namespace

// Each bit adds its own fault and leaves the others alone, so bits combine freely. kLinkDown sets
// nothing here; receiverConfig() turns it into linkUp.
emu::Faults faultsOf(std::uint8_t bits) {
  emu::Faults f;
  if (bits & faultbit::kLoss) f.lossProbability = 0.2;
  if (bits & faultbit::kDrop) f.dropPackets = {{kTargetDevice, 0, 1}, {kTargetDongle, 0, 1}};
  if (bits & faultbit::kCorrupt) f.corruptPackets = {{kTargetDevice, 0, 0}, {kTargetDongle, 0, 0}};
  if (bits & faultbit::kRefuse) f.refuseCommits = {{kTargetDevice, 0}, {kTargetDongle, 0}};
  if (bits & faultbit::kSilence) f.silent = {{emu::RequestKind::blockCheck, kTargetDongle}};
  if (bits & faultbit::kDuplicate) f.duplicateProbability = 0.3;
  if (bits & faultbit::kNoise) f.unknownMessageProbability = 0.3;
  return f;
}

emu::ReceiverConfig receiverConfig(const Setup& setup, std::uint8_t faultBits) {
  emu::ReceiverConfig config;
  config.interfaces[0].usagePage = usagePageOfVariant(setup.variant);
  // The rig's constructor compares these lengths with the opened interface's, so both must come
  // from the same setup.
  config.interfaces[0].inputLength = setup.lengths.input;
  config.interfaces[0].outputLength = setup.lengths.output;
  config.linkUp = (faultBits & faultbit::kLinkDown) == 0;
  config.restartDelayMs = kRestartMs;
  config.deviceRestartMs = kRestartMs;
  config.actAfterAnswerMs = kRestartMs;
  config.faults = faultsOf(faultBits);
  return config;
}

namespace {

// The 0 for other kinds is never compared: status kinds are checked field by field instead, and
// for data packets and unknown requests checkWrite() has already required that no answer was sent.
std::uint8_t answerKindOf(emu::RequestKind kind) {
  switch (kind) {
    case emu::RequestKind::upgradeStart: return upgrademsg::kStartAck;
    case emu::RequestKind::blockCheck: return upgrademsg::kBlockStatus;
    case emu::RequestKind::blockCommit: return upgrademsg::kCommitAck;
    case emu::RequestKind::imageEnd: return upgrademsg::kImageTotal;
    case emu::RequestKind::imageVerdict: return upgrademsg::kUpgradeDone;
    default: return 0;
  }
}

// Defined by exclusion: a new request kind that isUpgradeRequest() does not cover counts as
// status, and its answer must then echo group, command and flags.
bool isStatusKind(emu::RequestKind kind) { return !emu::isUpgradeRequest(kind) && kind != emu::RequestKind::unknown; }

// The order is checked before subtracting because the counters are unsigned: 5 before and 4 after
// would otherwise wrap to a huge difference.
std::uint64_t delta(std::uint64_t before, std::uint64_t after) {
  require(after >= before, "a counter went back");
  return after - before;
}

bool isNotice(const Message& a) {
  return a[0] == msgtype::kLinkNotice && a[1] == statusmsg::kLinkNoticeCode && a[2] <= 1;
}
// Only the bits of kMask count, so a type with other bits set is still known. readAnswers()
// accepts as noise only types that fail this test.
bool isKnownType(std::uint8_t type) {
  const int t = type & msgtype::kMask;
  return t == msgtype::kDevice || t == msgtype::kDongle || t == msgtype::kLinkNotice || t == msgtype::kDongleUpgrade ||
         t == msgtype::kDeviceUpgrade;
}

// Copies the bytes in from index `at`, leaves the rest zero and cuts what does not fit. `at` must
// not exceed the message size, or the unsigned subtraction wraps.
Message messageFrom(std::span<const std::uint8_t> bytes, std::size_t at = 0) {
  Message m{};
  std::copy_n(bytes.begin(), std::min(bytes.size(), m.size() - at), m.begin() + static_cast<std::ptrdiff_t>(at));
  return m;
}

}  // namespace

// Keeps references to the emulator and the device, so both must outlive the rig. Between here and
// finish(), reports must reach this receiver through the rig alone, or accepted_ no longer matches
// the counters.
RequestRig::RequestRig(emu::Emulator& emulator, hid::Device& device, int id, const Setup& setup, std::uint8_t faultBits)
    : variant_(setup.variant),
      lengths_(setup.lengths),
      faultBits_(faultBits),
      id_(id),
      emulator_(emulator),
      device_(device),
      start_(emulator.counters(id)) {
  require(device_.inputReportLength() == lengths_.input && device_.outputReportLength() == lengths_.output,
          "the interface's report lengths are not its configuration's");
}

// What the receiver deciphers from an enciphered message is the message cut to the report, so the
// checks take that instead of deciphering the report once more.
void RequestRig::sendMessage(const Message& m) {
  Message carried{};
  // One byte of the report is its ID, so a 65-byte report carries 64 message bytes; with a shorter
  // report the tail stays zero here, as it never reaches the receiver.
  std::copy_n(m.begin(), std::min(m.size(), static_cast<std::size_t>(lengths_.output - 1)), carried.begin());
  reportBuffer_.resize(static_cast<std::size_t>(lengths_.output));
  framing::frameReport(m, variant_, reportBuffer_, settings::kReportKey);
  send(reportBuffer_, &carried);
}

void RequestRig::send(std::span<const std::uint8_t> report, const Message* carried) {
  // The two snapshots enclose nothing but the write, so each difference belongs to this one
  // report.
  const emu::Counters before = emulator_.counters(id_);
  const int written = device_.write(report.data(), report.size());
  const emu::Counters after = emulator_.counters(id_);
  if (written >= 0) ++accepted_;
  checkWrite(report, carried, written, before, after);
  checkTransfers();
}

void RequestRig::finish() {
  // What is left to read: only link notices (an answer sent twice by mistake shows here).
  while (const std::optional<Message> left = readOne()) require(isNotice(*left), "a report that answers nothing");
  // Taken after the queue is drained. With 10 reports written and 2 lost, the request counters of
  // the various kinds, unknown included, must add up to 8.
  const emu::Counters c = emulator_.counters(id_);
  const std::uint64_t reports = delta(start_.outputReports, c.outputReports);
  const std::uint64_t lost = delta(start_.lost, c.lost);
  require(reports == accepted_, "output reports counted other than written");
  require(lost <= reports, "more reports lost than written");
  std::uint64_t requests = 0;
  for (std::size_t k = 0; k < emu::kRequestKindCount; ++k) requests += delta(start_.requests[k], c.requests[k]);
  require(requests + lost == reports, "output reports that are neither requests nor lost");
}

// The next report waiting, with the first 8 bytes of its message deciphered as the tool's
// reader deciphers them (every check reads the message's type, kind, group, command and flags,
// all in bytes 0 to 3); nullopt when none waits.
std::optional<Message> RequestRig::readOne() {
  std::vector<std::uint8_t>& buffer = readBuffer_;
  // The 16 spare bytes let a report that is too long show up as a wrong length instead of being
  // cut to the expected one.
  buffer.assign(static_cast<std::size_t>(lengths_.input) + 16, 0);
  const int n = device_.read(buffer.data(), buffer.size(), 0);
  // A failed read and an empty queue look the same here: finish() stops on either, while
  // readAnswers() fails because it still expects an answer.
  if (n <= 0) return std::nullopt;
  // For an input length of 65, variant 1 must deliver 65 bytes and the others 64.
  const int delivered = variant_ == 1 ? lengths_.input : lengths_.input - 1;  // ID 0 is not delivered
  require(n == delivered, "an input report not of the interface's input length");
  require(variant_ != 1 || buffer[0] == framing::kVariant1ReportId, "a variant 1 input report without 0xFB");
  const std::size_t at = variant_ == 1 ? 1 : 0;  // ID 0 is not delivered
  // Zero blocks when the report is too short to hold one; its bytes are then taken as they are. A
  // check that needs message bytes past the first 8 must raise both this limit and kReadBytes.
  const std::size_t blocks = std::min<std::size_t>(1, framing::cipherBlocks(variant_, lengths_.input));
  tea::decipher(buffer.data() + at, blocks, settings::kReportKey);
  Message m{};
  std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(at), kReadBytes, m.begin());
  return m;
}

// The message a report of any length carries, padded as the receiver pads it.
Message RequestRig::openPadded(std::span<const std::uint8_t> report) {
  std::vector<std::uint8_t>& padded = padBuffer_;
  padded.assign(report.begin(), report.end());
  // The zeros go in before deciphering, so they are deciphered too and generally do not come out
  // as zeros. With an output length of 65, a 3-byte report gains 62 of them; a longer report keeps
  // its length.
  if (padded.size() < static_cast<std::size_t>(lengths_.output))
    padded.resize(static_cast<std::size_t>(lengths_.output), 0);
  return framing::openOutputReport(padded.data(), padded.size(), variant_, settings::kReportKey);
}

// A failed write must leave the report count alone and ends the check early. For a successful one
// the checks go from the report count to the request kind, then to the outcome and the answers,
// each step relying on the ones before.
void RequestRig::checkWrite(std::span<const std::uint8_t> report, const Message* carried, int written,
                            const emu::Counters& before, const emu::Counters& after) {
  const std::uint8_t reportId = variant_ == 1 ? framing::kVariant1ReportId : 0;
  // Asked after the write: a receiver still on the bus now was there during the write, so a
  // non-empty report can only have failed for its ID.
  const bool onBus = emulator_.pluggedIn(id_);  // once off, it stays off within an input
  require(after.notices >= before.notices, "a counter went back");
  if (written < 0) {
    require(after.outputReports == before.outputReports, "a failed write counted as a report");
    if (onBus && !report.empty()) {
      require(report[0] != reportId, "a write with the interface's report ID failed on the bus");
      require(delta(before.badReportId, after.badReportId) == 1, "a refused report ID not counted");
    }
    return;
  }
  require(!report.empty() && report[0] == reportId, "a write with another report ID succeeded");
  // With an output length of 65, a 3-byte report gives 65 and a 70-byte one gives 70.
  require(written == static_cast<int>(std::max<std::size_t>(report.size(), static_cast<std::size_t>(lengths_.output))),
          "a write did not give the padded length");
  require(delta(before.outputReports, after.outputReports) == 1, "a write not counted as one output report");
  require(after.badReportId == before.badReportId, "a good report ID counted as bad");

  const Message m = carried != nullptr ? *carried : openPadded(report);
  const emu::RequestKind kind = emu::classifyRequest(m);

  const std::uint64_t lost = delta(before.lost, after.lost);
  require(lost <= 1 && (lost == 0 || (faultBits_ & faultbit::kLoss) != 0), "a report lost without the loss fault");
  for (std::size_t k = 0; k < emu::kRequestKindCount; ++k) {
    // A lost report counts under no kind; otherwise exactly the kind of its message goes up by
    // one, and unknown is a kind like the others here.
    const std::uint64_t expected = lost == 0 && k == static_cast<std::size_t>(kind) ? 1 : 0;
    require(delta(before.requests[k], after.requests[k]) == expected, "a request counted under another kind");
  }

  const std::uint64_t stored = delta(before.packetsStored, after.packetsStored);
  const std::uint64_t rejected = delta(before.packetsRejected, after.packetsRejected);
  const std::uint64_t dropped = delta(before.packetsDropped, after.packetsDropped);
  const std::uint64_t corrupted = delta(before.packetsCorrupted, after.packetsCorrupted);
  const std::uint64_t ignored = delta(before.ignored, after.ignored);
  const std::uint64_t silenced = delta(before.silenced, after.silenced);
  const std::uint64_t commits =
      delta(before.commitsAccepted, after.commitsAccepted) + delta(before.commitsRefused, after.commitsRefused);
  require(ignored + silenced <= 1, "one request both ignored and silenced");
  // Damaged packets are a subset of the stored ones, which is why they are left out of the sum of
  // outcomes below.
  require(corrupted <= stored, "a damaged packet that was not stored");
  // An unknown request is counted but not acted on, so from here it is treated like a lost one.
  const bool heard = lost == 0 && kind != emu::RequestKind::unknown;
  if (heard && kind == emu::RequestKind::upgradeData) {
    require(stored + rejected + dropped + ignored + silenced == 1, "a data packet without exactly one outcome");
  } else {
    require(stored + rejected + dropped == 0, "a packet outcome for a request that is no data packet");
  }
  if (!heard) require(ignored + silenced == 0, "a request nobody heard was ignored or silenced");
  require(commits <= (heard && kind == emu::RequestKind::blockCommit ? 1u : 0u),
          "a commit outcome for another request");
  if (commits == 1) require(ignored + silenced == 0, "a commit both judged and ignored");

  // Data packets get no answer even when stored; the sender learns of them through later requests
  // such as the block check.
  const bool answered = heard && kind != emu::RequestKind::upgradeData && ignored + silenced == 0;
  const std::uint64_t answers = delta(before.answers, after.answers);
  const std::uint64_t most = (faultBits_ & faultbit::kDuplicate) != 0 ? 2 : 1;
  require(answered ? answers >= 1 && answers <= most : answers == 0, "answers sent other than for an acted-on request");
  readAnswers(m, kind, answers);
}

// Reads the `sent` answers to a request, with the link notices and (with the noise fault) the
// noise among them. Reading stops at the last answer: a read that finds nothing waits in the
// emulator's queue, and one per request would be most of the time spent. A report too many is
// read with the next request's, or at the end, and answers nothing there.
void RequestRig::readAnswers(const Message& request, emu::RequestKind kind, std::uint64_t sent) {
  std::uint64_t answers = 0;
  std::uint64_t noise = 0;
  while (answers < sent) {
    const std::optional<Message> read = readOne();
    require(read.has_value(), "an answer sent was not there to read");
    const Message& a = *read;
    // Notices are skipped before the type comparison, which would otherwise reject them as
    // answering nothing.
    if (isNotice(a)) continue;
    if (a[0] != request[0]) {
      require((faultBits_ & faultbit::kNoise) != 0 && !isKnownType(a[0]), "a report that answers nothing");
      ++noise;
      continue;
    }
    ++answers;
    if (isStatusKind(kind)) {
      require(a[1] == request[1] && a[2] == request[2], "a status answer for another group or command");
      // The answer keeps the request's kFlagBit and adds kDoneFlag; any other request flag must be
      // gone.
      require(a[3] == ((request[3] & statusmsg::kFlagBit) | statusmsg::kDoneFlag), "a status answer's flags");
    } else {
      require(a[1] == answerKindOf(kind), "an upgrade answer of the wrong kind");
    }
  }
  // At most one noise report per answer: a duplicated answer allows two, a single one only one.
  require(noise <= answers, "more noise than answers");
}

// Looks at both targets after each write, failed ones included, so a request for one target that
// upsets the other is caught at once.
void RequestRig::checkTransfers() {
  for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
    const emu::TransferState t = emulator_.transfer(id_, target);
    // Rounds up in 64 bits, so a length near its type's limit cannot overflow: with 1024-byte
    // blocks, a body of 2500 bytes gives 3523 / 1024 = 3 blocks.
    const std::uint64_t blocks = (std::uint64_t{t.bodyLength} + kBlockSize - 1) / kBlockSize;
    require(t.nextBlock >= 0 && static_cast<std::uint64_t>(t.nextBlock) <= blocks,
            "a target expects a block past its declared body");
    const std::vector<std::uint8_t> image = emulator_.receivedImage(id_, target);
    require(image.size() <= t.bodyLength, "a target stored more than its declared body");
    // The last block may be short, hence the minimum: for a 2500-byte body, nextBlock 2 means 2048
    // bytes stored, and 3 means 2500 rather than 3072.
    const std::uint64_t committed =
        std::min<std::uint64_t>(t.bodyLength, std::uint64_t{kBlockSize} * static_cast<std::uint64_t>(t.nextBlock));
    require(image.size() == committed, "a target stored other than its committed blocks");
  }
}

void RequestRig::run(InputReader& in) {
  while (!in.empty()) {
    // The remainder makes any byte a valid operation, and each round uses up at least this byte,
    // so the loop ends. Seeds write the Op values directly, so renumbering them changes what
    // existing inputs do.
    switch (static_cast<Op>(in.u8() % static_cast<std::uint8_t>(Op::count))) {
      case Op::message: sendMessage(messageFrom(in.bytes(in.u8()))); break;
      case Op::raw: send(in.bytes(in.u8())); break;
      case Op::upgrade: {
        // Target, kind and length are read in separate statements because their order is the input
        // format. The payload starts at byte 2, leaving bytes 0 and 1 for the type and kind set
        // below.
        const bool device = (in.u8() & 1) != 0;
        const std::uint8_t kind = kUpgradeKinds[in.u8() % std::size(kUpgradeKinds)];
        Message m = messageFrom(in.bytes(in.u8()), 2);
        m[0] = device ? msgtype::kDeviceUpgrade : msgtype::kDongleUpgrade;
        m[1] = kind;
        sendMessage(m);
        break;
      }
      // The input byte is an index into kStatusCodes, not a code, so reordering that table changes
      // what stored inputs ask for.
      case Op::status: sendMessage(status::requestPayload(kStatusCodes[in.u8() % std::size(kStatusCodes)])); break;
      case Op::count: break;
    }
  }
}

}  // namespace orbitrack::fuzz::requests
