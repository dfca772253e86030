// The search-index probe: does the configured search index answer HTTP.
#pragma once

#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/siblings.h"

namespace utilities::ha::es {

// Seconds the probe waits in all when the section gives no "timeout".
inline constexpr double DEFAULT_TIMEOUT = 2.0;

class SearchIndexProbe : public contracts::SearchIndexProbe {
 public:
  // Why a probe answered false goes to the debug log of `logging`.
  // `deadline` (may be null) bounds every probe besides its own time-out.
  explicit SearchIndexProbe(contracts::Logging& logging, const Deadline* deadline = nullptr)
      : logging_(logging), deadline_(deadline) {}

  // One HTTP GET of the section's base "url" (libcurl), with the optional
  // "user" and "password" as basic authentication, waiting at most "timeout"
  // seconds (fractions allowed) for connect and answer together. True when
  // the answer has a 2xx status. A null section, a section without "url" and
  // every transfer failure give false (the time-out's passing too); a
  // section that is neither a map nor null raises TypeError. A probe that
  // the deadline cuts short, or that starts after it, raises
  // DeadlineExceeded: the index's answer is then not known.
  bool check_connection(const Document& section) override;

 private:
  contracts::Logging& logging_;
  const Deadline* deadline_;
};

}  // namespace utilities::ha::es
