// The version of ha-health, as --version prints it.
#pragma once

namespace tools::ha_health {

// The project's version, followed by `git describe` in parentheses when the
// program was built from a git checkout: "1.0.0" or "1.0.0 (0a0c0a4-dirty)".
const char* version_text();

}  // namespace tools::ha_health
