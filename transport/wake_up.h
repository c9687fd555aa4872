#pragma once
// The wake-up that every back end's waiting read and notice loop waits on beside its own handle.
// It keeps a signal until a wait consumes it, so a wake-up that comes before the wait still ends
// it. POSIX: a non-blocking eventfd, polled beside the descriptor. Windows: an auto-reset event,
// waited on beside the pending read's event.
#include <utility>

namespace orbitrack {

class WakeUp {
 public:
#ifdef _WIN32
  using Native = void*;  // HANDLE
#else
  using Native = int;  // file descriptor
#endif

  // Invalid (valid() false) when the system refuses one.
  WakeUp();
  ~WakeUp();
  WakeUp(WakeUp&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}
  WakeUp& operator=(WakeUp&& other) noexcept {
    if (this != &other) {
      close();
      native_ = std::exchange(other.native_, kNone);
    }
    return *this;
  }
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  [[nodiscard]] bool valid() const { return native_ != kNone; }
  // What a wait takes beside its own handle: readable (POSIX) or signalled (Windows) once signal()ed.
  [[nodiscard]] Native native() const { return native_; }
  // Any thread.
  void signal();
  // Clears the signal; true when there was one.
  bool consume();

 private:
#ifdef _WIN32
  static constexpr Native kNone = nullptr;
#else
  static constexpr Native kNone = -1;
#endif
  void close();
  Native native_ = kNone;
};

}  // namespace orbitrack
