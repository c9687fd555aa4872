/*
 * Words for a failed opening: a fixed name for each cause, and a sentence on who holds a busy
 * receiver.
 */
#include "core/open_error.h"

#include <string>

#include "core/shown_text.h"

namespace orbitrack {

const char* openFailureName(OpenFailure cause) {
  switch (cause) {
    case OpenFailure::none: return "opened";
    case OpenFailure::notPresent: return "not present";
    case OpenFailure::accessDenied: return "access denied";
    case OpenFailure::busy: return "busy";
    case OpenFailure::unusableReportLengths: return "unusable report lengths";
    case OpenFailure::other: return "other";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // about a cause left out above.
  return "other";
}

std::string receiverInUseText(const OpenError& error) {
  std::string text = "The receiver is in use by ";
  const std::string pid = error.holderPid > 0 ? std::to_string(error.holderPid) : std::string();
  // A name alone gives "in use by NAME.", an ID alone "in use by process 1234."
  if (!error.holderProgram.empty()) {
    text += shownText(error.holderProgram);  // another program's name, as the system gives it
    if (!pid.empty()) text += ", process " + pid;
  } else if (!pid.empty()) {
    text += "process " + pid;
  } else {
    text += "another program";
  }
  return text + ".";
}

}  // namespace orbitrack
