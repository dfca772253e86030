// The health history table: the samples of every node that the primary's
// monitor cycles keep (contracts::HealthHistory), in ha_health_history beside
// the records. A cycle's samples go in with one statement, whatever the
// number of nodes (they travel as one JSON parameter); pruning follows in the
// same transaction, at most a bounded number of rows per cycle, oldest
// first, through the indexes on time:
//   - a sample older than the retention goes;
//   - a sample older than a day goes unless it is the first of its node's
//     quarter of an hour (decided when it is written, so that thinning never
//     has to look at its neighbours).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::models::healthhistory {

// Full resolution for this long, then one sample per node and quarter hour.
inline constexpr std::int64_t FULL_RESOLUTION_SECONDS = 86400;
inline constexpr std::int64_t THINNED_STEP_SECONDS = 900;
// The rows one cycle may prune of each kind: this many per sample written,
// and at least the minimum, so that a backlog (after a primary that wrote no
// samples for a while) is caught up within a few cycles and no cycle waits
// long for it.
inline constexpr std::int64_t PRUNED_PER_SAMPLE = 4;
inline constexpr std::int64_t MIN_PRUNED_PER_CYCLE = 256;

class HealthHistoryTable : public contracts::HealthHistory {
 public:
  explicit HealthHistoryTable(std::shared_ptr<store::Database> db);

  // Raises ValueError when `retention_days` is below 1.
  void keep_samples(const std::vector<contracts::HealthSample>& samples, std::int64_t now,
                    std::int64_t retention_days) override;
  std::vector<contracts::HealthSample> samples_since(const std::optional<std::string>& node_id,
                                                     std::int64_t since,
                                                     std::size_t limit) override;

 private:
  std::shared_ptr<store::Database> db_;
};

}  // namespace utilities::ha::models::healthhistory
