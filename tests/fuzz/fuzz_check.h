#pragma once
// What a fuzz target does when an invariant does not hold: it says which one and aborts, so that
// libFuzzer keeps the input as a finding and the ordinary build's seed run fails.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orbitrack::fuzz {

[[noreturn]] inline void violated(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

// `what` is only a literal, so a check that holds costs no string.
inline void require(bool holds, const char* what) {
  if (!holds) violated(what);
}

}  // namespace orbitrack::fuzz
