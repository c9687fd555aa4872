#pragma once
// Reading another thread's kernel state, to know that a reader is really waiting before a test
// wakes or unplugs it.
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace orbitrack::testing {

// True when the thread sleeps in poll() or ppoll().
inline bool sleepsInPoll(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream stat(task + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'S') return false;
#if defined(__x86_64__)
  std::ifstream syscall(task + "/syscall");
  long number = -1;
  if (!(syscall >> number)) return true;  // not readable here: sleeping is as much as we learn
  return number == 7 || number == 271;    // poll, ppoll
#else
  return true;
#endif
}

// Polls until the thread sleeps in poll() or the limit passes.
inline bool waitUntilSleepsInPoll(pid_t tid, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!sleepsInPoll(tid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace orbitrack::testing
