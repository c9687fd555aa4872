#pragma once
// A scriptable in-memory HID back end for tests: interfaces are data, writes are recorded, and a
// responder may answer each written report with input reports.
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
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
      if (line_->unplugged) return -1;
      if (line_->failWrites > 0) {
        --line_->failWrites;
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
    return -1;  // unplugged
  }
  void setEvent() override {
    {
      std::lock_guard<std::mutex> guard(line_->mutex);
      line_->wake = true;
    }
    line_->cv.notify_all();
  }

 private:
  std::shared_ptr<FakeLine> line_;
};

// Notices are pushed by the test and delivered on the source's run() thread.
class FakeNoticeSource final : public NoticeSource {
 public:
  struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::pair<bool, std::string>> notices;  // true = added
    bool stopped = false;
  };
  explicit FakeNoticeSource(std::shared_ptr<Queue> queue) : queue_(std::move(queue)) {}
  bool run(NoticeSink& sink) override {
    std::unique_lock<std::mutex> lock(queue_->mutex);
    for (;;) {
      queue_->cv.wait(lock, [this] { return queue_->stopped || !queue_->notices.empty(); });
      if (queue_->stopped) return true;
      auto notice = queue_->notices.front();
      queue_->notices.pop_front();
      lock.unlock();
      if (notice.first) sink.onInterfaceAdded(notice.second);
      else sink.onInterfaceRemoved(notice.second);
      lock.lock();
    }
  }
  void stop() override {
    {
      std::lock_guard<std::mutex> guard(queue_->mutex);
      queue_->stopped = true;
    }
    queue_->cv.notify_all();
  }

 private:
  std::shared_ptr<Queue> queue_;
};

class FakeBackend final : public hid::Backend {
 public:
  bool init() override { return true; }
  std::vector<hid::DeviceInfo> enumerate() override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<hid::DeviceInfo> list;
    for (const auto& i : interfaces_) list.push_back(i.info);
    return list;
  }
  hid::OpenResult openPath(const std::string& path) override {
    std::lock_guard<std::mutex> guard(mutex_);
    ++opens_;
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
  std::unique_ptr<NoticeSource> createNoticeSource() override {
    std::lock_guard<std::mutex> guard(mutex_);
    notices_ = std::make_shared<FakeNoticeSource::Queue>();
    return std::make_unique<FakeNoticeSource>(notices_);
  }

  void addInterface(FakeInterface i) {
    std::lock_guard<std::mutex> guard(mutex_);
    interfaces_.push_back(std::move(i));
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
  void notify(bool added, std::string path) {
    std::shared_ptr<FakeNoticeSource::Queue> q;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      q = notices_;
    }
    if (!q) return;
    {
      std::lock_guard<std::mutex> guard(q->mutex);
      q->notices.emplace_back(added, std::move(path));
    }
    q->cv.notify_all();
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

 private:
  std::mutex mutex_;
  std::vector<FakeInterface> interfaces_;
  std::map<std::string, std::shared_ptr<FakeLine>> lines_;
  std::shared_ptr<FakeNoticeSource::Queue> notices_;
  std::function<void(const std::vector<std::uint8_t>&)> responder_;
  std::function<std::int64_t()> now_;
  int opens_ = 0;
  OpenError openFailure_;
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
