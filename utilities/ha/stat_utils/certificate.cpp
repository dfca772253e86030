/*
 * Reads a PEM certificate with OpenSSL and grades its expiry time against the given clock. The
 * answer starts with both expiry members null, and they are filled only after the file, the date
 * and the settings have been read. A failure on the way adds an "error" text instead, except for a
 * passed deadline, which goes on to the caller.
 */
#include "utilities/ha/stat_utils/certificate.h"

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/util/util.h"

namespace utilities::ha::stat_utils {

namespace {

namespace c = consts;

// Fixed English names, indexed by tm_mon from 0 to 11, keep the text independent of the process's
// locale.
const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A tm counts months from 0 and years from 1900: month 2, day 5, year 130 begins "Mar-05-2030".
std::string expiry_text(const std::tm& t) {
  return fmt::format("{}-{:02}-{:04} {:02}:{:02}:{:02} UTC", kMonths[t.tm_mon], t.tm_mday,
                     t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
}

// The HA setting wins, then the section's own value, then the default.
double expiring_soon_days(contracts::HaSettingsStore& tunable, const Document& cert_section) {
  const Document settings = tunable.get_ha_settings();
  const Document days = get_lenient(settings, "certificate_expiring_days");
  if (!days.is_null()) return util::timeout_seconds(days, DEFAULT_EXPIRING_SOON_DAYS);
  return util::timeout_seconds(get_lenient(cert_section, "expiring_soon_days"),
                               DEFAULT_EXPIRING_SOON_DAYS);
}

}  // namespace

Document certificate_status(const Document& cert, contracts::HaSettingsStore& tunable,
                            contracts::Clock& clock) {
  if (cert.is_null()) return nullptr;
  if (!cert.is_object())
    throw TypeError("the certificate section must be a map, not " + dumps(cert));
  const Document file = get_lenient(cert, "file");
  if (!is_true_like(file)) return nullptr;
  Document status = Document::object();
  status[c::EXPIRY_STATUS] = nullptr;
  status[c::EXPIRY_DATE] = nullptr;
  try {
    if (!file.is_string()) throw TypeError("certificate file must be a text, not " + dumps(file));
    const std::string path = file.get<std::string>();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), &BIO_free);
    if (!bio)
      throw HaError(fmt::format("cannot read the certificate {}: {}", path, std::strerror(errno)));
    // Reads only the first certificate in the file, so in a chain file that is the one being
    // dated.
    std::unique_ptr<X509, decltype(&X509_free)> x509(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!x509) throw HaError(fmt::format("{} holds no PEM certificate", path));
    std::tm not_after{};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(x509.get()), &not_after) != 1) {
      throw HaError(fmt::format("{}: the certificate's expiry time cannot be read", path));
    }
    // timegm() may normalise the structure it is given, so it gets a copy. It takes the fields as
    // UTC, where mktime() would apply the local time zone.
    std::tm copy = not_after;
    const double expires_at = static_cast<double>(timegm(&copy));
    const double now = clock.time();
    const double window = expiring_soon_days(tunable, cert) * 86400;
    // The expired test has to come first: a past date has a negative remainder, which would also
    // pass the window test. With 30 days the window is 2592000 seconds, and its last second still
    // counts as expiring soon.
    status[c::EXPIRY_STATUS] = expires_at <= now            ? c::EXPIRY_STATUS_EXPIRED
                               : expires_at - now <= window ? c::EXPIRY_STATUS_EXPIRING_SOON
                                                            : "valid";
    status[c::EXPIRY_DATE] = expiry_text(not_after);
  } catch (const DeadlineExceeded&) {
    throw;  // the settings were not read: no status can be told
  } catch (const std::exception& e) {
    status["error"] = e.what();
  }
  return status;
}

}  // namespace utilities::ha::stat_utils
