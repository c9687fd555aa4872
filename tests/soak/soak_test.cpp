// The soak's order of cycles, and a short soak over the emulator's socket: every kind of cycle,
// then the same descriptors and threads as before the first. `make soak` runs the long one.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "soak/short_run.h"
#include "soak/soak_run.h"

namespace orbitrack::soak {
namespace {

std::vector<CycleKind> slice(const std::vector<CycleKind>& order, std::size_t from, std::size_t count) {
  return {order.begin() + static_cast<std::ptrdiff_t>(from), order.begin() + static_cast<std::ptrdiff_t>(from + count)};
}

TEST(SoakOrder, EveryRoundOfFiveCyclesHoldsEachKindOnce) {
  const std::vector<CycleKind> order = cycleOrder(200, 7);
  ASSERT_EQ(order.size(), 200u);
  for (std::size_t round = 0; round < 40; ++round) {
    const std::vector<CycleKind> kinds = slice(order, round * kCycleKindCount, kCycleKindCount);
    EXPECT_EQ(std::set<CycleKind>(kinds.begin(), kinds.end()).size(), 5u) << "round " << round;
  }
}

TEST(SoakOrder, TheOrderVariesBetweenRoundsAndRepeatsForASeed) {
  const std::vector<CycleKind> order = cycleOrder(50, 7);
  std::set<std::vector<CycleKind>> rounds;
  for (std::size_t round = 0; round < 10; ++round)
    rounds.insert(slice(order, round * kCycleKindCount, kCycleKindCount));
  EXPECT_GE(rounds.size(), 5u);
  EXPECT_EQ(cycleOrder(50, 7), order);
  EXPECT_NE(cycleOrder(50, 8), order);
  EXPECT_EQ(cycleOrder(6, 7), slice(order, 0, 6));
}

// Six cycles: the first five hold every kind.
TEST(SoakRun, EveryKindOfCycleOverTheSocketGivesBackItsDescriptorsAndThreads) { runShortSoak(Transport::socket, 6); }

}  // namespace
}  // namespace orbitrack::soak
