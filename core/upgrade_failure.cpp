/*
 * Builds a failure's facts from its block and system code, leaving out whichever is missing.
 */
#include "core/upgrade_failure.h"

#include "core/os.h"

namespace orbitrack {

std::string blockText(std::int32_t block, std::int32_t blockCount) {
  if (block < 0) return {};
  std::string text = "block " + std::to_string(block);
  // Without a positive count the block stands alone: 12 and 0 give "block 12".
  if (blockCount > 0) text += " of " + std::to_string(blockCount);
  return text;
}

std::string failureFactsText(const UpgradeFailure& failure) {
  std::string text = blockText(failure.block, failure.blockCount);
  if (failure.systemCode != 0) {
    if (!text.empty()) text += ", ";
    text += os::describeSystemError(failure.systemCode);
  }
  return text;
}

}  // namespace orbitrack
