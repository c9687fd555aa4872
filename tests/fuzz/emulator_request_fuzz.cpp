// What the emulated receiver makes of a few requests in any state an upgrade goes through: the
// operations and checks of emulator_requests (RequestRig), from a saved state instead of from the
// start. Twelve receivers, one of each variant and report lengths, live for the whole run, opened
// once through the in-process back end; before each input the one the setup byte picks is put back
// (Emulator::restore) into the state the input names: where the first messages of one of the
// tool's recorded exchanges left it (see StateRef). A state is made the first time an input names
// it, by writing the messages past the longest prefix saved so far, checked as every write is, and
// saved with every state on the way; the faults byte's faults then act on the input's own
// operations, so each input costs its few writes, not a whole upgrade.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emulator/emulator.h"
#include "fuzz/connection_script.h"
#include "fuzz/emulator_rig.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_input.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;
using namespace orbitrack::fuzz::requests;

namespace {

// The prefixes a state byte names.
constexpr std::size_t kPrefixes = 256;

// One receiver of each setup (logging aside) and its open interface.
struct Station {
  int id = 0;
  Setup setup{};
  std::unique_ptr<hid::Device> device;
  emu::ReceiverSnapshot fresh;
};

class Stations {
 public:
  Stations() : backend_(emulator_.createBackend()) {
    for (int i = 0; i < kSetups; ++i) {
      Station station;
      station.setup = setupOf(static_cast<std::uint8_t>(i));
      station.id = emulator_.addReceiver(receiverConfig(station.setup, 0));
      require(station.id == i, "the receivers are not numbered in the order they were added");
      stations_.push_back(std::move(station));
    }
    const auto interfaces = backend_->enumerate();
    require(interfaces.size() == stations_.size(), "not every receiver's interface is listed");
    for (Station& station : stations_) {
      station.device = backend_->openPath(interfaces[static_cast<std::size_t>(station.id)].path).device;
      require(station.device != nullptr, "a receiver's interface does not open");
      const std::optional<emu::ReceiverSnapshot> fresh = emulator_.snapshot(station.id);
      require(fresh.has_value(), "a receiver just added is off the bus");
      station.fresh = *fresh;
    }
    for (const ConnectionScript& script : connectionScripts()) messages_.push_back(toolMessages(script));
    saved_.resize(stations_.size() * messages_.size() * kPrefixes);
  }

  emu::Emulator& emulator() { return emulator_; }

  // The station of the setup byte, put into the state, with the logger that the setup asks for.
  Station& prepare(std::uint8_t setupByte, StateRef state) {
    const Setup setup = setupOf(setupByte);
    if (setup.logging != logging_) {
      emulator_.setLogger(setup.logging ? [](const std::string&) {} : std::function<void(const std::string&)>());
      logging_ = setup.logging;
    }
    Station& station = stations_[static_cast<std::size_t>(setupByte % kSetups)];
    const std::size_t script = state.script % messages_.size();
    const std::vector<Message>& messages = messages_[script];
    const std::size_t prefix = state.prefix % (messages.size() + 1);
    std::optional<emu::ReceiverSnapshot>* saved =
        &saved_[(static_cast<std::size_t>(station.id) * messages_.size() + script) * kPrefixes];
    if (!saved[prefix]) {
      // From the longest prefix saved so far (the receiver as added, at least), saving each
      // state on the way: every state of an exchange costs one write, once.
      std::size_t from = prefix;
      while (from > 0 && !saved[from]) --from;
      require(emulator_.restore(station.id, from > 0 ? *saved[from] : station.fresh),
              "a receiver could not be put back into a saved state");
      RequestRig rig(emulator_, *station.device, station.id, station.setup, 0);
      for (std::size_t i = from; i < prefix; ++i) {
        rig.sendMessage(messages[i]);
        saved[i + 1] = emulator_.snapshot(station.id);
        require(saved[i + 1].has_value(), "the tool's own messages took a receiver off the bus");
      }
      rig.finish();
    }
    require(emulator_.restore(station.id, prefix > 0 ? *saved[prefix] : station.fresh),
            "a receiver could not be put back into a saved state");
    return station;
  }

 private:
  emu::Emulator emulator_;
  std::unique_ptr<hid::Backend> backend_;
  std::vector<Station> stations_;
  std::vector<std::vector<Message>> messages_;  // per script
  // Per station, script and prefix; made the first time an input names it.
  std::vector<std::optional<emu::ReceiverSnapshot>> saved_;
  bool logging_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  InputReader in(data, size);
  const std::uint8_t setup = in.u8();
  const std::uint8_t faults = in.u8();
  const StateRef state{in.u8(), in.u8()};
  static Stations stations;
  Station& station = stations.prepare(setup, state);
  emu::Emulator& emulator = stations.emulator();
  require(emulator.setFaults(station.id, faultsOf(faults)), "a receiver took no faults");
  if ((faults & faultbit::kLinkDown) != 0) emulator.setLink(station.id, false);
  RequestRig rig(emulator, *station.device, station.id, setupOf(setup), faults);
  rig.run(in);
  rig.finish();
  return 0;
}
