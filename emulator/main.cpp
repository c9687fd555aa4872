// orbitrack-receiver-emu: the emulated receiver served over a Unix socket, a loopback TCP port or
// both, and a firmware file writer for demos.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/build_identity.h"
#include "core/shown_text.h"
#include "emulator/emulator.h"
#include "emulator/firmware_file.h"
#include "emulator/program_options.h"
#include "emulator/socket_server.h"
#include "protocol/messages.h"

namespace {

using namespace orbitrack;
using namespace orbitrack::emu;

// Self-pipe: the signal handler only writes a byte; the main thread waits for it and stops the
// server outside the handler.
int gSignalPipe[2] = {-1, -1};

extern "C" void onSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(gSignalPipe[1], &byte, 1);
  errno = saved;
}

bool installSignalHandlers() {
  if (::pipe2(gSignalPipe, O_CLOEXEC) != 0) return false;
  ::fcntl(gSignalPipe[1], F_SETFL, O_NONBLOCK);
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGINT, &action, nullptr) == 0 && ::sigaction(SIGTERM, &action, nullptr) == 0;
}

void waitForSignal() {
  char byte = 0;
  while (true) {
    const ssize_t n = ::read(gSignalPipe[0], &byte, 1);
    if (n == 1 || (n < 0 && errno != EINTR)) return;
  }
}

// --background: the caller's process forks before any thread starts and waits on a pipe. The child
// starts serving, takes /dev/null for its standard streams and then writes the "listening on" value
// (or an empty line) down the pipe, so the caller returns only once the emulator listens, and
// nothing the emulator prints can show up among the caller's output. A child that cannot listen
// says why on the standard error it still shares and exits; the caller then returns its exit code.
// Returns -1 in the child, which goes on; in the caller, the exit code of the program.
int gReadyPipe = -1;  // the child's end; -1 in the foreground

int forkIntoBackground() {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "orbitrack-receiver-emu: cannot start in the background: %s\n", std::strerror(errno));
    return 1;
  }
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) {
    std::fprintf(stderr, "orbitrack-receiver-emu: cannot start in the background: %s\n", std::strerror(errno));
    return 1;
  }
  if (child == 0) {
    ::close(ready[0]);
    ::setsid();  // no terminal's Ctrl+C or hang-up reaches it: it ends on kill
    gReadyPipe = ready[1];
    return -1;
  }
  ::close(ready[1]);
  std::string line;
  char buffer[256];
  while (true) {
    const ssize_t n = ::read(ready[0], buffer, sizeof buffer);
    if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(ready[0]);
  if (line.empty() || line.back() != '\n') {
    // The child ended before it listened, having said why.
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 1;
  }
  line.pop_back();
  std::printf("%ld\n", static_cast<long>(child));
  if (!line.empty()) std::printf("listening on %s\n", line.c_str());
  return 0;
}

// In the background: the streams to /dev/null, then the caller released with the TCP address.
bool releaseCaller(const std::string& tcpAddress) {
  std::fflush(nullptr);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return false;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
  ::close(null);
  const std::string line = tcpAddress + "\n";
  const bool sent = ::write(gReadyPipe, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(gReadyPipe);
  gReadyPipe = -1;
  return sent;
}

int makeFirmware(const std::vector<std::string>& args) {
  MakeFirmwareOptions options;
  if (const auto error = parseMakeFirmwareOptions(args, options)) {
    std::fprintf(stderr, "orbitrack-receiver-emu: %s\n", error->c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(makeFirmwareUsage().c_str(), stdout);
    return 0;
  }
  const auto& v = options.version;
  if (!writeMarkedFirmwareFile(options.out, options.target, v, options.size, options.seed)) {
    std::fprintf(stderr, "orbitrack-receiver-emu: cannot write %s\n", options.out.c_str());
    return 1;
  }
  std::printf("%s: %s firmware %d.%d.%d.%d, %zu bytes of body%s\n", options.out.c_str(),
              options.target == kTargetDongle ? "dongle" : "device", v[0], v[1], v[2], v[3], options.size,
              options.size >= kVersionMarkSize ? "" : " (too short to record the version for the emulator)");
  return 0;
}

void saveImages(const Emulator& emulator, const std::string& folder) {
  for (int id = 0; id < emulator.receiverCount(); ++id) {
    for (const FirmwareTarget target : {kTargetDevice, kTargetDongle}) {
      const std::vector<std::uint8_t> image = emulator.receivedImage(id, target);
      if (image.empty()) continue;
      const std::string path =
          folder + "/receiver" + std::to_string(id) + (target == kTargetDongle ? "-dongle.bin" : "-device.bin");
      std::FILE* file = std::fopen(path.c_str(), "wb");
      bool written = file != nullptr && std::fwrite(image.data(), 1, image.size(), file) == image.size();
      if (file != nullptr && std::fclose(file) != 0) written = false;
      if (!written) {
        std::fprintf(stderr, "orbitrack-receiver-emu: cannot write %s\n", path.c_str());
      } else {
        std::printf("saved the %s image of %zu bytes that receiver %d took to %s\n", targetWord(target), image.size(),
                    id, path.c_str());
      }
    }
  }
}

int runEmulator(const std::vector<std::string>& args) {
  RunOptions options;
  if (const auto error = parseRunOptions(args, options)) {
    std::fprintf(stderr, "orbitrack-receiver-emu: %s\n", error->c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(runUsage().c_str(), stdout);
    return 0;
  }
  // The images are written there on exit, when nobody may be reading this program's streams: a
  // folder that cannot be made is said now.
  if (!options.saveImagesDir.empty()) {
    std::error_code error;
    std::filesystem::create_directories(options.saveImagesDir, error);
    if (!error && !std::filesystem::is_directory(options.saveImagesDir, error) && !error) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
      std::fprintf(stderr, "orbitrack-receiver-emu: --save-images %s: cannot make the folder: %s\n",
                   shownText(options.saveImagesDir).c_str(), error.message().c_str());
      return 1;
    }
  }
  if (options.background) {
    if (const int code = forkIntoBackground(); code >= 0) return code;
  }
  if (!installSignalHandlers()) {
    std::fprintf(stderr, "orbitrack-receiver-emu: cannot install the signal handlers\n");
    return 1;
  }

  Emulator emulator;
  if (options.verbose) {
    const auto start = std::chrono::steady_clock::now();
    emulator.setLogger([start](const std::string& line) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      std::printf("[%6lld.%03lld] %s\n", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000),
                  line.c_str());
      std::fflush(stdout);
    });
  }
  for (int n = 0; n < options.receivers; ++n) {
    ReceiverConfig config = options.receiver;
    config.seed += static_cast<std::uint64_t>(n);
    emulator.addReceiver(config);
  }

  // The back end outlives the servers that serve it: one per address, each with its own threads.
  const std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  SocketServer unixServer(*backend);
  SocketServer tcpServer(*backend);
  if (!options.socketPath.empty() && !unixServer.start(options.socketPath)) {
    std::fprintf(stderr, "orbitrack-receiver-emu: cannot listen on %s\n", options.socketPath.c_str());
    return 1;
  }
  if (options.listen && !tcpServer.start(EmulatorAddress::tcpEndpoint(*options.listen))) {
    std::fprintf(stderr, "orbitrack-receiver-emu: cannot listen on %s: %s\n", endpointText(*options.listen).c_str(),
                 std::strerror(errno));
    return 1;
  }
  if (options.background) {
    if (!releaseCaller(options.listen ? tcpServer.address() : std::string())) return 1;
  }
  // The TCP line first and alone, for a script that started the emulator on port 0 to read.
  if (options.listen) std::printf("listening on %s\n", tcpServer.address().c_str());
  for (const SocketServer* server : {&unixServer, &tcpServer}) {
    const std::string where = server->address();
    if (where.empty()) continue;
    std::printf("orbitrack-receiver-emu: %d receiver%s on %s (vendor %04x, product %04x)\n", options.receivers,
                options.receivers == 1 ? "" : "s", where.c_str(), options.receiver.vendorId,
                options.receiver.productId);
  }
  std::fflush(stdout);

  waitForSignal();
  tcpServer.stop();
  unixServer.stop();
  if (options.verbose) std::printf("orbitrack-receiver-emu: stopping\n");
  if (!options.saveImagesDir.empty()) saveImages(emulator, options.saveImagesDir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args.front() == "--version") {
    std::fputs(orbitrack::buildIdentityText("orbitrack-receiver-emu").c_str(), stdout);
    return 0;
  }
  if (!args.empty() && args.front() == "make-firmware") {
    args.erase(args.begin());
    return makeFirmware(args);
  }
  return runEmulator(args);
}
