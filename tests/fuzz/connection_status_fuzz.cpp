// The connection's input reports in the states of a recorded exchange before its upgrade begins:
// idle, and the status queries in flight (fuzz/connection_input.h). The transfer's handlers have
// their fast target in upgrade_transfer.
#include "fuzz/connection_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbitrack::fuzz::runConnectionInput(data, size, orbitrack::fuzz::Reach::beforeUpgrade);
  return 0;
}
