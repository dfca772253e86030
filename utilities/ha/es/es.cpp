/*
 * Makes one HTTP request to the configured search index and turns the outcome into true or false.
 * A malformed section is refused first, then the url is read, the wait is bounded by both the
 * section's time-out and the caller's deadline, and libcurl performs the request. Failures along
 * the way are noted in the log with their reason, while an exceeded deadline is passed on to the
 * caller.
 */
#include "utilities/ha/es/es.h"

#include <curl/curl.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "utilities/util/util.h"

namespace utilities::ha::es {

namespace {

// Reporting the full size tells libcurl that the body was consumed; a smaller number would abort
// the transfer with a write error. Without this callback libcurl would print the body to stdout.
std::size_t discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

bool SearchIndexProbe::check_connection(const Document& section) {
  if (section.is_null()) return false;
  // Thrown ahead of the try block, so it reaches the caller instead of ending as false in the
  // handlers below.
  if (!section.is_object())
    throw TypeError("the elasticsearch section must be a map, not " + dumps(section));
  try {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    const Document url = get_lenient(section, "url");
    if (!url.is_string() || url.get<std::string>().empty()) {
      util::probe_note(logging_, "utilities.ha.es", "search-index probe: no url configured");
      return false;
    }
    // Rounded up so that a tiny time-out such as 0.0004 s becomes 1 ms and not 0, which libcurl
    // takes as no limit.
    const auto own = std::chrono::milliseconds(static_cast<long long>(
        std::ceil(util::timeout_seconds(get_lenient(section, "timeout"), DEFAULT_TIMEOUT) * 1000)));
    // The URL is not named: it may carry credentials.
    constexpr const char* waiting_for = "the search index to answer";
    const Deadline::Bound bound = bounded_wait(deadline_, own, waiting_for);
    const long timeout_ms = static_cast<long>(bound.wait.count());
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return false;
    CURL* h = curl.get();
    const std::string target = url.get<std::string>();
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    // No signals from the resolver (threads), no proxy from the environment:
    // the probe asks the index itself.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &discard);
    std::string user;
    std::string password;
    if (const Document u = get_lenient(section, "user"); u.is_string()) {
      user = u.get<std::string>();
      const Document p = get_lenient(section, "password", "");
      if (!p.is_string()) throw TypeError("the elasticsearch password must be a text");
      password = p.get<std::string>();
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, password.c_str());
    }
    const CURLcode rc = curl_easy_perform(h);
    // Only a time-out shortened by the deadline is reported to it; the probe's own time-out goes
    // on to the note and false.
    if (rc == CURLE_OPERATION_TIMEDOUT && bound.cut) deadline_->exceeded(waiting_for);
    if (rc != CURLE_OK) {
      util::probe_note(logging_, "utilities.ha.es",
                       std::string("search-index probe: ") + curl_easy_strerror(rc));
      return false;
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are not followed by default, so a 301 counts as a failure just as a 401 or 503
    // does.
    if (status >= 200 && status < 300) return true;
    util::probe_note(logging_, "utilities.ha.es",
                     "search-index probe: HTTP status " + std::to_string(status));
    return false;
  } catch (const DeadlineExceeded&) {
    throw;
  } catch (const std::exception& e) {
    util::probe_note(logging_, "utilities.ha.es", std::string("search-index probe: ") + e.what());
    return false;
  }
}

}  // namespace utilities::ha::es
