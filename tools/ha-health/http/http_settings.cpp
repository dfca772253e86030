/*
 * Turns the [http] section and the command line's listen override into an HttpSettings, or throws
 * a ValueError that says which key is at fault. load_http_settings drives the work: it picks and
 * parses the listen address, reads the certificate, key and token files into memory, then settles
 * the snapshot interval before the staleness limit, whose default is computed from it.
 * parse_byte_size stands apart from this path and keeps no state either.
 */
#include "tools/ha-health/http/http_settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/store/backends.h"

namespace tools::ha_health::http {

namespace {

using utilities::ha::Document;
using utilities::ha::ValueError;

std::string where(const utilities::config::NodeConfig& config, const char* key) {
  const std::string origin = config.path().empty() ? "the node configuration" : config.path();
  return origin + ": " + HTTP_SECTION + "." + key;
}

// A relative name is joined to the configuration file's folder: with the configuration at
// /etc/a/node.conf, http.pem becomes /etc/a/http.pem. An absolute or empty name comes back
// unchanged, and so does any name when the configuration path holds no slash.
std::string resolved_path(const utilities::config::NodeConfig& config, const std::string& file) {
  if (file.empty() || file.front() == '/') return file;
  const auto slash = config.path().find_last_of('/');
  if (slash == std::string::npos) return file;
  return config.path().substr(0, slash + 1) + file;
}

// A whole file. The error names the file and the key, never the content.
std::string read_whole(const utilities::config::NodeConfig& config, const char* key,
                       const std::string& file) {
  const std::string path = resolved_path(config, file);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw ValueError(where(config, key) + " '" + path +
                     "' cannot be read: " + std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A value of another kind than string reads as empty, so callers need to test for empty alone.
std::string text_entry(const Document& section, const char* key) {
  const Document value = utilities::ha::get_lenient(section, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

bool ListenAddress::loopback() const {
  if (ipv6) return host == "::1";
  return host.rfind("127.", 0) == 0;
}

std::string ListenAddress::text() const {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

ListenAddress parse_listen_address(const std::string& text) {
  // Only builds the error; each caller throws it, which keeps the exit visible at the place of the
  // check.
  const auto bad = [&text](const std::string& why) {
    return ValueError("listen address '" + text + "' " + why +
                      " (expected ADDR:PORT, e.g. 127.0.0.1:8008 or [::1]:8008)");
  };
  ListenAddress address;
  std::string port_text;
  if (!text.empty() && text.front() == '[') {
    // For [::1]:8008 the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6. The length is tested before text[close + 1] is read, so a
    // text that ends in the bracket is refused without reading past it.
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw bad("has no ]:PORT");
    address.host = text.substr(1, close - 1);
    address.ipv6 = true;
    port_text = text.substr(close + 2);
    in6_addr parsed{};
    if (inet_pton(AF_INET6, address.host.c_str(), &parsed) != 1)
      throw bad("does not name an IPv6 address");
  } else {
    // Splits at the last colon. An IPv6 address without brackets, such as ::1:8008, leaves ::1 as
    // the host, which the IPv4 parse below then refuses.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) throw bad("has no port");
    address.host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    in_addr parsed{};
    if (inet_pton(AF_INET, address.host.c_str(), &parsed) != 1)
      throw bad("does not name an IPv4 address");
  }
  // Parsed wider than the 16-bit field, so 65536 is seen as too large instead of wrapping to 0.
  // Comparing end with the end of the text refuses trailing characters, as in 80x.
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    throw bad("has no port number from 0 to 65535");
  }
  address.port = static_cast<std::uint16_t>(port);
  return address;
}

HttpSettings load_http_settings(const utilities::config::NodeConfig& config,
                                const std::string& listen_override) {
  const Document section = utilities::ha::get_lenient(config.sections(), HTTP_SECTION);
  HttpSettings settings;
  std::string listen = listen_override.empty() ? text_entry(section, "listen") : listen_override;
  if (listen.empty()) listen = DEFAULT_LISTEN;
  try {
    settings.listen = parse_listen_address(listen);
  } catch (const ValueError& error) {
    // The parser knows only the text, so the message is prefixed here with its source: the option
    // when the override was used, else the configuration key.
    throw ValueError((listen_override.empty() ? where(config, "listen") : std::string("--listen")) +
                     ": " + error.what());
  }

  const std::string certificate = text_entry(section, "tls_certificate");
  const std::string key = text_entry(section, "tls_key");
  // True when exactly one of the two is set; the message then names the one that is absent.
  if (certificate.empty() != key.empty()) {
    throw ValueError(where(config, certificate.empty() ? "tls_certificate" : "tls_key") +
                     " is missing: tls_certificate and tls_key go together");
  }
  if (!certificate.empty()) {
    settings.tls_certificate_pem = read_whole(config, "tls_certificate", certificate);
    settings.tls_key_pem = read_whole(config, "tls_key", key);
  }

  const std::string token_file = text_entry(section, "token_file");
  if (!token_file.empty()) {
    std::istringstream lines(read_whole(config, "token_file", token_file));
    std::getline(lines, settings.token);
    // A file with CRLF line ends leaves the carriage return on the line. It is dropped before the
    // empty test, so a first line of nothing but CR counts as no token.
    if (!settings.token.empty() && settings.token.back() == '\r') settings.token.pop_back();
    if (settings.token.empty()) throw ValueError(where(config, "token_file") + " holds no token");
  }

  // Its bounds are the configuration schema's.
  const Document interval = utilities::ha::get_lenient(section, "snapshot_interval");
  // Anything but an integer keeps the default interval. This must be settled before max_staleness,
  // whose default is derived from it.
  if (interval.is_number_integer())
    settings.snapshot_interval = std::chrono::milliseconds(interval.get<std::int64_t>());
  const Document staleness = utilities::ha::get_lenient(section, "max_staleness");
  settings.max_staleness = staleness.is_number_integer()
                               ? std::chrono::seconds(staleness.get<std::int64_t>())
                               : default_max_staleness(config, settings.snapshot_interval);
  return settings;
}

std::chrono::milliseconds default_max_staleness(const utilities::config::NodeConfig& config,
                                                std::chrono::milliseconds snapshot_interval) {
  // The store's own reading of [postgres], defaults included.
  const utilities::ha::store::PostgresTarget target = utilities::ha::store::postgres_target(
      utilities::ha::get_lenient(config.sections(), utilities::ha::consts::POSTGRES_SECTION));
  // With an interval of 1000 ms and timeouts of 3 and 10 seconds, the choice is between 3000 ms
  // and 13000 ms, and 13000 wins; an interval of 5000 ms would give 15000.
  const std::chrono::milliseconds slow_read =
      std::chrono::seconds(target.connect_timeout + target.statement_timeout);
  return std::max(3 * snapshot_interval, slow_read);
}

std::optional<std::int64_t> parse_byte_size(std::string_view text) {
  // Only leading digits are handed to from_chars, which would otherwise accept a minus sign for a
  // signed type.
  std::size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == 0) return std::nullopt;
  std::int64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + digits, number);
  if (error != std::errc() || end != text.data() + digits) return std::nullopt;
  std::string unit;
  for (char c : text.substr(digits))
    unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int shift = 0;
  if (unit.empty() || unit == "b") {
    shift = 0;
  } else if (unit == "kb") {
    shift = 10;
  } else if (unit == "mb") {
    shift = 20;
  } else if (unit == "gb") {
    shift = 30;
  } else if (unit == "tb") {
    shift = 40;
  } else {
    return std::nullopt;
  }
  // Checked before shifting, since the shift itself could overflow. For tb the largest number let
  // through is 8388607; 16kB passes easily and gives 16 << 10 = 16384.
  if (number > (INT64_MAX >> shift)) return std::nullopt;
  return number << shift;
}

}  // namespace tools::ha_health::http
