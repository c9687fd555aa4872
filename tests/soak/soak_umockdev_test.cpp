// A short soak behind umockdev hidraw nodes: hidapi's hidraw back end and the udev notice source
// through every kind of cycle, then the descriptors and threads of before (what the test bed keeps
// of every receiver it had left out by identity).
#include "soak/short_run.h"

namespace orbitrack::soak {
namespace {

TEST(SoakUmockdev, EveryKindOfCycleBehindHidrawNodesGivesBackItsDescriptorsAndThreads) {
  runShortSoak(Transport::umockdev, 6);
}

}  // namespace
}  // namespace orbitrack::soak
