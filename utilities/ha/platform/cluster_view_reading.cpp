#include "utilities/ha/platform/cluster_view_reading.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::platform {

namespace {

// When the standby's copy was last replayed to: what its records are judged
// as of. Unknown (nothing replayed yet, or the question failed): judged now.
std::optional<std::int64_t> copy_as_of(LazyDatabase& database) {
  try {
    if (const auto replayed = store::last_replay_time(database))
      return static_cast<std::int64_t>(std::floor(*replayed));
  } catch (const DBAPIError&) {
  }
  return std::nullopt;
}

}  // namespace

health::ClusterView read_cluster_view(health::Module& module, LazyDatabase& database,
                                      health::ClusterViewReuse* reuse) {
  health::ClusterViewOptions options;
  options.reuse = reuse;
  options.primary_database_reachable = database.open_preferring_configured();
  if (!options.primary_database_reachable) options.copy_as_of = copy_as_of(database);
  const store::StateScope scope(database);
  health::ClusterView view = module.compute_cluster_view(options);
  if (view.primary_database_reachable && database.standby_fallback()) {
    options.primary_database_reachable = false;
    options.copy_as_of = copy_as_of(database);
    view = module.compute_cluster_view(options);
  }
  return view;
}

}  // namespace utilities::ha::platform
