#include "core/support_log.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/os.h"

namespace orbitrack::supportlog {

namespace {

// What may wait for the writer: a few thousand lines. Beyond it lines are dropped rather than
// letting a stuck sink (a full pipe on stderr) grow the process.
constexpr std::size_t kMaxPendingBytes = 512 * 1024;

// "<seconds>.<milliseconds> <words>\n" into `line` (kMaxLineLength + 1 bytes at least, the line
// break included); returns its length.
std::size_t formatLine(char* line, const char* format, std::va_list args) noexcept {
  const std::int64_t ms = steadyClock().nowMs() - 1;  // the clock counts from process start, plus one
  int prefix = std::snprintf(line, kMaxLineLength, "%4lld.%03lld ", static_cast<long long>(ms / 1000),
                             static_cast<long long>(ms % 1000));
  if (prefix < 0) prefix = 0;
  const auto start = static_cast<std::size_t>(prefix);
  const int words = std::vsnprintf(line + start, kMaxLineLength - start, format, args);
  std::size_t length = words < 0 ? start : std::min(start + static_cast<std::size_t>(words), kMaxLineLength - 1);
  for (std::size_t i = start; i < length; ++i) {
    if (line[i] == '\n' || line[i] == '\r') line[i] = ' ';
  }
  while (length > start && line[length - 1] == ' ') --length;
  line[length++] = '\n';
  return length;
}

// The log's own lines about itself, formatted as the others.
std::size_t noteLine(char* line, const char* format, ...) noexcept __attribute__((format(printf, 2, 3)));
std::size_t noteLine(char* line, const char* format, ...) noexcept {
  std::va_list args;
  va_start(args, format);
  const std::size_t length = formatLine(line, format, args);
  va_end(args);
  return length;
}

// Where the writer puts the lines. Touched by the writer thread while it runs, else by whoever
// holds the log's control mutex.
struct Sink {
  std::FILE* stream = nullptr;
  bool owned = false;       // a file of ours, closed with the sink
  std::int64_t limit = -1;  // bytes the file may take; -1: no limit
  std::int64_t size = 0;
  bool full = false;

  void write(const std::string& text) {
    if (stream == nullptr || full || text.empty()) return;
    std::size_t fits = text.size();
    if (limit >= 0 && size + static_cast<std::int64_t>(text.size()) > limit) {
      // The whole lines that fit, then the last line.
      const auto room = static_cast<std::size_t>(std::max<std::int64_t>(limit - size, 0));
      const std::size_t lastBreak = room == 0 ? std::string::npos : text.rfind('\n', room - 1);
      fits = lastBreak == std::string::npos ? 0 : lastBreak + 1;
      full = true;
    }
    std::fwrite(text.data(), 1, fits, stream);
    size += static_cast<std::int64_t>(fits);
    if (full) {
      char line[kMaxLineLength + 1];
      const std::size_t length =
          noteLine(line, "log file full at %lld bytes: later lines are not kept", static_cast<long long>(limit));
      std::fwrite(line, 1, length, stream);
    }
    std::fflush(stream);
  }

  void close() {
    if (stream != nullptr) {
      if (owned) {
        std::fclose(stream);
      } else {
        std::fflush(stream);
      }
    }
    *this = Sink{};
  }
};

class Log {
 public:
  [[nodiscard]] bool enabled() const noexcept { return enabled_.load(std::memory_order_acquire); }

  // Any thread, under any lock of ours.
  void add(const char* line, std::size_t length) noexcept {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (pending_.size() + length > kMaxPendingBytes) {
        ++dropped_;
      } else {
        try {
          pending_.append(line, length);
          ++logged_;
        } catch (...) {
          ++dropped_;
        }
      }
    }
    wake_.notify_one();
  }

  bool setSink(Sink sink) {
    std::lock_guard<std::mutex> control(control_);
    stopWriter();
    sink_.close();
    sink_ = sink;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing_ = false;
      writerRunning_ = true;
    }
    try {
      writer_ = std::thread(&Log::writerLoop, this);
    } catch (...) {
      discardPending();
      sink_.close();
      enabled_ = false;
      return false;
    }
    enabled_ = true;
    return true;
  }

  void stop() {
    std::lock_guard<std::mutex> control(control_);
    enabled_ = false;
    stopWriter();
    sink_.close();
    // Lines of threads that passed the enabled test just before: no sink takes them.
    discardPending();
  }

  void flush() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t target = logged_;
    drained_.wait(lock, [&] { return written_ >= target || !writerRunning_; });
  }

 private:
  // control_ held: the writer writes out what is pending, then ends.
  void stopWriter() {
    if (!writer_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing_ = true;
    }
    wake_.notify_all();
    writer_.join();
  }

  void discardPending() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      pending_.clear();
      dropped_ = 0;
      written_ = logged_;
      writerRunning_ = false;
    }
    drained_.notify_all();
  }

  // Writer thread: takes everything pending at once and writes it without the mutex.
  void writerLoop() {
    std::string batch;
    for (;;) {
      std::uint64_t dropped = 0;
      std::uint64_t upTo = 0;
      bool closing = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !pending_.empty() || dropped_ != 0 || closing_; });
        batch.clear();
        batch.swap(pending_);  // pending_ keeps the capacity of the last batch
        dropped = std::exchange(dropped_, 0);
        upTo = logged_;
        closing = closing_;
      }
      if (dropped != 0) {
        char line[kMaxLineLength + 1];
        const std::size_t length =
            noteLine(line, "%llu lines dropped: the log could not keep up", static_cast<unsigned long long>(dropped));
        sink_.write(std::string(line, length));
      }
      sink_.write(batch);
      {
        std::lock_guard<std::mutex> guard(mutex_);
        written_ = upTo;
        if (closing) writerRunning_ = false;
      }
      drained_.notify_all();
      if (closing) return;
    }
  }

  std::atomic<bool> enabled_{false};
  std::mutex control_;  // sink changes; front-end threads only, never inside log()
  Sink sink_;
  std::thread writer_;

  std::mutex mutex_;  // innermost: what follows
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::string pending_;
  std::uint64_t logged_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t dropped_ = 0;
  bool closing_ = false;
  bool writerRunning_ = false;
};

// Never destroyed: a thread that logs while the process exits finds it still there. At exit the
// sink gets what was logged before.
Log& instance() {
  static Log* const log = new Log;
  return *log;
}

void stopAtExit() { instance().stop(); }

bool setSink(const Sink& sink) {
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(stopAtExit); });
  return instance().setSink(sink);
}

}  // namespace

bool enabled() noexcept { return instance().enabled(); }

void log(const char* format, ...) noexcept {
  Log& target = instance();
  if (!target.enabled()) return;
  char line[kMaxLineLength + 1];
  std::va_list args;
  va_start(args, format);
  const std::size_t length = formatLine(line, format, args);
  va_end(args);
  target.add(line, length);
}

void toStream(std::FILE* stream) {
  if (stream == nullptr) {
    stop();
    return;
  }
  (void)setSink(Sink{stream, false, -1, 0, false});
}

bool toFile(const std::string& path, std::int64_t maxBytes) {
  long long size = 0;
  std::FILE* stream = os::openPrivateAppend(path, size);
  if (stream == nullptr) {
    stop();
    return false;
  }
  return setSink(Sink{stream, true, maxBytes, static_cast<std::int64_t>(size), false});
}

void stop() { instance().stop(); }

void flush() { instance().flush(); }

bool rotateFiles(const std::string& path, int keep) {
  bool ok = true;
  auto numbered = [&path](int n) { return os::pathFromUtf8(n == 0 ? path : path + "." + std::to_string(n)); };
  std::error_code error;
  if (keep <= 1) {
    std::filesystem::remove(numbered(0), error);
    return !error;
  }
  // The oldest is replaced by the one before it, and so on down to the current one (a rename
  // that replaces its target on both systems).
  for (int n = keep - 1; n >= 1; --n) {
    if (!std::filesystem::exists(numbered(n - 1), error)) continue;
    std::filesystem::rename(numbered(n - 1), numbered(n), error);
    if (error) ok = false;
  }
  return ok;
}

const char* ordinalSuffix(std::int64_t n) noexcept {
  const std::int64_t lastTwo = n % 100;
  if (lastTwo >= 11 && lastTwo <= 13) return "th";
  switch (n % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

}  // namespace orbitrack::supportlog
