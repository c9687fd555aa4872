#pragma once
// The input of the upgrade_transfer target, shared by the target and its seeds:
// [variant u8][images u8: bit 0 the device's too][checkpoint target u8: bit 0 the device]
// [phase u8: start, data, check, commit, image end, verdict][block u8], then operations until the
// input ends. Data packets await no answer: their checkpoint is the block check behind them.
// An answer's target byte: bit 0 the device; bit 1 the requests go out first up to one that
// awaits an answer (as `right` sends them), so that a block sent again costs an input four bytes.
#include <cstdint>

#include "protocol/messages.h"

namespace orbitrack::fuzz::transfer {

enum class Op : std::uint8_t {
  cycle,   // the front request goes out: one that awaits no answer leaves the queue
  right,   // the requests go out up to one that awaits an answer, and it gets the right one
  answer,  // [target u8][kind u8][length u8][bytes from message byte 2]: an answer's shape
  raw,     // [target u8][length u8][body bytes]: anything as the answer's body
  count,
};

inline constexpr std::uint8_t kKinds[] = {upgrademsg::kStartAck, upgrademsg::kBlockStatus, upgrademsg::kCommitAck,
                                          upgrademsg::kImageTotal, upgrademsg::kUpgradeDone};

}  // namespace orbitrack::fuzz::transfer
