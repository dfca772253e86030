#include "utilities/ha/platform/cluster_view_reading.h"

#include "utilities/ha/store/database.h"

namespace utilities::ha::platform {

health::ClusterView read_cluster_view(health::Module& module, LazyDatabase& database) {
  health::ClusterViewOptions options;
  options.primary_database_reachable = database.open_preferring_configured();
  const store::StateScope scope(database);
  health::ClusterView view = module.compute_cluster_view(options);
  if (view.primary_database_reachable && database.standby_fallback()) {
    options.primary_database_reachable = false;
    view = module.compute_cluster_view(options);
  }
  return view;
}

}  // namespace utilities::ha::platform
