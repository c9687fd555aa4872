// Seeds of connection_input: each recorded exchange entered at several points and continued with
// its own answers, once as recorded and once as plain messages for the target to encipher, so the
// fuzzer starts from message fields that the handlers take.
#include <algorithm>
#include <string>

#include "build_settings.h"
#include "fuzz/connection_script.h"
#include "fuzz/seeds.h"
#include "protocol/report_framing.h"

namespace orbitrack::fuzz {

namespace {

// The message an answer carries, as the connection deciphers it.
Message plainMessage(const std::vector<std::uint8_t>& delivered, int variant) {
  const std::vector<std::uint8_t> opened = openedReport(delivered, variant);
  Message m{};
  std::copy_n(opened.begin(), std::min(m.size(), opened.size()), m.begin());
  return m;
}

void addMessage(SeedWriter& seed, const Message& m) {
  constexpr std::uint8_t kShown = 64;  // what an input report carries
  seed.u8(static_cast<std::uint8_t>(FuzzOp::message)).u8(kShown).bytes({m.data(), kShown}).u8(0);
}

}  // namespace

void connectionInputSeeds(const SeedSink& sink) {
  const auto& scripts = connectionScripts();
  for (std::size_t s = 0; s < scripts.size(); ++s) {
    const ConnectionScript& script = scripts[s];
    const std::size_t steps = script.steps.size();
    const auto begin = static_cast<std::size_t>(
        std::find_if(script.steps.begin(), script.steps.end(), [](const ScriptStep& st) { return st.beginUpgrade; }) -
        script.steps.begin());
    for (const std::size_t prefix :
         {std::size_t{0}, std::size_t{1}, begin, begin + 2, (begin + steps) / 2, steps - 2}) {
      if (prefix >= steps) continue;
      const std::string name =
          "v" + std::to_string(script.variant) + (script.withDevice ? "-both-" : "-dongle-") + std::to_string(prefix);
      SeedWriter recorded;
      recorded.u8(static_cast<std::uint8_t>(s)).u16(static_cast<std::uint16_t>(prefix));
      for (int i = 0; i < 4; ++i) recorded.u8(static_cast<std::uint8_t>(FuzzOp::nextStep));
      sink(name + "-steps", recorded.data());

      SeedWriter plain;
      plain.u8(static_cast<std::uint8_t>(s)).u16(static_cast<std::uint16_t>(prefix));
      for (std::size_t i = prefix; i < std::min(prefix + 4, steps); ++i) {
        plain.u8(static_cast<std::uint8_t>(FuzzOp::cycle)).u8(3);  // one step's clock
        for (const auto& report : script.steps[i].reports) addMessage(plain, plainMessage(report, script.variant));
      }
      sink(name + "-plain", plain.data());
    }
  }
  // An idle connection that hears a link notice and a version answer nobody asked for.
  SeedWriter idle;
  idle.u8(static_cast<std::uint8_t>(scripts.size()));
  Message notice{};
  notice[0] = msgtype::kLinkNotice;
  notice[1] = statusmsg::kLinkNoticeCode;
  notice[2] = 1;
  addMessage(idle, notice);
  if (!scripts.empty() && scripts[0].steps.size() > 1 && !scripts[0].steps[1].reports.empty()) {
    addMessage(idle, plainMessage(scripts[0].steps[1].reports[0], 0));
  }
  idle.u8(static_cast<std::uint8_t>(FuzzOp::cycle)).u8(6);
  sink("idle", idle.data());
}

}  // namespace orbitrack::fuzz
