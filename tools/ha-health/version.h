// The version of ha-health, as --version prints it.
#pragma once

namespace tools::ha_health {

// The project's version, followed by `git describe` in parentheses when the
// program was built from a git checkout: "1.0.0" or "1.0.0 (0a0c0a4-dirty)".
const char* version_text();

// The project's version alone ("1.0.0").
const char* version_number();

// The commit the program was built from ("0a0c0a4b5c6d", "0a0c0a4b5c6d-dirty"
// for a changed checkout), or "unknown" when it was not built from a git
// checkout.
const char* version_revision();

}  // namespace tools::ha_health
