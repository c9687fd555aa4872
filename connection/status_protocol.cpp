// The status and version protocol on the connection: the queries it queues and the handlers of
// the answers and link notices.
#include "connection/device_connection.h"
#include "core/support_log.h"
#include "protocol/status_messages.h"

namespace orbitrack {

using status::flagOf;
using status::isDone;

namespace {
// An answer that no command in flight waits for (late, repeated, or another program's) is logged
// too, and dropped.
const char* notAwaited(bool awaited) { return awaited ? "" : ", not awaited"; }
}  // namespace

// Only queues, so it may run on any thread, including the handlers below that already hold lock_:
// queueLock_ comes after lock_ in the lock order.
void DeviceConnection::queueDevicePreamble() {
  enqueueCommand(cmdcode::kDevicePreamble, status::requestPayload(cmdcode::kDevicePreamble));
}

void DeviceConnection::queryDeviceVersion() {
  queueDevicePreamble();
  enqueueCommand(cmdcode::kDeviceVersionQuery, status::requestPayload(cmdcode::kDeviceVersionQuery));
}

// Walks the variant's query list up to its first 0, which ends the list early. Entries {a, b, 0}
// request preamble, a, preamble, b in that order; a leading 0 requests nothing.
void DeviceConnection::queryInitialStatus() {
  for (const int query : variantRules(protocolVariant_).firstQueries) {
    if (query == 0) break;
    queueDevicePreamble();
    enqueueCommand(query, status::requestPayload(query));
  }
}

void DeviceConnection::sendDeviceFinish() {
  queueDevicePreamble();
  // Ends the fast pace of an upgrade when the finish is queued, not when it is answered. The flag
  // is atomic because this can run on a thread other than the writer.
  fastPace_ = false;
  enqueueCommand(cmdcode::kDeviceFinish, status::requestPayload(cmdcode::kDeviceFinish));
}

void DeviceConnection::sendDongleFinish() {
  queueDevicePreamble();
  fastPace_ = false;
  enqueueCommand(cmdcode::kDongleFinish, status::requestPayload(cmdcode::kDongleFinish));
}

// Reader thread, lock_ held.
void DeviceConnection::handleDongleMessage(const std::uint8_t* body) {
  if (status::answers(body, statusmsg::kDongleFinish) && isDone(body)) {
    // Read before completing, since completion removes the command this compares with.
    const bool awaited = currentCodeLocked() == cmdcode::kDongleFinish;
    supportlog::log("answer: dongle finish done%s", notAwaited(awaited));
    if (awaited) {
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onDongleFinished(devicePath_);
    }
  } else if (status::answers(body, statusmsg::kDongleVersion) && isDone(body)) {
    const std::uint8_t* block = status::parametersOf(body);
    // completeCurrentCommand() removes whatever is in flight, so without this check a late version
    // answer would discard an unrelated command.
    if (currentCodeLocked() == cmdcode::kDongleVersionQuery) {
      completeCurrentCommand();
      const std::string text = status::dongleVersionText(block);
      supportlog::log("answer: dongle version %s", text.c_str());
      if (listener_ != nullptr) listener_->onDongleVersion(devicePath_, flagOf(body), status::versionHex(block), text);
    } else {
      supportlog::log("answer: dongle version%s", notAwaited(false));
    }
  } else if (status::answers(body, statusmsg::kLinkState)) {
    // A late or duplicate link answer still updates the link state.
    linkState_ = variantRules(protocolVariant_).reachesDongle ? status::parametersOf(body)[0] : 1;
    // linkState_ is already updated here. Where the variant does not reach the dongle it is 1
    // whatever the answer holds, so an awaited answer then leads to the version query.
    const bool awaited = currentCodeLocked() == cmdcode::kLinkStateQuery;
    supportlog::log("answer: trackball link %s%s", linkState_ != 0 ? "up" : "down", notAwaited(awaited));
    if (awaited) {
      // Queued before completing, so the preamble is not dropped behind a preamble in flight.
      if (linkState_ != 0) queryDeviceVersion();
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onLinkState(devicePath_, flagOf(body) ? 1 : 0, linkState_);
    }
  }
}

// Reader thread, lock_ held.
void DeviceConnection::handleDeviceMessage(const std::uint8_t* body) {
  // An answer not marked done is dropped unlogged and its command stays in flight. The dongle
  // handler differs: it takes a link answer without this test.
  if (!isDone(body)) return;
  if (status::answers(body, statusmsg::kDeviceFinish)) {
    const bool awaited = currentCodeLocked() == cmdcode::kDeviceFinish;
    supportlog::log("answer: trackball finish done%s", notAwaited(awaited));
    if (awaited) {
      // Completed before the listener is called, so a command queued from the callback no longer
      // has the finish ahead of it. The callback runs with lock_ held and must not call anything
      // that takes lock_ again.
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onDeviceFinished(devicePath_);
    }
  } else if (status::answers(body, statusmsg::kDevicePreamble)) {
    const bool awaited = currentCodeLocked() == cmdcode::kDevicePreamble;
    supportlog::log("answer: trackball preamble done%s", notAwaited(awaited));
    // No event is raised: the preamble's completion just lets the writer move on to the command
    // queued behind it.
    if (awaited) completeCurrentCommand();
  } else if (status::answers(body, statusmsg::kDeviceVersion)) {
    if (currentCodeLocked() == cmdcode::kDeviceVersionQuery) {
      completeCurrentCommand();
      const std::uint8_t* block = status::parametersOf(body);
      const std::string text = status::deviceVersionText(block);
      supportlog::log("answer: trackball version %s", text.c_str());
      if (listener_ != nullptr) listener_->onDeviceVersion(devicePath_, flagOf(body), status::versionHex(block), text);
    } else {
      supportlog::log("answer: trackball version%s", notAwaited(false));
    }
  }
}

// Reader thread, lock_ held. The command in flight is not touched.
void DeviceConnection::handleLinkNotice(const Message& message) {
  // A negative state means the message carries no usable link state; linkState_ then keeps its
  // value and the listener hears nothing.
  const int up = status::linkNoticeState(message);
  if (up < 0) return;
  supportlog::log("link notice: trackball link %s", up == 1 ? "up" : "down");
  // Compares with the old state, so it must precede the assignment. Going from 0 to 1 queries the
  // version; a repeated 1 does not, though the listener is still told.
  if (up == 1 && linkState_ == 0) queryDeviceVersion();
  linkState_ = up;
  if (listener_ != nullptr) listener_->onLinkState(devicePath_, statusmsg::kLinkSourceNotice, up);
}

}  // namespace orbitrack
