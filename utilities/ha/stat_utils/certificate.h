// The certificate check of the collector's misc_stat section.
#pragma once

#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::stat_utils {

// Days before its expiry from which a certificate is "expiring soon", when
// neither the HA setting nor the [certificate] section says otherwise.
inline constexpr double DEFAULT_EXPIRING_SOON_DAYS = 30;

// The expiry of the PEM certificate that the [certificate] section `cert`
// names under "file": {"expiry_status": "expired", "expiring_soon" or
// "valid", "expiry_date": "Mon-DD-YYYY HH:MM:SS UTC"}, against the time of
// `clock`. "Expiring soon" is within the HA setting certificate_expiring_days
// of `tunable`, else the section's expiring_soon_days, else 30 days; the
// settings are read only once a certificate has been read. Null when the
// section is null or names no file. A certificate that cannot be read or
// dated gives both entries null beside an "error" text. Raises TypeError when
// the section is not a map.
Document certificate_status(const Document& cert, contracts::HaSettingsStore& tunable,
                            contracts::Clock& clock);

}  // namespace utilities::ha::stat_utils
