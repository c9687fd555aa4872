// What the emulated receiver hears, fuzzed, through whole exchanges: one receiver per input, of
// the variant, report lengths, logging and immediate faults the first two bytes pick, opened
// through its in-process back end as the tool opens it; one emulator (and timer thread) serves
// the whole run, reset before each input. The operations and the checks are RequestRig's.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "emulator/emulator.h"
#include "fuzz/emulator_rig.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;
using namespace orbitrack::fuzz::requests;

namespace {

// The receiver of one input, added to the emulator and opened; it goes with the input, so that
// the run keeps no memory from one input to the next (libFuzzer would look for a leak after each).
class Receiver {
 public:
  Receiver(emu::Emulator& emulator, hid::Backend& backend, const Setup& setup, std::uint8_t faultBits)
      : emulator_(emulator) {
    emulator_.reset();
    emulator_.setLogger(setup.logging ? [](const std::string&) {} : std::function<void(const std::string&)>());
    require(emulator_.addReceiver(receiverConfig(setup, faultBits)) == 0,
            "a reset emulator's receiver is not receiver 0");
    const auto interfaces = backend.enumerate();
    require(interfaces.size() == 1, "the receiver's interface is not listed");
    device_ = backend.openPath(interfaces[0].path).device;
    require(device_ != nullptr, "the receiver's interface does not open");
  }
  ~Receiver() {
    device_.reset();
    emulator_.reset();
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  hid::Device& device() { return *device_; }

 private:
  emu::Emulator& emulator_;
  std::unique_ptr<hid::Device> device_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const Setup setup = setupOf(in.u8());
  const std::uint8_t faults = in.u8();
  static emu::Emulator emulator;
  static const std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  Receiver receiver(emulator, *backend, setup, faults);
  RequestRig rig(emulator, receiver.device(), 0, setup, faults);
  rig.run(in);
  rig.finish();
  return 0;
}
