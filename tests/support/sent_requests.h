// What the module handed to the integration runtime, decoded independently
// of the module's own encoder.
#pragma once

#include <string>

#include "tests/support/fake_siblings.h"

namespace utilities::ha::testing {

// The bytes behind a padded Base64 text; fails the test on anything else.
std::string decode_base64(const std::string& b64);

// The request document of the n-th management command run through the fake
// command runner (its last argument is the Base64 payload).
Document sent_request(const CallLog& log, std::size_t n = 0);

}  // namespace utilities::ha::testing
