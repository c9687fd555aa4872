#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "transport/platform.h"

namespace orbitrack {
namespace {

std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

TEST(BuildSettings, SupportedReceiverComesFromTheSettings) {
  const auto devices = buildSupportedDevices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].vendorId, settings::kVendorId);
  EXPECT_EQ(devices[0].productId, settings::kProductId);
  EXPECT_EQ(devices[0].modelCode, "784213");
  EXPECT_EQ(devices[0].productName, "Orbitrack QX510 RZ 2.4GHz");
  EXPECT_EQ(devices[0].protocolVariant, 0);
}

TEST(BuildSettings, UdevRuleNamesTheSameReceiver) {
  std::ifstream in(ORBITRACK_UDEV_RULE_FILE);
  ASSERT_TRUE(in) << ORBITRACK_UDEV_RULE_FILE;
  std::stringstream text;
  text << in.rdbuf();
  const std::string rule = text.str();
  EXPECT_NE(rule.find("SUBSYSTEM==\"hidraw\""), std::string::npos);
  EXPECT_NE(rule.find("ATTRS{idVendor}==\"" + hex4(settings::kVendorId) + "\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("ATTRS{idProduct}==\"" + hex4(settings::kProductId) + "\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos);
}

}  // namespace
}  // namespace orbitrack
