#pragma once
// Why an upgrade failed, as a type: the kind decides (the command line's exit code, the screen's
// line) and the detail is carried from where it happened to the screen, the command line and the
// support log, so nobody has to guess it again later.
#include <cstdint>
#include <string>

#include "core/device_types.h"

namespace orbitrack {

enum class UpgradeFailureKind {
  refused,        // the target refused a block it had received
  noAnswer,       // an upgrade request went unanswered until its time-out
  imageUnusable,  // an image could not be loaded when the upgrade started; nothing was sent
  receiverGone,   // the receiver went away before the finish commands were out
  notBack,        // the target did not come back with its file's version in time
};

struct UpgradeFailure {
  UpgradeFailureKind kind = UpgradeFailureKind::noAnswer;
  FirmwareTarget target = 0;
  int percent = 0;       // of both images' blocks, where the bar stood
  std::string file{};    // imageUnusable: the image's file
  std::string reason{};  // imageUnusable: why its check refused it; empty when it gave none
  // refused, noAnswer: the block being sent or checked (the transfer's own number, from 0) of
  // blockCount; -1 when the failure came outside any block (the start, the image's end).
  std::int32_t block = -1;
  std::int32_t blockCount = 0;
  // The system's code (errno, GetLastError) of the failed read or write behind it; 0 when the
  // transport did not fail or the system gave none.
  int systemCode = 0;
  // noAnswer: the request's writes were failing when its time ran out (the receiver takes no
  // reports), and systemCode is the last failed write's.
  bool writeFailed = false;
  friend bool operator==(const UpgradeFailure&, const UpgradeFailure&) = default;
};

// What the transfer knows where it failed, from the connection to the device manager: the
// protocol's code (upgradeerror::k*), and the block and system code as in UpgradeFailure.
struct TransferFailure {
  std::int32_t errorCode = 0;
  std::int32_t block = -1;
  std::int32_t blockCount = 0;
  int systemCode = 0;
  bool writeFailed = false;  // as in UpgradeFailure
  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};

// "block 12 of 96"; empty when the failure names no block.
[[nodiscard]] std::string blockText(std::int32_t block, std::int32_t blockCount);
// The failure's block and system error as one clause ("block 12 of 96, error 5: Input/output
// error"); empty when it has neither.
[[nodiscard]] std::string failureFactsText(const UpgradeFailure& failure);

// The kind's name as written here ("refused"), for test records and diagnostics.
[[nodiscard]] constexpr const char* upgradeFailureKindName(UpgradeFailureKind kind) {
  switch (kind) {
    case UpgradeFailureKind::refused: return "refused";
    case UpgradeFailureKind::noAnswer: return "noAnswer";
    case UpgradeFailureKind::imageUnusable: return "imageUnusable";
    case UpgradeFailureKind::receiverGone: return "receiverGone";
    case UpgradeFailureKind::notBack: return "notBack";
  }
  return "unknown";
}

// The kind in the support log's words ("a block was refused").
[[nodiscard]] constexpr const char* upgradeFailureWords(UpgradeFailureKind kind) {
  switch (kind) {
    case UpgradeFailureKind::refused: return "a block was refused";
    case UpgradeFailureKind::noAnswer: return "no answer";
    case UpgradeFailureKind::imageUnusable: return "the image cannot be installed";
    case UpgradeFailureKind::receiverGone: return "the receiver went away";
    case UpgradeFailureKind::notBack: return "not back with the new version in time";
  }
  return "unknown failure";
}

}  // namespace orbitrack
