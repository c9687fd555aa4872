#include <gtest/gtest.h>

#include <set>
#include <string>

#include "protocol/messages.h"

namespace orbitrack {
namespace {

// Every command code the tool queues has a name of its own in the support log.
TEST(CommandNames, EveryCodeHasItsOwnName) {
  std::set<int> codes = {cmdcode::kLinkStateQuery, cmdcode::kDongleVersionQuery, cmdcode::kDeviceVersionQuery,
                         cmdcode::kDevicePreamble, cmdcode::kDongleFinish,       cmdcode::kDeviceFinish};
  for (int code = upgradecode::kDongleStart; code <= upgradecode::kDeviceVerdict; ++code) codes.insert(code);
  std::set<std::string> names;
  for (const int code : codes) {
    const std::string name = commandName(code);
    EXPECT_NE(name, commandName(-1)) << code;
    EXPECT_TRUE(names.insert(name).second) << "named twice: " << name;
  }
  EXPECT_EQ(names.size(), kCommandNames.size());
}

// Each target finds its own row; a number that names no target is worded as the receiver, as
// byte 4 of a firmware header is read.
TEST(TargetWords, EachTargetIsWordedByItsOwnRow) {
  struct Case {
    FirmwareTarget target;
    const char* word;
    const char* part;
  };
  const Case cases[] = {{kTargetDevice, "trackball", "device"},
                        {kTargetDongle, "receiver", "dongle"},
                        {0, "receiver", "dongle"},
                        {7, "receiver", "dongle"}};
  for (const Case& c : cases) {
    EXPECT_STREQ(targetWord(c.target), c.word) << c.target;
    EXPECT_STREQ(targetWords(c.target).part, c.part) << c.target;
  }
  for (const TargetWords& row : kTargetWords) EXPECT_EQ(targetWords(row.target).target, row.target);
}

}  // namespace
}  // namespace orbitrack
