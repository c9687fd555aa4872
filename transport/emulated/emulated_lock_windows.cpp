// The emulated receiver's lock on Windows: the Windows back end's named kernel object, keyed by
// the emulator's address and the receiver instead of a USB device instance.
#include "core/os.h"
#include "transport/emulated/emulated_lock.h"
#include "transport/windows/windows_device.h"

namespace orbitrack::hid {

ReceiverLockResult lockEmulatedReceiver(const std::string& emulatorKey, const std::string& receiver) {
  return lockReceiverKey(os::utf16FromUtf8("emulated receiver " + receiver + " of " + emulatorKey));
}

}  // namespace orbitrack::hid
