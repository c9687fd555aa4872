#pragma once
// Platform source of HID hotplug notices, run on the discovery thread.
#include <string>

namespace orbitrack {

class NoticeSink {
 public:
  virtual ~NoticeSink() = default;
  // A HID interface appeared, or changed (its access may have been granted); the path mentions
  // its vendor and product IDs.
  virtual void onInterfaceAdded(std::string path) = 0;
  // A HID interface went away; the path, ASCII-lowered, equals the path that enumeration gave.
  virtual void onInterfaceRemoved(std::string path) = 0;
};

class NoticeSource {
 public:
  virtual ~NoticeSource() = default;
  // Delivers notices to the sink on the calling thread until stop(); returns false at once when
  // the source cannot be set up (no notices will come).
  virtual bool run(NoticeSink& sink) = 0;
  // Any thread: makes run() return soon, also when called before run() began.
  virtual void stop() = 0;
};

}  // namespace orbitrack
