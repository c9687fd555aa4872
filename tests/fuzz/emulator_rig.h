#pragma once
// The emulated receiver under a tool that sends it anything, shared by emulator_requests (one
// receiver per input, whole upgrades) and emulator_request (a few requests from a saved state).
// Every operation writes one output report: messages enciphered with the build's key (so the
// search reaches the message fields), upgrade requests of any content, status requests, and raw
// reports of any length and report ID. The answers are read right after each write.
//
// Checked after every write:
// - the write succeeds exactly for a report with the interface's report ID while the receiver is
//   on the bus, and then counts as one output report, as one request of the kind it deciphers to
//   or as lost;
// - one request has one outcome: a data packet is stored, rejected, dropped, ignored or silenced;
//   only commits count as commits; an answer is sent exactly for a request the receiver acts on
//   (twice at most, with the duplicate fault), and reaches the reader at once;
// - every report read has the interface's input length, and is the answer to that request (its
//   type, and for status requests group, command and flags), a link notice, or noise that the
//   noise fault sends before an answer;
// - neither target expects a block past its declared body, and what a target stored is its
//   committed blocks, never longer than the declared body.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emulator/emulator.h"
#include "fuzz/emulator_requests.h"
#include "fuzz/fuzz_input.h"
#include "protocol/messages.h"
#include "transport/hid_transport.h"

namespace orbitrack::fuzz::requests {

// The receiver's faults of a faults byte (see faultbit), all of which act at once.
[[nodiscard]] emu::Faults faultsOf(std::uint8_t bits);
// A receiver of the setup with the faults byte's faults and link; its restarts after the finish
// commands, and the pause before them, take an hour, so the timer thread does not act within an
// input.
[[nodiscard]] emu::ReceiverConfig receiverConfig(const Setup& setup, std::uint8_t faultBits);

// Writes the operations to receiver `id` through its open interface and checks each write and
// what it answers; finish() checks what is left at the end. Counts from the receiver's counters
// as they were when the rig was made.
class RequestRig {
 public:
  RequestRig(emu::Emulator& emulator, hid::Device& device, int id, const Setup& setup, std::uint8_t faultBits);

  // Enciphered into an output report of the interface's length.
  void sendMessage(const Message& m);
  // Written exactly as given; `carried`: the message the report carries, if known (otherwise the
  // report is deciphered).
  void send(std::span<const std::uint8_t> report, const Message* carried = nullptr);
  // Runs the operations of the rest of the input (see Op).
  void run(InputReader& in);
  void finish();

 private:
  std::optional<Message> readOne();
  [[nodiscard]] Message openPadded(std::span<const std::uint8_t> report);
  void checkWrite(std::span<const std::uint8_t> report, const Message* carried, int written,
                  const emu::Counters& before, const emu::Counters& after);
  void readAnswers(const Message& request, emu::RequestKind kind, std::uint64_t sent);
  void checkTransfers();

  int variant_;
  Lengths lengths_;
  std::uint8_t faultBits_;
  int id_;
  emu::Emulator& emulator_;
  hid::Device& device_;
  emu::Counters start_;
  std::uint64_t accepted_ = 0;
  // Kept across the input's writes and reads, so that each allocates no buffer of its own.
  std::vector<std::uint8_t> reportBuffer_;
  std::vector<std::uint8_t> padBuffer_;
  std::vector<std::uint8_t> readBuffer_;
};

}  // namespace orbitrack::fuzz::requests
