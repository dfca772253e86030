// Whole files for tests: written from a text, read back as one.
#pragma once

#include <string>

namespace utilities::ha::testing {

// Replaces the file at `path` with `content`, byte for byte (created when
// absent). Raises std::runtime_error naming the path when it cannot.
void write_file(const std::string& path, const std::string& content);

// The bytes of the file at `path`; "" when it cannot be opened (a log that
// a process has not written yet).
std::string read_file(const std::string& path);

}  // namespace utilities::ha::testing
