// The connection's input reports in every state of a recorded exchange, each phase of a device and
// a dongle transfer included (fuzz/connection_input.h).
#include "fuzz/connection_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orbitrack::fuzz::runConnectionInput(data, size, orbitrack::fuzz::Reach::wholeExchange);
  return 0;
}
