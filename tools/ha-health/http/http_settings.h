// The [http] section of the node configuration and the command line's
// --listen, as the HTTP side of ha-health uses them.
//
//   [http]
//   listen = "127.0.0.1:8008"          # ADDR:PORT; [::1]:8008 for IPv6
//   tls_certificate = "/etc/ha-health/http.pem"   # both or neither
//   tls_key = "/etc/ha-health/http.key"
//   token_file = "/etc/ha-health/http.token"      # first line: the bearer token
//   snapshot_interval = 1000           # milliseconds between two reads of the store
//   max_staleness = 13                 # seconds: a snapshot older than this is
//                                      # judged by no check (see below)
//
// Relative file names are taken from the configuration file's folder. The
// token and the key are secrets: read here once, never written out.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utilities/config/config.h"

namespace tools::ha_health::http {

inline constexpr const char* HTTP_SECTION = "http";
inline constexpr const char* DEFAULT_LISTEN = "127.0.0.1:8008";
inline constexpr std::chrono::milliseconds DEFAULT_SNAPSHOT_INTERVAL{1000};

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address, without brackets
  std::uint16_t port = 0;
  bool ipv6 = false;
  // 127.0.0.0/8 or ::1.
  bool loopback() const;
  // "127.0.0.1:8008", "[::1]:8008".
  std::string text() const;
};

// "ADDR:PORT" with a numeric IPv4 address, or "[ADDR]:PORT" with a numeric
// IPv6 address; port 0 lets the system choose. Raises ValueError naming the
// text otherwise.
ListenAddress parse_listen_address(const std::string& text);

struct HttpSettings {
  ListenAddress listen;
  // PEM texts, read at load; both empty for plain HTTP.
  std::string tls_certificate_pem;
  std::string tls_key_pem;
  // The bearer token; empty: no token asked.
  std::string token;
  std::chrono::milliseconds snapshot_interval = DEFAULT_SNAPSHOT_INTERVAL;
  // Past this age a snapshot is stale: /health, /primary and /replica
  // answer 503 and /status the UNKNOWN view. Default: the larger of three
  // snapshot intervals and [postgres] connect_timeout + statement_timeout,
  // so that one slow read (a connect that times out before the standby is
  // read instead) does not trip it.
  std::chrono::milliseconds max_staleness{0};

  bool tls() const { return !tls_certificate_pem.empty(); }
};

// The settings of `config`'s [http] section, with `listen_override` (the
// command line's --listen) in place of its listen when not empty. Raises
// ValueError naming the key for a bad address, a certificate without its key
// (or the reverse), a file that cannot be read or an empty token file (the
// configuration's schema has checked the kinds and the bounds of the
// interval and of max_staleness).
HttpSettings load_http_settings(const utilities::config::NodeConfig& config,
                                const std::string& listen_override);

// max_staleness when [http] does not set it: the larger of 3 x
// `snapshot_interval` and the [postgres] connect_timeout + statement_timeout
// of `config` (their defaults when not set).
std::chrono::milliseconds default_max_staleness(const utilities::config::NodeConfig& config,
                                                std::chrono::milliseconds snapshot_interval);

// A byte count as a query gives it: whole bytes ("1048576", "512B") or with
// a unit of 1024 ("16kB", "64MB", "1GB", "2TB"; the unit's case is not
// significant). nullopt for anything else (a sign, a fraction, an overflow).
std::optional<std::int64_t> parse_byte_size(std::string_view text);

}  // namespace tools::ha_health::http
