#include "tools/ha-health/http/store_snapshots.h"

#include <exception>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/ha-health/http/metrics.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_status.h"
#include "utilities/ha/health/cluster_view.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/history.h"
#include "utilities/ha/health/reporting.h"
#include "utilities/ha/platform/cluster_view_reading.h"
#include "utilities/ha/store/database.h"

namespace tools::ha_health::http {

namespace health = utilities::ha::health;
using utilities::ha::Document;

namespace {

// The samples one read of the history fetches at most: the first read of a
// large cluster's day comes in over a few reads.
constexpr std::size_t HISTORY_SAMPLES_PER_READ = 200000;

// The previous snapshot with the reason of the failed read.
PartSnapshot failed(const std::shared_ptr<const PartSnapshot>& previous, std::string reason) {
  PartSnapshot snapshot = previous ? *previous : PartSnapshot{};
  snapshot.error = std::move(reason);
  return snapshot;
}

}  // namespace

StoreSnapshots::StoreSnapshots(const utilities::ha::platform::Platform& platform)
    : view_readers_(platform.make_store_readers()),
      report_readers_(platform.make_store_readers()),
      info_readers_(platform.make_store_readers()),
      records_readers_(platform.make_store_readers()),
      history_readers_(platform.make_store_readers()) {}

PartSnapshot StoreSnapshots::take_view() {
  PartSnapshot snapshot;
  // As `status` reads: the primary's database tried again on every read;
  // while it does not answer, this node's standby, and the view says so.
  // What the last read judged of a node whose inputs did not change is
  // taken again.
  auto view =
      std::make_shared<const health::ClusterView>(utilities::ha::platform::read_cluster_view(
          view_readers_->module(), view_readers_->database(), &view_reuse_));
  // This node's record, read again only when it was stored again.
  auto& table = *view_readers_->siblings().clusterhealth;
  std::shared_ptr<const void> self_revision = table.get_node_health_revision(view->self_node_id);
  if (!self_revision || self_revision != self_revision_ ||
      self_record_node_ != view->self_node_id) {
    self_record_ = std::make_shared<const Document>(table.get_node_health(view->self_node_id));
    self_revision_ = std::move(self_revision);
    self_record_node_ = view->self_node_id;
  }
  snapshot.self_record = self_record_;
  // What /primary and /replica judge: this node's own database, asked now.
  snapshot.local_in_recovery = view_readers_->database().local_in_recovery();
  // The ledger is read with the view; the texts are rendered from both on
  // their first use, as `status --json` prints them. A ledger that cannot be
  // read is said on standard error there too, and here once per read.
  std::shared_ptr<const health::IncidentLedger> ledger;
  try {
    ledger =
        std::make_shared<const health::IncidentLedger>(view_readers_->module().incident_ledger());
  } catch (const std::exception& error) {
    std::cerr << "ha-health: " << error.what() << '\n';
  }
  snapshot.texts = std::make_shared<const ViewTexts>(
      [view, ledger] {
        return utilities::ha::dumps_indented(health::cluster_view_document(
                   *view, ledger ? health::open_incidents_of(*view, *ledger) : Document::array())) +
               "\n";
      },
      [view, ledger] {
        return utilities::ha::dumps_indented(
                   ledger ? health::recent_incidents_of(*view, *ledger)
                          : Document{{"schema", 1}, {"incidents", Document::array()}}) +
               "\n";
      },
      [view] { return render_cluster_metrics(view.get()); });
  snapshot.set_view(std::move(view));
  return snapshot;
}

PartSnapshot StoreSnapshots::take_records() {
  PartSnapshot snapshot;
  auto& siblings = records_readers_->siblings();
  auto records = std::make_shared<utilities::ha::Document>(utilities::ha::Document::object());
  const utilities::ha::Document nodes = siblings.cluster->get_cluster_nodes();
  if (!nodes.is_array()) {
    throw utilities::ha::TypeError("the registry's node list must be a list, not " +
                                   utilities::ha::dumps(nodes));
  }
  for (const auto& node : nodes) {
    const utilities::ha::Document& id = utilities::ha::get_strict(node, "nodeId");
    if (!id.is_string()) {
      throw utilities::ha::TypeError("a registry entry's nodeId must be a text: " +
                                     utilities::ha::dumps(node));
    }
    (*records)[id.get<std::string>()] =
        siblings.clusterhealth->get_node_health(id.get<std::string>());
  }
  snapshot.records = std::move(records);
  return snapshot;
}

PartSnapshot StoreSnapshots::take_history(const std::shared_ptr<const PartSnapshot>& previous) {
  const auto& siblings = history_readers_->siblings();
  const auto now = static_cast<std::int64_t>(siblings.clock->time());
  const std::int64_t day_start = now - health::DEFAULT_HISTORY_SINCE_SECONDS;
  auto history = std::make_shared<HistorySnapshot>();
  std::int64_t since = day_start;
  if (previous && previous->history) {
    // What is still within the day is kept; only newer samples are read.
    for (const auto& sample : previous->history->samples) {
      if (sample.at >= day_start) history->samples.push_back(sample);
    }
    if (!history->samples.empty()) since = history->samples.back().at + 1;
  }
  std::vector<utilities::ha::contracts::HealthSample> fresh =
      siblings.history->samples_since(std::nullopt, since, HISTORY_SAMPLES_PER_READ);
  history->samples.insert(history->samples.end(), std::make_move_iterator(fresh.begin()),
                          std::make_move_iterator(fresh.end()));
  const Document registry = siblings.cluster->get_cluster_nodes();
  if (registry.is_array()) {
    for (const auto& entry : registry) {
      const Document id = utilities::ha::get_lenient(entry, "nodeId");
      const Document name = utilities::ha::get_lenient(entry, "nodeName");
      if (!id.is_string()) continue;
      history->nodes.emplace_back(id.get<std::string>(), name.is_string() ? name.get<std::string>()
                                                                          : id.get<std::string>());
    }
  }
  PartSnapshot snapshot;
  snapshot.history = std::move(history);
  return snapshot;
}

PartSnapshot StoreSnapshots::take(Part part, const std::shared_ptr<const PartSnapshot>& previous) {
  utilities::ha::platform::StoreReaders& readers = part == Part::view      ? *view_readers_
                                                   : part == Part::report  ? *report_readers_
                                                   : part == Part::records ? *records_readers_
                                                   : part == Part::history ? *history_readers_
                                                                           : *info_readers_;
  const auto started = std::chrono::steady_clock::now();
  const auto started_epoch = static_cast<std::int64_t>(readers.siblings().clock->time());
  try {
    // One read of the cluster state per snapshot, as a report takes it; the
    // next one fetches only what was written since.
    const utilities::ha::store::StateScope scope(readers.database(),
                                                 utilities::ha::store::StateScope::refreshes);
    PartSnapshot snapshot;
    if (part == Part::view) {
      snapshot = take_view();
    } else if (part == Part::records) {
      snapshot = take_records();
    } else if (part == Part::history) {
      snapshot = take_history(previous);
    } else if (part == Part::report) {
      std::ostringstream out;
      readers.module().write_cluster_health(out, nullptr, true, true, true);
      snapshot.body = out.str();
    } else {
      snapshot.body = utilities::ha::dumps_indented(readers.module().get_cluster_info()) + "\n";
    }
    snapshot.read_at = started;
    snapshot.read_at_epoch = started_epoch;
    return snapshot;
  } catch (const utilities::ha::DBAPIError& error) {
    return failed(previous, std::string("the cluster store cannot be read: ") + error.what());
  } catch (const std::exception& error) {
    return failed(previous, std::string("the answer cannot be computed: ") + error.what());
  }
}

}  // namespace tools::ha_health::http
