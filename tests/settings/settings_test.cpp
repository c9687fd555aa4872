/*
 * Checks that the supported device list, the product description and the udev rule file all carry
 * the receiver ids of the build settings, so a change of id in one place alone fails here. It also
 * pins the text form of the three-byte model code.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "build_settings.h"
#include "core/product.h"
#include "transport/platform.h"

namespace orbitrack {
namespace {

// Pads to four lower-case digits, as udev's idVendor and idProduct attributes are written: 0x5ac
// gives "05ac". The comparison is textual, so a dropped zero would not match.
std::string hex4(unsigned v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

TEST(BuildSettings, SupportedReceiverComesFromTheSettings) {
  const auto devices = buildSupportedDevices();
  // Stops the test here on an empty list, before devices[0] is read.
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].vendorId, settings::kVendorId);
  EXPECT_EQ(devices[0].productId, settings::kProductId);
}

TEST(BuildSettings, TheProductCarriesTheBuildsReceiverIds) {
  EXPECT_EQ(kProduct.vendorId, settings::kVendorId);
  EXPECT_EQ(kProduct.productId, settings::kProductId);
}

// Firmware files name their model in these words ("model code 784213 is not this model's").
TEST(Product, ModelCodeTextIsSixUpperCaseHexDigits) {
  struct Case {
    std::array<std::uint8_t, 3> code;
    const char* text;
  };
  // The second row catches lost leading zeros: 0x00, 0x0A, 0x01 must give "000A01", not "0A1".
  const Case cases[] = {{{0x78, 0x42, 0x13}, "784213"},
                        {{0x00, 0x0A, 0x01}, "000A01"},
                        {{0xAB, 0xCD, 0xEF}, "ABCDEF"},
                        {{0xFF, 0x10, 0x9F}, "FF109F"}};
  for (const Case& c : cases) EXPECT_EQ(modelCodeText(c.code), c.text);
  EXPECT_EQ(modelCodeText(kProduct.modelCode), "784213");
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
