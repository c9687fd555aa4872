// The process figures by identity: a difference names each descriptor with what it refers to and
// each thread with its name, and what a bench keeps by itself is left out by number.
#include "soak/process_figures.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace orbitrack::soak {
namespace {

// A thread with a name of its own that waits until it is let go; its id is known once it runs.
class NamedThread {
 public:
  explicit NamedThread(const char* name) {
    thread_ = std::thread([this, name] {
      ::pthread_setname_np(::pthread_self(), name);
      std::unique_lock lock(mutex_);
      tid_ = ::gettid();
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
    });
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return tid_ != 0; });
  }
  ~NamedThread() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  NamedThread(const NamedThread&) = delete;
  NamedThread& operator=(const NamedThread&) = delete;
  [[nodiscard]] int tid() const { return tid_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int tid_ = 0;
  bool released_ = false;
  std::thread thread_;
};

TEST(ProcessFigures, ADifferenceNamesWhatEachDescriptorAndThreadIsAndWhatIsLeftOutIsNotCounted) {
  char folder[] = "/tmp/orbitrack-figures-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string socketPath = std::string(folder) + "/probe.sock";

  // A runtime may start threads of its own with the first thread of the program (ThreadSanitizer
  // does): one comes and goes before the first figures.
  { NamedThread first("figures-first"); }
  const ProcessFigures before = currentFigures();

  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  {
    NamedThread probe("figures-probe");

    const ProcessFigures after = currentFigures();
    EXPECT_EQ(after.descriptors, before.descriptors + 2);
    EXPECT_EQ(after.threads, before.threads + 1);
    const std::string difference = describeDifference(before, after);
    EXPECT_NE(difference.find("descriptors only after: "), std::string::npos) << difference;
    EXPECT_NE(difference.find(std::to_string(file) + " /dev/null"), std::string::npos) << difference;
    EXPECT_NE(difference.find(std::to_string(listener) + " socket:["), std::string::npos) << difference;
    EXPECT_NE(difference.find("] " + socketPath), std::string::npos) << difference;
    EXPECT_NE(difference.find("threads only after: " + std::to_string(probe.tid()) + " (figures-probe)"),
              std::string::npos)
        << difference;
    EXPECT_EQ(difference.find("figures-first"), std::string::npos) << difference;
    EXPECT_EQ(describeDifference(after, before).find("only after"), std::string::npos);
    EXPECT_NE(describeDifference(after, before).find("descriptors only before: "), std::string::npos);

    // A bound socket is found by its folder, and what is left out is counted as such.
    EXPECT_EQ(socketsUnder(std::string(folder) + "/"), (std::set<int>{listener}));
    EXPECT_TRUE(socketsUnder("/nowhere/").empty());
    const ProcessFigures without = currentFigures(Resources{{file, listener}, {probe.tid()}});
    EXPECT_EQ(describeDifference(before, without), "");
    EXPECT_EQ(without.descriptors, before.descriptors);
    EXPECT_EQ(without.threads, before.threads);
    EXPECT_EQ(without.leftOutDescriptors, 2);
    EXPECT_EQ(without.leftOutThreads, 1);
  }

  ::close(file);
  ::close(listener);
  ::unlink(socketPath.c_str());
  ::rmdir(folder);
  // A joined thread and closed descriptors are counted no more.
  const ProcessFigures end = currentFigures();
  EXPECT_EQ(describeDifference(before, end), "");
}

}  // namespace
}  // namespace orbitrack::soak
