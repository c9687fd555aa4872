#include "transport/hidraw/udev_notice_source.h"

#include <libudev.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "transport/wake_up.h"

namespace orbitrack {
namespace {

struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_monitor* m) const { udev_monitor_unref(m); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using MonitorPtr = std::unique_ptr<udev_monitor, UdevDeleter>;
using DevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

// The node path of a device that is going away. A remove event normally carries it (DEVNAME);
// hidraw nodes are named after the device otherwise.
std::string removedNodePath(udev_device* device) {
  if (const char* node = udev_device_get_devnode(device)) return node;
  if (const char* name = udev_device_get_property_value(device, "DEVNAME")) {
    return name[0] == '/' ? std::string(name) : "/dev/" + std::string(name);
  }
  if (const char* sysname = udev_device_get_sysname(device)) return "/dev/" + std::string(sysname);
  return {};
}

void dispatch(udev_device* device, NoticeSink& sink) {
  const char* action = udev_device_get_action(device);
  if (action == nullptr) return;
  // "change" comes when udev re-applies its rules (udevadm trigger): the node's permissions may
  // have changed, so it counts as an interface worth looking at again.
  if (std::strcmp(action, "add") == 0 || std::strcmp(action, "change") == 0) {
    if (const char* syspath = udev_device_get_syspath(device)) sink.onInterfaceAdded(syspath);
  } else if (std::strcmp(action, "remove") == 0) {
    std::string node = removedNodePath(device);
    if (!node.empty()) sink.onInterfaceRemoved(std::move(node));
  }
}

}  // namespace

UdevNoticeSource::UdevNoticeSource() = default;

void UdevNoticeSource::stop() {
  if (stop_.valid()) stop_.signal();
}

bool UdevNoticeSource::run(NoticeSink& sink) {
  if (!stop_.valid()) return false;
  UdevPtr context(udev_new());
  if (!context) return false;
  MonitorPtr monitor(udev_monitor_new_from_netlink(context.get(), "udev"));
  if (!monitor) return false;
  if (udev_monitor_filter_add_match_subsystem_devtype(monitor.get(), "hidraw", nullptr) < 0) return false;
  if (udev_monitor_enable_receiving(monitor.get()) < 0) return false;
  const int monitorFd = udev_monitor_get_fd(monitor.get());
  if (monitorFd < 0) return false;

  for (;;) {
    pollfd fds[2] = {{stop_.native(), POLLIN, 0}, {monitorFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    // The stop signal is never consumed, so every later run() ends at once as well.
    if ((fds[0].revents & POLLIN) != 0) return true;
    if ((fds[1].revents & POLLIN) != 0) {
      // The monitor's socket is non-blocking: a null device means nothing (left) to receive.
      DevicePtr device(udev_monitor_receive_device(monitor.get()));
      if (device) dispatch(device.get(), sink);
    } else if ((fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
      return true;
    }
  }
}

}  // namespace orbitrack
