#pragma once
// Hotplug notices for hidraw nodes from a udev monitor (events after udev has processed them, so
// that the node exists with its final permissions when the rescan opens it).
#include "transport/notice_source.h"
#include "transport/wake_up.h"

namespace orbitrack {

class UdevNoticeSource final : public NoticeSource {
 public:
  UdevNoticeSource();
  ~UdevNoticeSource() override = default;
  UdevNoticeSource(const UdevNoticeSource&) = delete;
  UdevNoticeSource& operator=(const UdevNoticeSource&) = delete;

  // Discovery thread. The monitor is created here, not in the constructor, so that it sees the
  // udev environment in effect when the thread starts. "add" gives the node's sysfs path, which
  // holds "<bus>:<VENDOR>:<PRODUCT>" in upper-case hex; "remove" gives the device node path
  // (/dev/hidrawN), the path that hidapi's enumeration reports.
  bool run(NoticeSink& sink) override;
  // Any thread; sticky: a stop before run() makes run() return at once.
  void stop() override;

 private:
  WakeUp stop_;  // readable once stop() was called
};

}  // namespace orbitrack
