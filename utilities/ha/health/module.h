// The health module as one object: built over a complete bundle of the
// sibling components (contracts::Siblings), it is the context of all its
// parts and offers their operations as its own, with the names, arguments
// and behaviour the module's design gives them:
//
//   Collection          _retrieve_system_health, get_connectivity_status
//   ClusterHealthQuery  get_cluster_health, _for_each_cluster_health,
//                       _initialize_node_id_to_node_name_map,
//                       convert_epoch_time_to_current_timezone
//   Heartbeat           _is_node_heartbeat_failed, _node_clock_skew,
//                       get_heartbeat_miss_details
//   Replication         the replication state queries
//   Notifier            notify_node_failure, deliver_notification, ...
//   Detection           detect_node_failure and the watches by role
//   ClusterViews        compute_cluster_view
//   History             keep_history_samples, read_history
//   MonitorCycle        monitor_cluster_health, run_monitor_cycle, ...
//   Reporting           write_cluster_health, print_cluster_health,
//                       get_cluster_info, build_node_info
//   ClusterStatus       status_document, status_text, status_table,
//                       open_incidents, recent_incidents,
//                       incident_ledger
//   OutageAlerts        alert_monitoring_outage (the "monitoring fails" mail)
//
// The rules that read nothing but their arguments (the health model, the
// heartbeat limit, the lag threshold, ...) are free functions of their
// headers. A module is used by one thread at a time; what it keeps between
// calls (Context) is its own.
#pragma once

#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/cluster_status.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/context.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/heartbeat.h"
#include "utilities/ha/health/history.h"
#include "utilities/ha/health/monitor_cycle.h"
#include "utilities/ha/health/monitoring_outage.h"
#include "utilities/ha/health/notification.h"
#include "utilities/ha/health/replication.h"
#include "utilities/ha/health/reporting.h"

namespace utilities::ha::health {

// Each part is given the parts it uses as it is built (the module itself, as
// each of them): the bases in this order, each built after what it is given.
class Module : public Context,
               public Collection,
               public ClusterHealthQuery,
               public Heartbeat,
               public Replication,
               public Notifier,
               public Detection,
               public ClusterViews,
               public History,
               public MonitorCycle,
               public Reporting,
               public ClusterStatus,
               public OutageAlerts {
 public:
  // Raises ValueError naming the first member of `siblings` that is not set.
  explicit Module(const contracts::Siblings& siblings)
      : Context(siblings),
        Collection(context(*this)),
        ClusterHealthQuery(context(*this), *this),
        Heartbeat(context(*this)),
        Replication(context(*this)),
        Notifier(context(*this)),
        Detection(context(*this), *this, *this, *this),
        ClusterViews(context(*this), *this, *this, *this, *this),
        History(context(*this), *this),
        MonitorCycle(context(*this), *this, *this, *this, *this, *this, *this),
        Reporting(context(*this), *this),
        ClusterStatus(context(*this)),
        OutageAlerts(context(*this), *this) {}
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

 private:
  // The context base, for the parts built after it (a part's own copy
  // constructor would take the module itself).
  static Context& context(Module& module) { return module; }
};

}  // namespace utilities::ha::health
