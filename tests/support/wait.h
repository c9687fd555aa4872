#pragma once
// The one polling wait of the tests.
#include <chrono>
#include <functional>
#include <thread>

namespace orbitrack::testing {
// Polls `pred` until it holds or `ms` real milliseconds pass; for state without a condition variable.
inline bool waitUntil(const std::function<bool()>& pred, int ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}
}  // namespace orbitrack::testing
