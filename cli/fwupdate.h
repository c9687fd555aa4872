#pragma once
// orbitrack-fwupdate: the command-line front end. It drives the same screen logic and device
// manager as the window, with a headless view that prints instead of drawing.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/upgrade_failure.h"
#include "transport/platform.h"

namespace orbitrack::cli {

// Exit codes (documented in README.md).
enum ExitCode : int {
  kOk = 0,
  kUsage = 1,
  kNoReceiver = 2,
  kTransferFailed = 3,
  kReceiverLost = 4,
  kNotVerified = 5,
  kNoFirmware = 6,
  kAccessDenied = 7,
  kBusy = 8,      // another program holds the receiver
  kTimedOut = 9,  // --timeout ran out before the upgrade ended
  kInterrupted = 130,
};

// The exit code of an upgrade that failed: the kind decides, never the wording.
[[nodiscard]] int exitCodeOf(UpgradeFailureKind kind);

struct Options {
  std::string command;      // "status" or "upgrade"
  std::string firmwareDir;  // empty: the usual places (locateFirmware)
  bool json = false;
  int waitSeconds = 15;               // for a receiver and its versions
  std::optional<int> upgradeSeconds;  // for the whole upgrade, read-back included; none: from the images
  bool help = false;
  bool version = false;
  bool verbose = false;  // each step on standard error
};

// The time limit of an upgrade without --timeout: twice what the images' blocks take at the
// transfer's pace (the longest block of any protocol variant), with the finish commands and the
// targets' restart, and never below kLeastUpgradeSeconds. The bodies' lengths in bytes (0: none).
inline constexpr int kLeastUpgradeSeconds = 600;
[[nodiscard]] int defaultUpgradeSeconds(std::int64_t deviceBytes, std::int64_t dongleBytes);

// Parses argv (without the program name); false with a message in `error` on bad usage.
[[nodiscard]] bool parseOptions(const std::vector<std::string>& args, Options& options, std::string& error);

// The same parse, with one set of option definitions kept for every parse (cleared between
// them), for a caller that parses many lists (fuzzing). One thread at a time.
class OptionParser {
 public:
  OptionParser();
  ~OptionParser();
  OptionParser(const OptionParser&) = delete;
  OptionParser& operator=(const OptionParser&) = delete;
  [[nodiscard]] bool parse(const std::vector<std::string>& args, Options& options, std::string& error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
[[nodiscard]] std::string usageText();

// "3.0/12.0 KiB": bytes done of an image as the progress bar shows them (done kept within the image).
[[nodiscard]] std::string kibText(std::int64_t done, std::int64_t total);

// One redraw of the terminal's progress bar: the target being written, bytes done of its image,
// the rate and the time left (rate and time once they can be estimated: rate > 0), in fewer than
// `columns` characters: a narrower terminal drops the rate, then the time left (narrowing the bar
// a little first), then narrows the bar and the words, so that the line never wraps.
[[nodiscard]] std::string progressBarText(const char* target, std::int64_t done, std::int64_t total,
                                          double bytesPerSecond, int columns);

// `text` with each line longer than `columns` broken at its last blanks that fit (a word longer
// than a line is cut), its continuation lines indented as the line was: a message that wraps on
// the terminal at word ends instead of inside words. columns <= 0: the text as it is.
[[nodiscard]] std::string wrappedText(const std::string& text, int columns);

// Runs a parsed command against the platform; prints to `out` (results, progress) and `err`.
[[nodiscard]] int run(const Options& options, const Platform& platform, std::FILE* out, std::FILE* err);

}  // namespace orbitrack::cli
