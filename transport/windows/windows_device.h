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

}  // namespace orbitrack::hid
