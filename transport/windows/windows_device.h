#pragma once
// Inside the Windows back end: the open-interface class and the error mapping, visible to its tests
// so that they can run the same I/O code on a handle of their own (a named pipe).
#include <memory>

#include "core/open_error.h"
#include "transport/hid_transport.h"

namespace orbitrack::hid {

// The cause of a failed CreateFileW (or similar) call, from its GetLastError() code.
[[nodiscard]] OpenError openErrorFromWindowsError(unsigned long code);

// Wraps a handle opened with FILE_FLAG_OVERLAPPED into the back end's device: overlapped reads and
// writes of the given report lengths (report-ID byte included). The device owns the handle and
// closes it when destroyed. Null when the events that the I/O waits on cannot be made; the handle
// is closed then as well.
[[nodiscard]] std::unique_ptr<Device> adoptOverlappedHandle(void* handle, int inputReportLength,
                                                            int outputReportLength);

// The receiver's lock on Windows: a named kernel object ("Global\orbitrack-receiver-<hash of key>")
// that exists while any program holds a handle to it. Whoever creates it holds the receiver; a
// program that finds it there is turned away. Windows closes the handles of a process that ends,
// so a dead holder never blocks. The holder's process id sits in a small named file mapping beside
// it (within one logon session; from another session the holder is unknown). `key`: the
// receiver's USB device instance ID, any text in tests.
[[nodiscard]] ReceiverLockResult lockReceiverKey(const std::wstring& key);
// The name of that object, in the Global or the session's (Local) namespace.
[[nodiscard]] std::wstring receiverLockName(const std::wstring& key, bool global);

// The USB device instance ID ("USB\VID_1209&PID_5B10\...") above a HID interface path: the
// device that all the receiver's interfaces share. Empty when it cannot be found: a Bluetooth or
// virtual HID device, or Wine 8, whose SetupDiOpenDeviceInterfaceW is a stub and whose
// CM_Get_Parent finds no parent of a HID device.
[[nodiscard]] std::wstring receiverInstanceOf(const std::wstring& interfacePath);
// The key then: the USB IDs in the interface path ("model:vid_1209&pid_5b10"), which every
// interface of the receiver carries, so that one program holds them all; the price is that a second
// receiver of the same model is held with it. A path without IDs is its own key.
[[nodiscard]] std::wstring receiverModelKey(const std::wstring& interfacePath);

}  // namespace orbitrack::hid
