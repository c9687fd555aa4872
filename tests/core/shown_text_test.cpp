/*
 * Checks how shownText turns raw bytes into printable text, one table row per test. Control
 * characters become visible escapes, valid UTF-8 passes through, and each byte of a malformed
 * sequence becomes its own U+FFFD: the cut pair E4 B8 gives two.
 */
#include "core/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace orbitrack {
namespace {

struct ShownCase {
  // Becomes the suffix of the generated test's name, so it must be unique in the table and hold
  // only letters, digits or underscores.
  const char* name;
  // A std::string, so a row can hold a NUL by passing its length: "a\0b\x1f" with 4 keeps all four
  // bytes, where a plain literal would end after "a".
  std::string in;
  std::string out;
};

class ShownTextTest : public ::testing::TestWithParam<ShownCase> {};

// Compares whole strings by length and bytes, so text lost after an embedded NUL would fail too.
TEST_P(ShownTextTest, ControlsWrittenOutAndTextKept) { EXPECT_EQ(shownText(GetParam().in), GetParam().out); }

// What a hostile file name would do to a terminal, and the text that stays as it is.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShownTextTest,
    ::testing::Values(
        ShownCase{"Plain", "orbitrack-1.2.3.bin", "orbitrack-1.2.3.bin"}, ShownCase{"Empty", "", ""},
        ShownCase{"WindowsPathKeepsBackslashes", "C:\\Program Files\\fw.bin", "C:\\Program Files\\fw.bin"},
        ShownCase{"ForgedLine", "a.bin\nDevice file:     9.9.9.9", "a.bin\\nDevice file:     9.9.9.9"},
        ShownCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
        ShownCase{"TitleSequence", "\x1b]0;owned\x07.bin", "\\x1b]0;owned\\x07.bin"},
        ShownCase{"ClearScreen", "\x1b[2J\x1b[8m", "\\x1b[2J\\x1b[8m"},
        ShownCase{"NulAndUnitSeparator", std::string("a\0b\x1f", 4), "a\\x00b\\x1f"},
        ShownCase{"Delete", "a\x7f", "a\\x7f"},
        ShownCase{"C1Csi",
                  "a\xC2\x9B"
                  "2J",
                  "a\\u009b2J"},
        ShownCase{"C1Range", "\xC2\x80\xC2\x9F", "\\u0080\\u009f"},
        ShownCase{"LatinAfterC1Kept", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
        ShownCase{"WideAndAstralKept", "\xE4\xB8\x80 \xF0\x9F\x96\xB1", "\xE4\xB8\x80 \xF0\x9F\x96\xB1"},
        ShownCase{"LoneBytesReplaced", "fw-\xFF\xFE.bin", "fw-\xEF\xBF\xBD\xEF\xBF\xBD.bin"},
        ShownCase{"CutSequenceReplacedByteByByte", "a\xE4\xB8", "a\xEF\xBF\xBD\xEF\xBF\xBD"},
        ShownCase{"OverlongSlashReplaced", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        ShownCase{"SurrogateReplaced", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ShownCase{"PastU10FFFFReplaced", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        ShownCase{"OverlongControlNotSmuggled", "\xC0\x9B", "\xEF\xBF\xBD\xEF\xBF\xBD"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbitrack
