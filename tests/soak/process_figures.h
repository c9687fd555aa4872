#pragma once
// What a long-running tool must give back: its open descriptors, its threads and its resident
// memory, read from /proc.
#include <dirent.h>
#include <malloc.h>

#include <fstream>
#include <string>

namespace orbitrack::soak {

struct ProcessFigures {
  int descriptors = 0;
  int threads = 0;
  long rssKb = 0;   // VmRSS
  long heapKb = 0;  // bytes the program holds allocated (glibc's count over every arena)
};

// Entries of a /proc folder, without the descriptor that reading the folder itself takes.
inline int countProcEntries(const char* folder) {
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return -1;
  const std::string own = std::to_string(::dirfd(dir));
  int count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

inline long residentKb() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = -1;
      status >> kb;
      return kb;
    }
    status.ignore(4096, '\n');
  }
  return -1;
}

inline ProcessFigures currentFigures() {
  ProcessFigures figures;
  figures.descriptors = countProcEntries("/proc/self/fd");
  figures.threads = countProcEntries("/proc/self/task");
  figures.rssKb = residentKb();
  figures.heapKb = static_cast<long>(::mallinfo2().uordblks / 1024);
  return figures;
}

// Resident memory is only a fair measure without a sanitizer's shadow memory and quarantine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemoryMeasurable = false;
#else
inline constexpr bool kMemoryMeasurable = true;
#endif
#else
inline constexpr bool kMemoryMeasurable = true;
#endif

}  // namespace orbitrack::soak
