#pragma once
// The emulated receiver's lock between programs, as the system offers one: on Linux a Unix socket
// in the abstract namespace, on Windows the Windows back end's named kernel object. Both are let go
// by the system when the holder ends, and name the holder's process to a program turned away.
#include <string>

#include "transport/hid_transport.h"

namespace orbitrack::hid {

// Takes the lock of one receiver of one emulator, without waiting. emulatorKey names the emulator
// the same way in every program that reaches it (its canonical socket path, or its TCP address);
// receiver is the "N" that the receiver's interface paths end with ("#N").
[[nodiscard]] ReceiverLockResult lockEmulatedReceiver(const std::string& emulatorKey, const std::string& receiver);

}  // namespace orbitrack::hid
