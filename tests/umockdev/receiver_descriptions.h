#pragma once
// Receivers described as data for the bridge: report descriptors in the style real vendor
// interfaces use, each with the report lengths the HID capabilities of the other platform state
// for it (largest report per direction over all report IDs, plus the report-ID byte, which is
// counted also for unnumbered reports).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "build_settings.h"
#include "core/product.h"
#include "umockdev/receiver_bridge.h"

namespace orbitrack::testing {

// The descriptors keep one HID item (or one report's items) to a line, as a reader decodes them.
// clang-format off

using Bytes = std::vector<std::uint8_t>;

// Vendor page 0xFFFC: one unnumbered 64-byte report each way, with the logical range and sizes
// repeated before the output item, as many firmware descriptors do.
inline BridgedInterface variant0Interface() {
  return {0xFFFC,
          {0x06, 0xFC, 0xFF,                    // Usage Page (Vendor 0xFFFC)
           0x09, 0x01,                          // Usage (1)
           0xA1, 0x01,                          // Collection (Application)
           0x09, 0x02,                          //   Usage (2)
           0x15, 0x00, 0x26, 0xFF, 0x00,        //   Logical 0..255
           0x75, 0x08, 0x95, 0x40,              //   8 bits x 64
           0x81, 0x02,                          //   Input (Data,Var,Abs)
           0x09, 0x03,                          //   Usage (3)
           0x15, 0x00, 0x26, 0xFF, 0x00,        //   Logical 0..255
           0x75, 0x08, 0x95, 0x40,              //   8 bits x 64
           0x91, 0x02,                          //   Output (Data,Var,Abs)
           0xC0},                               // End Collection
          65, 65};
}

// Vendor page 0xFFFD: numbered reports. Report 0xFB carries 64 bytes in (two items of 32) and 64
// out; a 16-byte feature report 0xFA does not count towards either length.
inline BridgedInterface variant1Interface() {
  return {0xFFFD,
          {0x06, 0xFD, 0xFF,                    // Usage Page (Vendor 0xFFFD)
           0x09, 0x01,                          // Usage (1)
           0xA1, 0x01,                          // Collection (Application)
           0x15, 0x00, 0x26, 0xFF, 0x00,        //   Logical 0..255
           0x75, 0x08,                          //   Report Size 8
           0x85, 0xFB,                          //   Report ID 0xFB
           0x95, 0x20, 0x09, 0x02, 0x81, 0x02,  //   32 x Input
           0x95, 0x20, 0x09, 0x03, 0x81, 0x02,  //   32 x Input
           0x95, 0x40, 0x09, 0x04, 0x91, 0x02,  //   64 x Output
           0x85, 0xFA,                          //   Report ID 0xFA
           0x95, 0x10, 0x09, 0x05, 0xB1, 0x02,  //   16 x Feature
           0xC0},
          65, 65};
}

// Vendor page 0xFFFE: unnumbered, the input as 32 words of 16 bits, the output as 64 bytes.
inline BridgedInterface variant2Interface() {
  return {0xFFFE,
          {0x06, 0xFE, 0xFF, 0x09, 0x01, 0xA1, 0x01,
           0x15, 0x00, 0x27, 0xFF, 0xFF, 0x00, 0x00,  // Logical 0..65535
           0x75, 0x10, 0x95, 0x20, 0x09, 0x02, 0x81, 0x02,  // 16 bits x 32 in
           0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x03, 0x91, 0x02,  // 8 bits x 64 out
           0xC0},
          65, 65};
}

// A vendor interface of another page (0xFF00), 32-byte reports, as receivers carry for their own
// configuration tools.
inline BridgedInterface otherVendorInterface() {
  return {0xFF00,
          {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,
           0x95, 0x20, 0x09, 0x01, 0x81, 0x02, 0x95, 0x20, 0x09, 0x01, 0x91, 0x02, 0xC0},
          33, 33};
}

// The trackball's own mouse collection on the generic desktop page: 16 buttons, 16-bit X and Y,
// a wheel; 7 bytes in, no output.
inline BridgedInterface mouseInterface() {
  return {0x0001,
          {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00,
           0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25, 0x01, 0x95, 0x10, 0x75, 0x01, 0x81, 0x02,
           0x05, 0x01, 0x16, 0x01, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31,
           0x81, 0x06,
           0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x09, 0x38, 0x81, 0x06,
           0xC0, 0xC0},
          8, 0};
}

// Length of the mouse's report 1 on the shared interface below, report-ID byte included.
inline constexpr std::size_t kSharedMouseReportLength = 73;

// A receiver that puts its mouse and the 0xFFFD vendor collection on one interface, so on one
// node. The mouse, report 1: 16 buttons, 16-bit X and Y, a wheel and 65 vendor-defined bytes,
// 72 bytes in (longer than 0xFB's), no output. The vendor collection, report 0xFB: 64 bytes each
// way. The other platform opens each collection as a device of its own, so the stated lengths
// are those of 0xFB alone.
inline BridgedInterface mouseAndVariant1Interface() {
  return {0xFFFD,
          {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01,        // Generic Desktop, Mouse, Collection (Application)
           0x85, 0x01,                                //   Report ID 1
           0x09, 0x01, 0xA1, 0x00,                    //   Pointer, Collection (Physical)
           0x05, 0x09, 0x19, 0x01, 0x29, 0x10, 0x15, 0x00, 0x25, 0x01, 0x95, 0x10, 0x75, 0x01,
           0x81, 0x02,                                //     16 buttons
           0x05, 0x01, 0x16, 0x01, 0x80, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31,
           0x81, 0x06,                                //     16-bit X, Y
           0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x09, 0x38,
           0x81, 0x06,                                //     wheel
           0x06, 0x00, 0xFF, 0x09, 0x20, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x41,
           0x81, 0x02,                                //     65 vendor-defined bytes
           0xC0, 0xC0,
           0x06, 0xFD, 0xFF,                          // Usage Page (Vendor 0xFFFD)
           0x09, 0x01, 0xA1, 0x01,                    // Usage (1), Collection (Application)
           0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08,  //   Logical 0..255, Report Size 8
           0x85, 0xFB,                                //   Report ID 0xFB
           0x95, 0x40, 0x09, 0x02, 0x81, 0x02,        //   64 x Input
           0x95, 0x40, 0x09, 0x03, 0x91, 0x02,        //   64 x Output
           0xC0},
          65, 65};
}

// The supported receiver (the product's IDs) with the given interfaces.
inline BridgedReceiver supportedReceiver(std::vector<BridgedInterface> interfaces) {
  BridgedReceiver receiver;
  receiver.vendorId = kProduct.vendorId;
  receiver.productId = kProduct.productId;
  receiver.interfaces = std::move(interfaces);
  return receiver;
}

// clang-format on

}  // namespace orbitrack::testing
