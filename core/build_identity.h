#pragma once
// What a program was built for, as --version prints it: the tool's version, the receiver's USB
// IDs, and whether those IDs and the report key are the project's placeholders. Never the key.
#include <string>
#include <string_view>

namespace orbitrack {

[[nodiscard]] std::string buildIdentityText(std::string_view program);

}  // namespace orbitrack
