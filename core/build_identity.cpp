/*
 * Builds the --version text from the constants of build_settings.h, adding a closing line about
 * the emulated receiver when either the IDs or the key are placeholders.
 */
#include "core/build_identity.h"

#include <cstdio>

#include "build_settings.h"

namespace orbitrack {

std::string buildIdentityText(std::string_view program) {
  char ids[16];
  // Zero-padded: 0x5a prints as 005a, and two 16-bit IDs take nine characters.
  std::snprintf(ids, sizeof ids, "%04x:%04x", settings::kVendorId, settings::kProductId);
  std::string text(program);
  text += " ";
  text += settings::kToolVersion;
  text += "\nBuilt for the receiver with USB ID ";
  text += ids;
  text += settings::kPlaceholderIds ? " (the placeholder IDs)" : "";
  text += settings::kPlaceholderKey ? ", with the placeholder report key" : ", with its own report key";
  text += ".\n";
  if (settings::kPlaceholderIds || settings::kPlaceholderKey) {
    text += "A build with placeholders talks to the emulated receiver only.\n";
  }
  return text;
}

}  // namespace orbitrack
