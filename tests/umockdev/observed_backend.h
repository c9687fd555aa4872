#pragma once
// A pass-through around a HID back end that records what the code under test did through it:
// enumerations, the results of every read and write, the notices its source delivered, and which
// threads read and listen. It changes nothing on the way, so the real back end behind it runs
// exactly as it would without it; tests use it to see inside the connection's reader and the
// discovery thread, which the product code does not expose.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "transport/hid_transport.h"
#include "transport/notice_source.h"

namespace orbitrack::testing {

struct ReadRecord {
  int result = 0;
  std::vector<std::uint8_t> data;  // the bytes delivered
};

struct WriteRecord {
  std::size_t length = 0;  // what the caller passed
  int result = 0;
};

// Everything seen so far; copied out under the lock.
struct Observed {
  std::size_t enumerations = 0;
  std::size_t opens = 0;  // openPath calls, whatever they gave
  std::vector<ReadRecord> reads;
  std::vector<WriteRecord> writes;
  std::vector<std::string> added;  // notice paths, as the source gave them
  std::vector<std::string> removed;
};

class Observations {
 public:
  [[nodiscard]] Observed snapshot() const {
    std::lock_guard lock(mutex_);
    return observed_;
  }
  // Waits (real time) until pred holds for what was seen.
  [[nodiscard]] bool waitFor(const std::function<bool(const Observed&)>& pred,
                             std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(observed_); });
  }
  // Kernel ids of the thread that last began a read, and of the thread that runs the notice
  // source; 0 until then.
  [[nodiscard]] pid_t readerThread() const { return readerThread_.load(); }
  [[nodiscard]] pid_t noticeThread() const { return noticeThread_.load(); }

  void change(const std::function<void(Observed&)>& edit) {
    {
      std::lock_guard lock(mutex_);
      edit(observed_);
    }
    cv_.notify_all();
  }
  void setReaderThread(pid_t tid) { readerThread_ = tid; }
  void setNoticeThread(pid_t tid) { noticeThread_ = tid; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  Observed observed_;
  std::atomic<pid_t> readerThread_{0};
  std::atomic<pid_t> noticeThread_{0};
};

class ObservedDevice final : public hid::Device {
 public:
  ObservedDevice(std::unique_ptr<hid::Device> inner, Observations& observations)
      : inner_(std::move(inner)), observations_(observations) {}

  int inputReportLength() const override { return inner_->inputReportLength(); }
  int outputReportLength() const override { return inner_->outputReportLength(); }

  int write(const std::uint8_t* data, std::size_t length) override {
    const int result = inner_->write(data, length);
    observations_.change([&](Observed& o) { o.writes.push_back({length, result}); });
    return result;
  }

  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    observations_.setReaderThread(::gettid());
    const int result = inner_->read(buffer, length, timeoutMs);
    ReadRecord record;
    record.result = result;
    if (result > 0) record.data.assign(buffer, buffer + result);
    observations_.change([&](Observed& o) { o.reads.push_back(std::move(record)); });
    return result;
  }

  void setEvent() override { inner_->setEvent(); }

 private:
  std::unique_ptr<hid::Device> inner_;
  Observations& observations_;
};

class ObservedNoticeSource final : public NoticeSource {
 public:
  ObservedNoticeSource(std::unique_ptr<NoticeSource> inner, Observations& observations)
      : inner_(std::move(inner)), observations_(observations) {}

  // Discovery thread: records each notice, then hands it on unchanged.
  bool run(NoticeSink& sink) override {
    observations_.setNoticeThread(::gettid());
    RecordingSink recording(sink, observations_);
    return inner_->run(recording);
  }
  void stop() override { inner_->stop(); }

 private:
  class RecordingSink final : public NoticeSink {
   public:
    RecordingSink(NoticeSink& next, Observations& observations) : next_(next), observations_(observations) {}
    void onInterfaceAdded(std::string path) override {
      observations_.change([&](Observed& o) { o.added.push_back(path); });
      next_.onInterfaceAdded(std::move(path));
    }
    void onInterfaceRemoved(std::string path) override {
      observations_.change([&](Observed& o) { o.removed.push_back(path); });
      next_.onInterfaceRemoved(std::move(path));
    }

   private:
    NoticeSink& next_;
    Observations& observations_;
  };

  std::unique_ptr<NoticeSource> inner_;
  Observations& observations_;
};

class ObservedBackend final : public hid::Backend {
 public:
  explicit ObservedBackend(std::unique_ptr<hid::Backend> inner) : inner_(std::move(inner)) {}

  bool init() override { return inner_->init(); }
  std::vector<hid::DeviceInfo> enumerate() override {
    std::vector<hid::DeviceInfo> list = inner_->enumerate();
    observations_.change([](Observed& o) { ++o.enumerations; });
    return list;
  }
  hid::OpenResult openInterface(const std::string& path, std::uint8_t reportId) override {
    hid::OpenResult result = inner_->openPath(path, reportId);
    observations_.change([](Observed& o) { ++o.opens; });
    if (!result.device) return result;
    return hid::OpenResult::opened(std::make_unique<ObservedDevice>(std::move(result.device), observations_));
  }
  hid::ReceiverLockResult lockReceiver(const std::string& path) override { return inner_->lockReceiver(path); }
  std::unique_ptr<NoticeSource> createNoticeSource() override {
    std::unique_ptr<NoticeSource> source = inner_->createNoticeSource();
    if (!source) return nullptr;
    return std::make_unique<ObservedNoticeSource>(std::move(source), observations_);
  }

  [[nodiscard]] Observations& observations() { return observations_; }

 private:
  std::unique_ptr<hid::Backend> inner_;
  Observations observations_;
};

}  // namespace orbitrack::testing
