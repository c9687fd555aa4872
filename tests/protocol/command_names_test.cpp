#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/messages.h"

namespace orbitrack {
namespace {

// Every command code the tool queues has a name of its own in the support log.
TEST(CommandNames, EveryCodeHasItsOwnName) {
  std::set<int> codes = {cmdcode::kLinkStateQuery, cmdcode::kDongleVersionQuery, cmdcode::kDeviceVersionQuery,
                         cmdcode::kDevicePreamble,  cmdcode::kDongleFinish,        cmdcode::kDeviceFinish};
  for (int code = upgradecode::kDongleStart; code <= upgradecode::kDeviceVerdict; ++code) codes.insert(code);
  std::set<std::string> names;
  for (const int code : codes) {
    const std::string name = commandName(code);
    EXPECT_NE(name, commandName(-1)) << code;
    EXPECT_TRUE(names.insert(name).second) << "named twice: " << name;
  }
  EXPECT_EQ(names.size(), kCommandNames.size());
}

}  // namespace
}  // namespace orbitrack
