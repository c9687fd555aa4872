#pragma once
// Why an interface could not be opened, in our own words that do not depend on one platform, with
// the system's error code beside it where there is one (errno on Linux), so that "permission
// denied" can be told from "not there" all the way up to the screen.
#include <cstdint>
#include <string>

namespace orbitrack {

enum class OpenFailure {
  none,                   // opened
  notPresent,             // the interface is not (or no longer) there
  accessDenied,           // it is there, but this user may not open it
  busy,                   // another program holds it
  unusableReportLengths,  // it opened, but its reports cannot carry the protocol's messages
  other,
};

struct OpenError {
  OpenFailure cause = OpenFailure::none;
  int systemCode = 0;  // 0 when the platform gave none
  // busy: the program that holds the receiver, as far as the system tells; empty and 0 when unknown.
  std::string holderProgram{};
  std::int64_t holderPid = 0;

  [[nodiscard]] bool failed() const { return cause != OpenFailure::none; }
  friend bool operator==(const OpenError&, const OpenError&) = default;
};

// A short name of the cause ("access denied"), for logs and tests; never empty.
[[nodiscard]] const char* openFailureName(OpenFailure cause);

// Who holds a busy receiver, as one sentence: "The receiver is in use by orbitrack-upgrade,
// process 1234.", with what is unknown left out ("... in use by another program."); the program's
// name with its control characters written out.
[[nodiscard]] std::string receiverInUseText(const OpenError& error);

}  // namespace orbitrack
