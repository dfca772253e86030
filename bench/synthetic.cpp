#include "bench/synthetic.h"

#include <fmt/format.h>

#include "utilities/ha/contracts/consts.h"

namespace bench {

namespace consts = utilities::ha::consts;

std::string node_id(int i) { return fmt::format("bench-node-{:04d}", i); }

NodeCondition condition_of(int i) {
  switch (i % 100) {
    case 7:
      return NodeCondition::search_index_down;
    case 31:
      return NodeCondition::services_down;
    case 63:
      return NodeCondition::stale;
    default:
      return NodeCondition::healthy;
  }
}

namespace {

Document dataset_row(const std::string& name, std::int64_t total, std::int64_t used) {
  Document row = Document::object();
  row["name"] = name;
  row["total"] = total;
  row["used"] = used;
  row["free"] = total - used;
  row["percent"] = static_cast<double>(used * 1000 / total) / 10.0;
  return row;
}

}  // namespace

Document replication_entry(int i) {
  const std::int64_t lag_bytes = (i % 50 == 0) ? (3LL << 30) + i : 4096LL * (i % 17);
  Document e = Document::object();
  e["nodeId"] = node_id(i);
  e["node_name"] = node_id(i);
  e["client_addr"] = fmt::format("10.0.{}.{}", i / 250, i % 250 + 1);
  e["state"] = "streaming";
  e["total_lag"] = fmt::format("{} kB", lag_bytes / 1024);
  e["total_lag_in_bytes"] = lag_bytes;
  e["comment"] = (i % 97 == 0) ? consts::FIREDRILL_IN_PROGRESS_STATE : "";
  return e;
}

Document node_health_record(const std::string& id, std::int64_t timestamp, NodeCondition condition,
                            int replicas) {
  const auto seed = static_cast<std::int64_t>(std::hash<std::string>{}(id) % 1000);
  Document r = Document::object();
  r[consts::NODE_HEALTH_TIMESTAMP] = timestamp;

  Document not_running = Document::array();
  Document not_connected = Document::array();
  if (condition == NodeCondition::search_index_down) {
    not_running.push_back("elasticsearch");
    not_connected.push_back("elasticsearch");
  } else if (condition == NodeCondition::services_down) {
    not_running.push_back("postgresql");
    not_running.push_back("rabbitmq");
  }
  r["services"] = {{"running", {"postgresql", "rabbitmq", "elasticsearch", "nginx", "ha-health"}},
                   {"not_running", not_running}};
  r["connectivity"] = {{"connected", {"postgres", "rabbitmq"}}, {"not_connected", not_connected}};
  if (replicas > 0) {
    Document entries = Document::array();
    for (int k = 1; k <= replicas; ++k) entries.push_back(replication_entry(k));
    r["replication_stat"] = entries;
  } else {
    r["replication_stat"] = nullptr;
  }
  r["cpu"] = {{"cpu_count", 16},
              {"load_average", {{"1m", 0.25 + seed / 1000.0}, {"5m", 0.5}, {"15m", 0.75}}},
              {"usage_percent", 3.5 + seed % 40}};
  r["memory"] = {{"ram", dataset_row("ram", 33554432, 8388608 + seed * 1024)},
                 {"swap", dataset_row("swap", 8388608, seed * 64)}};
  Document disks = Document::array();
  disks.push_back(dataset_row("/", 104857600, 52428800 + seed * 4096));
  disks.push_back(dataset_row("/var/lib/postgresql", 524288000, 209715200 + seed * 8192));
  r["disk"] = disks;
  r["processes"] = {
      {"total", 300 + seed % 50}, {"running", 2}, {"sleeping", 298 + seed % 50}, {"zombie", 0}};
  r["remote"] = {{"reachable", true}, {"latency_ms", 0.4 + seed / 10000.0}};
  r["workflow"] = {{"mq", {{"total_size", seed % 7}, {"queues", {{"workflow", seed % 7}}}}},
                   {"vacuum", {{"running", false}, {"last_run", timestamp - 3600}}}};
  r["misc_stat"] = {
      {"uptime",
       {{"seconds", 86400 + seed},
        {"human_readable", fmt::format("1 day, 0:{:02d}:00", seed % 60)}}},
      {consts::NODE_HEALTH_MISC_SME_CERT_STATUS,
       {{consts::EXPIRY_STATUS, seed % 10 == 0 ? consts::EXPIRY_STATUS_EXPIRING_SOON : "valid"},
        {consts::EXPIRY_DATE, "Mar-01-2027 00:00:00 UTC"}}}};
  r["space_requirement"] = {{"required_bytes", 1073741824},
                            {"available_bytes", 53687091200 - seed},
                            {"sufficient", true}};
  r[consts::NODE_HEALTH_STATUS] =
      condition == NodeCondition::services_down       ? consts::NODE_HEALTH_RED
      : condition == NodeCondition::search_index_down ? consts::NODE_HEALTH_YELLOW
                                                      : consts::NODE_HEALTH_GREEN;
  return r;
}

Document reported_record(int i, std::int64_t timestamp) {
  const NodeCondition c = condition_of(i);
  Document r =
      node_health_record(node_id(i), c == NodeCondition::stale ? timestamp - 86400 : timestamp, c);
  r["node_id"] = node_id(i);
  // Every tenth name is not ASCII: the writers' escaping path is part of the work.
  r["node_name"] = (i % 10 == 3) ? fmt::format("n\u0153ud-{:04d}", i) : node_id(i);
  r["mode"] = (i % 5 == 0) ? "" : "operational";
  r["health_details_collect_time"] = "Dec-17-2025 19:33:20 UTC";
  return r;
}

Document secondaries_health(int n, std::int64_t timestamp) {
  Document list = Document::array();
  for (int i = 1; i <= n; ++i) {
    const NodeCondition c = condition_of(i);
    Document r = node_health_record(node_id(i),
                                    c == NodeCondition::stale ? timestamp - 86400 : timestamp, c);
    r["node_id"] = node_id(i);
    list.push_back(std::move(r));
  }
  return list;
}

Document cluster_health(int n, std::int64_t timestamp) {
  Document list = Document::array();
  for (int i = 1; i <= n; ++i) list.push_back(reported_record(i, timestamp));
  return list;
}

}  // namespace bench
