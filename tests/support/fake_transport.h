#pragma once
// A scriptable in-memory HID back end for tests: interfaces are data, writes are recorded, and a
// responder may answer each written report with input reports.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/hid_transport.h"
#include "transport/notice_source.h"

namespace orbitrack::testing {

struct FakeInterface {
  hid::DeviceInfo info;
  int inputLength = 65;
  int outputLength = 65;
};

class FakeBackend;

// Shared state of one open interface; lives as long as the backend or the device needs it.
struct FakeLine {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> inputs;  // whole reports, report ID first
  std::vector<std::vector<std::uint8_t>> writes;
  std::vector<std::int64_t> writeTimes;  // from `now`, when set
  bool wake = false;
  bool unplugged = false;
  int failWrites = 0;  // the next n writes fail
  // The system's codes the device gives for a failed write and for a read after the unplug
  // (errno values, say EIO); 0: none.
  int writeErrorCode = 0;
  int readErrorCode = 0;
  int inputLength = 65;
  int outputLength = 65;
  std::function<std::int64_t()> now;
  // Called outside the lock after every successful write with the written report.
  std::function<void(const std::vector<std::uint8_t>&)> responder;

  void push(std::vector<std::uint8_t> report) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      inputs.push_back(std::move(report));
    }
    cv.notify_all();
  }
  void unplug() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      unplugged = true;
    }
    cv.notify_all();
  }
  std::size_t writeCount() {
    std::lock_guard<std::mutex> guard(mutex);
    return writes.size();
  }
  std::vector<std::vector<std::uint8_t>> writtenReports() {
    std::lock_guard<std::mutex> guard(mutex);
    return writes;
  }
  // Waits (real time, with a deadline) until pred holds under the lock.
  bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
  }
};

class FakeDevice final : public hid::Device {
 public:
  explicit FakeDevice(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}
  int inputReportLength() const override { return line_->inputLength; }
  int outputReportLength() const override { return line_->outputLength; }
  int write(const std::uint8_t* data, std::size_t length) override {
    std::vector<std::uint8_t> report(data, data + length);
    if (report.size() < static_cast<std::size_t>(line_->outputLength)) report.resize(line_->outputLength, 0);
    std::function<void(const std::vector<std::uint8_t>&)> responder;
    {
      std::lock_guard<std::mutex> guard(line_->mutex);
      if (line_->unplugged || line_->failWrites > 0) {
        if (!line_->unplugged) --line_->failWrites;
        lastWriteError_ = line_->writeErrorCode;
        return -1;
      }
      line_->writes.push_back(report);
      line_->writeTimes.push_back(line_->now ? line_->now() : 0);
      responder = line_->responder;
    }
    line_->cv.notify_all();
    if (responder) responder(report);
    return static_cast<int>(report.size());
  }
  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    std::unique_lock<std::mutex> lock(line_->mutex);
    auto ready = [this] { return line_->wake || line_->unplugged || !line_->inputs.empty(); };
    if (timeoutMs < 0) {
      line_->cv.wait(lock, ready);
    } else if (!line_->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
      return 0;
    }
    if (line_->wake) {
      line_->wake = false;
      return 0;
    }
    if (!line_->inputs.empty()) {
      auto report = std::move(line_->inputs.front());
      line_->inputs.pop_front();
      std::size_t skip = (!report.empty() && report[0] == 0) ? 1 : 0;
      std::size_t n = std::min(length, report.size() - skip);
      std::memcpy(buffer, report.data() + skip, n);
      return static_cast<int>(n);
    }
    lastReadError_ = line_->readErrorCode;
    return -1;  // unplugged
  }
  void setEvent() override {
    {
      std::lock_guard<std::mutex> guard(line_->mutex);
      line_->wake = true;
    }
    line_->cv.notify_all();
  }
  int lastWriteError() const override { return lastWriteError_; }
  int lastReadError() const override { return lastReadError_; }

 private:
  std::shared_ptr<FakeLine> line_;
  std::atomic<int> lastWriteError_{0};
  std::atomic<int> lastReadError_{0};
};

// The notices a test injects. run() delivers them to the sink on the thread that called run()
// (the discovery thread) and blocks on a condition variable in between.
class NoticeChannel {
 public:
  enum class Kind { kAdded, kRemoved };

  // Queues a notice and returns at once.
  void post(Kind kind, std::string path) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      queue_.push_back({kind, std::move(path)});
      ++posted_;
    }
    cv_.notify_all();
  }
  // Queues a notice and waits until the sink has handled it.
  [[nodiscard]] bool deliver(Kind kind, std::string path) {
    post(kind, std::move(path));
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = posted_;
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= target; });
  }
  // Waits until the sink has been called for the n-th notice (it may still be running).
  [[nodiscard]] bool waitStarted(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return started_ >= n; });
  }
  [[nodiscard]] bool waitHandled(std::uint64_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return handled_ >= n; });
  }
  [[nodiscard]] std::thread::id runThread() {
    std::lock_guard<std::mutex> guard(mutex_);
    return runThread_;
  }
  [[nodiscard]] bool running() {
    std::lock_guard<std::mutex> guard(mutex_);
    return running_;
  }
  [[nodiscard]] bool stopped() {
    std::lock_guard<std::mutex> guard(mutex_);
    return stopped_;
  }

  bool run(NoticeSink& sink) {
    std::unique_lock<std::mutex> lock(mutex_);
    runThread_ = std::this_thread::get_id();
    running_ = true;
    cv_.notify_all();
    for (;;) {
      cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
      if (stopped_) break;
      Notice notice = std::move(queue_.front());
      queue_.pop_front();
      ++started_;
      cv_.notify_all();
      lock.unlock();
      if (notice.kind == Kind::kAdded) {
        sink.onInterfaceAdded(std::move(notice.path));
      } else {
        sink.onInterfaceRemoved(std::move(notice.path));
      }
      lock.lock();
      ++handled_;
      cv_.notify_all();
    }
    running_ = false;
    return true;
  }
  void stop() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Notice {
    Kind kind;
    std::string path;
  };
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Notice> queue_;
  std::uint64_t posted_ = 0;
  std::uint64_t started_ = 0;
  std::uint64_t handled_ = 0;
  bool stopped_ = false;
  bool running_ = false;
  std::thread::id runThread_;
};

class FakeNoticeSource final : public NoticeSource {
 public:
  explicit FakeNoticeSource(std::shared_ptr<NoticeChannel> channel) : channel_(std::move(channel)) {}
  bool run(NoticeSink& sink) override { return channel_->run(sink); }
  void stop() override { channel_->stop(); }

 private:
  std::shared_ptr<NoticeChannel> channel_;
};

// A taken receiver lock that counts itself while it lives.
class FakeReceiverLock final : public hid::ReceiverLock {
 public:
  explicit FakeReceiverLock(std::shared_ptr<std::atomic<int>> held) : held_(std::move(held)) { ++*held_; }
  ~FakeReceiverLock() override { --*held_; }

 private:
  std::shared_ptr<std::atomic<int>> held_;
};

// A back end whose interfaces, enumeration, opens and notices the test controls. With nothing
// added it is an idle machine: it enumerates nothing and its notice source waits until stopped.
class FakeBackend final : public hid::Backend {
 public:
  bool init() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++inits_;
    return false;  // the result may be ignored, and callers must carry on regardless
  }
  std::vector<hid::DeviceInfo> enumerate() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++enumerations_;
    std::vector<hid::DeviceInfo> list;
    for (const auto& i : interfaces_) list.push_back(i.info);
    return list;
  }
  hid::OpenResult openInterface(const std::string& path, std::uint8_t reportId) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++opens_;
    lastOpenReportId_ = reportId;
    if (openFailure_.failed()) return {nullptr, openFailure_};
    for (const auto& i : interfaces_) {
      if (i.info.path != path) continue;
      auto line = std::make_shared<FakeLine>();
      line->inputLength = i.inputLength;
      line->outputLength = i.outputLength;
      line->now = now_;
      line->responder = responder_;
      lines_[path] = line;
      return hid::OpenResult::opened(std::make_unique<FakeDevice>(line));
    }
    return hid::OpenResult::failed(OpenFailure::notPresent, ENOENT);
  }
  // Every later open fails with this error (cause none: opens work again).
  void failOpensWith(OpenError error) {
    std::lock_guard<std::mutex> guard(mutex_);
    openFailure_ = error;
  }
  // The receiver as another program may hold it: while holdReceiver's error is set, every lock
  // attempt fails with it; otherwise it is taken, and heldLocks() counts the locks not let go.
  hid::ReceiverLockResult lockReceiver(const std::string&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++lockAttempts_;
    if (receiverHolder_.failed()) return hid::ReceiverLockResult::failed(receiverHolder_);
    return hid::ReceiverLockResult::taken(std::make_unique<FakeReceiverLock>(heldLocks_));
  }
  void holdReceiver(OpenError holder) {
    std::lock_guard<std::mutex> guard(mutex_);
    receiverHolder_ = std::move(holder);
  }
  [[nodiscard]] int lockAttempts() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lockAttempts_;
  }
  [[nodiscard]] int heldLocks() const { return heldLocks_->load(); }
  // Each source gets the current channel; a channel that was stopped is replaced first, so a
  // second discovery on the same back end hears notices again.
  std::unique_ptr<NoticeSource> createNoticeSource() override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++sourcesCreated_;
    if (channel_->stopped()) channel_ = std::make_shared<NoticeChannel>();
    return std::make_unique<FakeNoticeSource>(channel_);
  }

  void addInterface(FakeInterface i) {
    std::lock_guard<std::mutex> guard(mutex_);
    interfaces_.push_back(std::move(i));
  }
  // Replaces every interface by these records (report lengths 65 each way).
  void setRecords(const std::vector<hid::DeviceInfo>& records) {
    std::lock_guard<std::mutex> guard(mutex_);
    interfaces_.clear();
    for (const hid::DeviceInfo& info : records) interfaces_.push_back({info, 65, 65});
  }
  void removeInterface(const std::string& path) {
    std::shared_ptr<FakeLine> line;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      std::erase_if(interfaces_, [&](const FakeInterface& i) { return i.info.path == path; });
      if (auto it = lines_.find(path); it != lines_.end()) line = it->second;
    }
    if (line) line->unplug();
  }
  // Queues a notice for the current source and returns at once.
  void notify(bool added, std::string path) {
    channel().post(added ? NoticeChannel::Kind::kAdded : NoticeChannel::Kind::kRemoved, std::move(path));
  }
  NoticeChannel& channel() {
    std::lock_guard<std::mutex> guard(mutex_);
    return *channel_;
  }
  std::shared_ptr<FakeLine> line(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = lines_.find(path);
    return it == lines_.end() ? nullptr : it->second;
  }
  // Set before opening: applies to lines opened afterwards.
  void setResponder(std::function<void(const std::vector<std::uint8_t>&)> r) {
    std::lock_guard<std::mutex> guard(mutex_);
    responder_ = std::move(r);
  }
  void setClock(std::function<std::int64_t()> now) {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ = std::move(now);
  }
  int opens() {
    std::lock_guard<std::mutex> guard(mutex_);
    return opens_;
  }
  // The report ID the latest open was told the receiver's reports carry.
  [[nodiscard]] int lastOpenReportId() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lastOpenReportId_;
  }
  [[nodiscard]] int inits() {
    std::lock_guard<std::mutex> guard(mutex_);
    return inits_;
  }
  [[nodiscard]] int enumerations() {
    std::lock_guard<std::mutex> guard(mutex_);
    return enumerations_;
  }
  [[nodiscard]] int sourcesCreated() {
    std::lock_guard<std::mutex> guard(mutex_);
    return sourcesCreated_;
  }

 private:
  std::mutex mutex_;
  std::vector<FakeInterface> interfaces_;
  std::map<std::string, std::shared_ptr<FakeLine>> lines_;
  std::shared_ptr<NoticeChannel> channel_ = std::make_shared<NoticeChannel>();
  std::function<void(const std::vector<std::uint8_t>&)> responder_;
  std::function<std::int64_t()> now_;
  int opens_ = 0;
  int lastOpenReportId_ = -1;
  int inits_ = 0;
  int enumerations_ = 0;
  int sourcesCreated_ = 0;
  OpenError openFailure_;
  OpenError receiverHolder_;
  int lockAttempts_ = 0;
  std::shared_ptr<std::atomic<int>> heldLocks_ = std::make_shared<std::atomic<int>>(0);
};

inline FakeInterface receiverInterface(std::string path, std::uint16_t vid, std::uint16_t pid,
                                       std::uint16_t usagePage = 0xFFFC, int in = 65, int out = 65) {
  FakeInterface i;
  i.info.path = std::move(path);
  i.info.vendorId = vid;
  i.info.productId = pid;
  i.info.hasProduct = true;
  i.info.product = "Receiver";
  i.info.usagePage = usagePage;
  i.inputLength = in;
  i.outputLength = out;
  return i;
}

}  // namespace orbitrack::testing
