#pragma once
// What the umockdev test bed keeps by itself, by identity: every node's pty and our descriptor of
// it, every node's worker thread, and the sockets umockdev serves the nodes on (which its own
// thread closes some time after a node or the host's side of it went).
#include "soak/process_figures.h"
#include "transport/hidraw/umockdev_testbed.h"

namespace orbitrack::soak {

inline Resources testbedResources(const testing::UmockdevTestbed& testbed) {
  Resources own;
  for (const int fd : testbed.keptDescriptors()) own.descriptors.insert(fd);
  for (const int tid : testbed.keptThreads()) own.threads.insert(tid);
  own.descriptors.merge(socketsUnder(testbed.ioctlSocketFolder()));
  return own;
}

}  // namespace orbitrack::soak
