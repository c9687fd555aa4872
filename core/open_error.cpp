#include "core/open_error.h"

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
  return "other";
}

}  // namespace orbitrack
