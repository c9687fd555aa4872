#pragma once
// What a long-running tool must give back: its open descriptors, its threads and its resident
// memory, read from /proc. Descriptors and threads are listed by identity, so that what a test
// bed keeps by itself can be left out by name instead of by an estimate, and so that a failure
// can say which descriptors and threads differ.
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>

namespace orbitrack::soak {

// Descriptors and threads that a bench keeps by itself: not the tool's, so never counted.
struct Resources {
  std::set<int> descriptors;
  std::set<int> threads;  // thread ids
};

struct ProcessFigures {
  int descriptors = 0;  // counted: size of descriptorList
  int threads = 0;      // counted: size of threadList
  long rssKb = 0;       // VmRSS
  long heapKb = 0;      // bytes the program holds allocated (glibc's count over every arena)
  // What was counted: descriptor -> what it refers to; thread id -> its name.
  std::map<int, std::string> descriptorList;
  std::map<int, std::string> threadList;
  // What was left out as the bench's own.
  int leftOutDescriptors = 0;
  int leftOutThreads = 0;
};

// Names of the entries of a /proc folder, without the descriptor that reading it takes.
inline std::set<int> procEntries(const char* folder) {
  std::set<int> entries;
  DIR* dir = ::opendir(folder);
  if (dir == nullptr) return entries;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    const int number = std::stoi(name);
    if (number != own) entries.insert(number);
  }
  ::closedir(dir);
  return entries;
}

// The bound path of every Unix socket of this network namespace, by inode.
inline std::map<std::string, std::string> unixSocketPaths() {
  std::map<std::string, std::string> paths;
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode [Path]
    std::istringstream fields(line);
    std::string skip, inode, path;
    for (int i = 0; i < 6; ++i) fields >> skip;
    fields >> inode >> path;
    if (!path.empty()) paths[inode] = path;
  }
  return paths;
}

// What a descriptor of this process refers to ("/dev/null", "socket:[123] /tmp/x/sock", ...).
inline std::string describeDescriptor(int fd, const std::map<std::string, std::string>& socketPaths) {
  char target[512];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  if (length < 0) return {};  // closed meanwhile
  std::string text(target, static_cast<std::size_t>(length));
  const std::string prefix = "socket:[";
  if (text.starts_with(prefix) && text.ends_with("]")) {
    const auto found = socketPaths.find(text.substr(prefix.size(), text.size() - prefix.size() - 1));
    if (found != socketPaths.end()) text += " " + found->second;
  }
  return text;
}

// A thread's name and whether it is ending. A joined thread can stay listed in /proc for a moment
// after the join returned (the kernel wakes the joiner before it takes the thread off the list);
// it is marked exiting (PF_EXITING in the kernel's flags) from the start of its exit, so it is
// not counted as a thread the process still holds.
struct ThreadState {
  std::string name;
  bool exiting = false;
  bool gone = false;
};

inline ThreadState threadState(int tid) {
  ThreadState state;
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    state.gone = true;
    return state;
  }
  // pid (comm) state ppid pgrp session tty_nr tpgid flags ...: the name may hold spaces and
  // parentheses, so the fields after it are read from the last ')'.
  const auto open = line.find('(');
  const auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    state.gone = true;
    return state;
  }
  state.name = line.substr(open + 1, close - open - 1);
  std::istringstream rest(line.substr(close + 1));
  std::string kernelState, skip;
  unsigned long flags = 0;
  rest >> kernelState;
  for (int i = 0; i < 5; ++i) rest >> skip;  // ppid pgrp session tty_nr tpgid
  rest >> flags;
  constexpr unsigned long kExiting = 0x00000004;  // PF_EXITING
  state.exiting = (flags & kExiting) != 0 || kernelState == "Z" || kernelState == "X";
  return state;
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

// The threads of this process that are not ending, by id, with their names.
inline std::map<int, std::string> liveThreads() {
  std::map<int, std::string> live;
  for (const int tid : procEntries("/proc/self/task")) {
    ThreadState state = threadState(tid);
    if (!state.gone && !state.exiting) live[tid] = std::move(state.name);
  }
  return live;
}

// This process's descriptors of Unix sockets bound under a folder (a listener, and every
// connection accepted on it, carry the listener's path).
inline std::set<int> socketsUnder(const std::string& folder) {
  std::set<int> found;
  const std::map<std::string, std::string> socketPaths = unixSocketPaths();
  for (const int fd : procEntries("/proc/self/fd")) {
    const std::string target = describeDescriptor(fd, socketPaths);
    const auto space = target.find(' ');
    if (target.starts_with("socket:[") && space != std::string::npos &&
        target.compare(space + 1, folder.size(), folder) == 0) {
      found.insert(fd);
    }
  }
  return found;
}

// The process's figures; the bench's own descriptors and threads are left out.
inline ProcessFigures currentFigures(const Resources& leaveOut = {}) {
  ProcessFigures figures;
  const std::map<std::string, std::string> socketPaths = unixSocketPaths();
  for (const int fd : procEntries("/proc/self/fd")) {
    if (leaveOut.descriptors.contains(fd)) {
      ++figures.leftOutDescriptors;
      continue;
    }
    std::string target = describeDescriptor(fd, socketPaths);
    if (!target.empty()) figures.descriptorList[fd] = std::move(target);
  }
  for (auto& [tid, name] : liveThreads()) {
    if (leaveOut.threads.contains(tid)) {
      ++figures.leftOutThreads;
    } else {
      figures.threadList[tid] = std::move(name);
    }
  }
  figures.descriptors = static_cast<int>(figures.descriptorList.size());
  figures.threads = static_cast<int>(figures.threadList.size());
  figures.rssKb = residentKb();
  figures.heapKb = static_cast<long>(::mallinfo2().uordblks / 1024);
  return figures;
}

// Which descriptors and threads one set of figures holds and the other does not, e.g.
// "descriptors only after: 31 socket:[5501] /tmp/x; threads only before: 4711 (gmain)"; empty when
// both list the same.
inline std::string describeDifference(const ProcessFigures& before, const ProcessFigures& after) {
  std::string text;
  const auto only = [&text](const char* what, const std::map<int, std::string>& in,
                            const std::map<int, std::string>& notIn, bool quoted) {
    std::string items;
    for (const auto& [id, name] : in) {
      const auto other = notIn.find(id);
      if (other != notIn.end() && other->second == name) continue;
      if (!items.empty()) items += ", ";
      items += std::to_string(id) + (quoted ? " (" + name + ")" : " " + name);
    }
    if (items.empty()) return;
    if (!text.empty()) text += "; ";
    text += std::string(what) + ": " + items;
  };
  only("descriptors only after", after.descriptorList, before.descriptorList, false);
  only("descriptors only before", before.descriptorList, after.descriptorList, false);
  only("threads only after", after.threadList, before.threadList, true);
  only("threads only before", before.threadList, after.threadList, true);
  return text;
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
