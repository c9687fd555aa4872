// A real "permission denied" on the hidraw path: the node belongs to root with mode 0600, and a
// helper process that dropped root opens it (root would open it whatever its mode). The back end
// must name the cause, and the device manager must get in by itself once the node is opened up,
// without a re-plug.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "build_settings.h"
#include "core/product.h"
#include "transport/hid_transport.h"
#include "transport/hidraw/sample_descriptors.h"
#include "transport/hidraw/umockdev_testbed.h"

namespace orbitrack::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The helper program with its standard output on a pipe.
class Child {
 public:
  Child(const std::string& mode, const std::string& node) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(ORBITRACK_OPEN_AS_USER, ORBITRACK_OPEN_AS_USER, mode.c_str(), node.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)exitCode();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0 && fd_ >= 0; }

  // The next whole line, or nothing when the child said nothing more within the limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits for the line (skipping others); false when it never came.
  bool waitForLine(const std::string& wanted, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const auto line = readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (!line) return false;
      if (*line == wanted) return true;
    }
    return false;
  }
  int exitCode() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

class PermissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper";
    EmulatedUsbDevice device;
    device.vendorId = kProduct.vendorId;
    device.productId = kProduct.productId;
    device.interfaces = {{vendorDescriptor(0xFFFC), {}}};
    node_ = testbed_.addUsbDevice(device).at(0);
    // The test bed is root's private folder: let other users see the emulated sysfs, as they see
    // the real one, so that only the node's mode can keep them out.
    const char* root = std::getenv("UMOCKDEV_DIR");
    ASSERT_NE(root, nullptr);
    openUp(root);
    // Root's node, as hidraw nodes are without the udev rule.
    ASSERT_EQ(::chmod(node_->devnode().c_str(), 0600), 0) << std::strerror(errno);
  }

  static void openUp(const std::filesystem::path& root) {
    namespace fs = std::filesystem;
    fs::permissions(root, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_symlink()) continue;
      // Sockets carry the emulated ioctls: connecting needs write permission.
      const auto extra = entry.is_directory() ? fs::perms::others_read | fs::perms::others_exec
                         : entry.is_socket()  ? fs::perms::others_read | fs::perms::others_write
                                              : fs::perms::others_read;
      fs::permissions(entry.path(), extra, fs::perm_options::add);
    }
  }

  UmockdevTestbed testbed_;
  EmulatedNode* node_ = nullptr;
};

TEST_F(PermissionTest, ANodeThisUserMayNotOpenIsAccessDenied) {
  // Root still opens it: the mode, not the node, keeps the user out.
  EXPECT_NE(hid::createHidrawBackend()->openPath(node_->devnode()).device, nullptr);

  {
    Child child("open", node_->devnode());
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.readLine(std::chrono::seconds(20)), "cause access denied " + std::to_string(EACCES));
    EXPECT_EQ(child.exitCode(), 0) << "the helper could not drop root: the test cannot show a real denial";
  }
  // The same user gets in once the node's mode lets it: the denial came from the mode alone.
  ASSERT_EQ(::chmod(node_->devnode().c_str(), 0666), 0) << std::strerror(errno);
  Child child("open", node_->devnode());
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.readLine(std::chrono::seconds(20)), "cause opened 0");
  EXPECT_EQ(child.exitCode(), 0);
}

TEST_F(PermissionTest, TheManagerGetsInOnceTheNodeIsOpenedUpWithoutARePlug) {
  Child child("manager", node_->devnode());
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitForLine("openError access denied", std::chrono::seconds(20)));
  // What installing the rule and re-triggering udev does to the node.
  ASSERT_EQ(::chmod(node_->devnode().c_str(), 0666), 0) << std::strerror(errno);
  testbed_.uevent(node_->syspath(), "change");
  EXPECT_TRUE(child.waitForLine("connection 1 0", std::chrono::seconds(20)));
  EXPECT_EQ(child.exitCode(), 0);
}

}  // namespace
}  // namespace orbitrack::testing
