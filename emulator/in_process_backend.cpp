// The in-process back end: hid::Backend, hid::Device and NoticeSource over the emulator's state.
#include <atomic>
#include <memory>

#include "emulator/emulator_state.h"
#include "emulator/socket_server.h"
#include "transport/notice_source.h"

namespace orbitrack::emu {

namespace {

// Also a RawReportDevice, so that the socket server passes every report on exactly as sent.
class InProcessDevice final : public hid::Device, public RawReportDevice {
 public:
  InProcessDevice(std::shared_ptr<Emulator::State> state, Emulator::State::OpenResult handle)
      : state_(std::move(state)), handle_(std::move(handle)) {}
  ~InProcessDevice() override { handle_.queue->markGone(); }

  int inputReportLength() const override { return handle_.inputLength; }
  int outputReportLength() const override { return handle_.outputLength; }

  // Writer thread: the receiver handles the report before write() returns; answers without
  // latency are already waiting for the reader then.
  int write(const std::uint8_t* data, std::size_t length) override {
    int error = 0;
    const int written = state_->write(handle_, data, length, &error);
    if (written < 0) writeError_ = error;
    return written;
  }
  int lastWriteError() const override { return writeError_; }

  int read(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    return handle_.queue->read(buffer, length, timeoutMs, false);
  }

  int readRaw(std::uint8_t* buffer, std::size_t length, int timeoutMs) override {
    return handle_.queue->read(buffer, length, timeoutMs, true);
  }

  void setEvent() override { handle_.queue->setEvent(); }

 private:
  std::shared_ptr<Emulator::State> state_;
  Emulator::State::OpenResult handle_;
  std::atomic<int> writeError_{0};
};

class InProcessNoticeSource final : public NoticeSource {
 public:
  explicit InProcessNoticeSource(std::shared_ptr<NoticeQueue> queue) : queue_(std::move(queue)) {}
  ~InProcessNoticeSource() override { queue_->stop(); }

  // Caller's thread: notices since the source was created, in order, until stop().
  bool run(NoticeSink& sink) override {
    Notice notice;
    while (queue_->pop(notice)) {
      if (notice.added) {
        sink.onInterfaceAdded(notice.path);
      } else {
        sink.onInterfaceRemoved(notice.path);
      }
    }
    return true;
  }

  void stop() override { queue_->stop(); }

 private:
  std::shared_ptr<NoticeQueue> queue_;
};

// Also a ReportLengthSource, so that the socket server need not open an interface to learn them.
class InProcessBackend final : public hid::Backend, public ReportLengthSource {
 public:
  explicit InProcessBackend(std::shared_ptr<Emulator::State> state) : state_(std::move(state)) {}

  bool init() override { return true; }
  std::vector<hid::DeviceInfo> enumerate() override { return state_->enumerate(); }

  hid::OpenResult openInterface(const std::string& path, std::uint8_t /*reportId*/) override {
    OpenFailure refusal = OpenFailure::notPresent;
    auto handle = state_->open(path, &refusal);
    if (!handle) return hid::OpenResult::failed(refusal);
    return hid::OpenResult::opened(std::make_unique<InProcessDevice>(state_, std::move(*handle)));
  }

  std::unique_ptr<NoticeSource> createNoticeSource() override {
    return std::make_unique<InProcessNoticeSource>(state_->watch());
  }

  bool reportLengths(const std::string& path, std::uint16_t& inputLength, std::uint16_t& outputLength) override {
    return state_->reportLengths(path, inputLength, outputLength);
  }

 private:
  std::shared_ptr<Emulator::State> state_;
};

}  // namespace

std::unique_ptr<hid::Backend> Emulator::createBackend() { return std::make_unique<InProcessBackend>(state_); }

}  // namespace orbitrack::emu
