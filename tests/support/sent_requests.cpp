/*
 * Recovers the request a module sent: takes the last argument of a logged command, decodes it from
 * Base64 with OpenSSL and parses the bytes as a document.
 */
#include "tests/support/sent_requests.h"

#include <openssl/evp.h>

namespace utilities::ha::testing {

std::string decode_base64(const std::string& b64) {
  if (b64.size() % 4 != 0) {
    ADD_FAILURE() << "not a padded Base64 text: " << b64;
    return {};
  }
  std::string raw(b64.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  if (n < 0) {
    ADD_FAILURE() << "not a Base64 text: " << b64;
    return {};
  }
  // EVP_DecodeBlock counts the bytes that padding stands for: "QQ==" gives 3, and taking off its
  // two signs leaves the single byte "A".
  std::size_t padding = 0;
  for (auto it = b64.rbegin(); it != b64.rend() && *it == '=' && padding < 2; ++it) ++padding;
  raw.resize(static_cast<std::size_t>(n) - padding);
  return raw;
}

Document sent_request(const CallLog& log, std::size_t n) {
  const std::string b64 =
      log.args_of("common_utils.execute_cmd", n).at(0).back().get<std::string>();
  return Document::parse(decode_base64(b64));
}

}  // namespace utilities::ha::testing
