// The cluster health report: the stored health of this node or of every node,
// as compact JSON or as an aligned text report, written on a given output.
// Every byte of it goes through that one output, the component printers'
// included, so the report rendered into a string is the report printed.
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/health_model.h"
#include "utilities/ha/health/reporting.h"

namespace utilities::ha::health {

namespace {

// The exit status of a report that could not reach the database.
constexpr int EXIT_DATABASE_UNREACHABLE = 1;

// The label column: the label padded on the right to KEY_STRING_SIZE
// characters (a longer one kept whole), then ": ".
std::string labelled(const std::string& label, const std::string& value) {
  std::string line = label;
  if (line.size() < static_cast<std::size_t>(KEY_STRING_SIZE)) line.resize(KEY_STRING_SIZE, ' ');
  return line + ": " + value;
}

// A value that the report writes as text; anything but a text is a fault of
// the record.
std::string text_of(const Document& value, const std::string& what) {
  if (!value.is_string()) {
    throw TypeError("the report shows " + what + " as a text, but the record holds " +
                    dumps(value));
  }
  return value.get<std::string>();
}

// A name list whose length the report tests: null or a map is no list.
std::size_t list_length(const Document& names, const std::string& what) {
  if (!names.is_array()) {
    throw TypeError(what + " must be a list of names, not " + dumps(names));
  }
  return names.size();
}

// One record's values, all read before anything of its block is printed:
// the entries of the record itself where it holds them, copies only where a
// default stands in.
struct NodeBlockValues {
  const Document *node_name, *node_id, *status, *health_collected_time;
  Document mode;
  const Document *not_running_services, *not_connected_services;
  const Document *cpu_details, *ram_details, *swap_details, *disk_details;
  const Document* uptime_stat;
  Document sme_cert_status_stat;
  const Document *workflow_stat, *workflow_queue_length;
  const Document* human_readable_uptime;
};

// The values that the cluster health query adds to the stored record (the
// node's name, its collection time as a date text, the mode of the
// registry), read first, in the report's order.
void read_listed_values(NodeBlockValues& v, const Document& record) {
  v.node_name = &get_strict(record, "node_name");
  v.node_id = &get_strict(record, "node_id");
  v.status = &get_strict(record, "status");
  Document mode = get_lenient(record, "mode");
  v.mode = is_true_like(mode) ? std::move(mode) : Document("operational");
  v.health_collected_time = &get_strict(record, "health_details_collect_time");
}

// The values of the stored record itself, after those.
void read_stored_values(NodeBlockValues& v, const Document& record) {
  static const Document no_uptime = "";
  v.not_running_services = &get_strict(get_strict(record, "services"), "not_running");
  v.not_connected_services = &get_strict(get_strict(record, "connectivity"), "not_connected");
  v.cpu_details = &get_strict(record, "cpu");
  v.ram_details = &get_strict(get_strict(record, "memory"), "ram");
  v.swap_details = &get_strict(get_strict(record, "memory"), "swap");
  v.disk_details = &get_strict(record, "disk");
  v.uptime_stat = &get_strict(get_strict(record, "misc_stat"), "uptime");
  v.sme_cert_status_stat = get_lenient(get_strict(record, consts::NODE_HEALTH_MISC_STAT),
                                       consts::NODE_HEALTH_MISC_SME_CERT_STATUS);
  v.workflow_stat = &get_strict(get_strict(record, "workflow"), "mq");
  v.workflow_queue_length = &get_strict(*v.workflow_stat, "total_size");
  v.human_readable_uptime = &no_uptime;
  if (!v.uptime_stat->is_null() && has_key(*v.uptime_stat, "human_readable")) {
    v.human_readable_uptime = &v.uptime_stat->at("human_readable");
  }
}

NodeBlockValues read_node_block_values(const Document& record) {
  NodeBlockValues v{};
  read_listed_values(v, record);
  read_stored_values(v, record);
  return v;
}

// The certificate's expiry date, when the block shows one: its line needs it
// as a text.
void check_certificate_date(const Document& sme_cert_status_stat) {
  if (!is_true_like(sme_cert_status_stat)) return;
  const Document expiry_status = get_lenient(sme_cert_status_stat, consts::EXPIRY_STATUS);
  if (expiry_status == consts::EXPIRY_STATUS_EXPIRED ||
      expiry_status == consts::EXPIRY_STATUS_EXPIRING_SOON) {
    text_of(get_lenient(sme_cert_status_stat, consts::EXPIRY_DATE),
            std::string("the certificate's ") + consts::EXPIRY_DATE);
  }
}

// The node a record's error names: its node id when it holds a text one.
std::string named_node(const Document& record) {
  const Document node_id = record.is_object() ? get_lenient(record, "node_id") : Document();
  return node_id.is_string() ? "node '" + node_id.get<std::string>() + "'"
                             : std::string("a node without a node id");
}

// Runs `write` for one record; an error of the record's own (a missing entry,
// one of the wrong kind) names the node, its category kept.
template <class Write>
void naming_the_node(const Document& record, const Write& write) {
  const auto prefix = [&record] {
    return "the stored health record of " + named_node(record) + " is unreadable: ";
  };
  try {
    write();
  } catch (const KeyError& e) {
    throw KeyError(e.key(), prefix() + e.what());
  } catch (const TypeError& e) {
    throw TypeError(prefix() + e.what());
  } catch (const ValueError& e) {
    throw ValueError(prefix() + e.what());
  }
}

}  // namespace

std::optional<std::string> _report_block_unusable_reason(const Document& stored_record) {
  try {
    if (!stored_record.is_object()) {
      throw TypeError(std::string("it is a JSON ") + stored_record.type_name() + ", not a map");
    }
    NodeBlockValues v{};
    v.node_id = &get_strict(stored_record, "node_id");
    v.status = &get_strict(stored_record, "status");
    read_stored_values(v, stored_record);
    text_of(*v.node_id, "node_id");
    text_of(*v.human_readable_uptime, "uptime/human_readable");
    check_certificate_date(v.sme_cert_status_stat);
    text_of(*v.status, "status");
    if (list_length(*v.not_running_services, "services/not_running") > 0)
      _join_names(*v.not_running_services, "services/not_running");
    if (list_length(*v.not_connected_services, "connectivity/not_connected") > 0)
      _join_names(*v.not_connected_services, "connectivity/not_connected");
  } catch (const HaError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

void Reporting::write_node_block(std::ostream& out, const Document& record) {
  naming_the_node(record, [&] { write_block_of(out, record); });
}

void Reporting::write_block_of(std::ostream& out, const Document& record) {
  const auto& s = context_.siblings();
  const NodeBlockValues v = read_node_block_values(record);

  std::string msg;
  msg += labelled("Node Name", text_of(*v.node_name, "node_name")) + "\n";
  msg += labelled("Node ID", text_of(*v.node_id, "node_id")) + "\n";
  msg += labelled("Stats Collected At",
                  text_of(*v.health_collected_time, "health_details_collect_time")) +
         "\n";
  const Document now = to_whole_number(Document(s.clock->time()));
  msg += labelled("Current Time", query_.convert_epoch_time_to_current_timezone(now)) + "\n";
  msg += labelled("Uptime", text_of(*v.human_readable_uptime, "uptime/human_readable")) + "\n";
  // The certificate line closes the block, without a line break of its own.
  if (is_true_like(v.sme_cert_status_stat)) {
    const Document expiry_status = get_lenient(v.sme_cert_status_stat, consts::EXPIRY_STATUS);
    const std::string date_what = std::string("the certificate's ") + consts::EXPIRY_DATE;
    if (expiry_status == consts::EXPIRY_STATUS_EXPIRED) {
      msg += labelled("SME Certificate Expired On",
                      text_of(get_lenient(v.sme_cert_status_stat, consts::EXPIRY_DATE), date_what));
    }
    if (expiry_status == consts::EXPIRY_STATUS_EXPIRING_SOON) {
      msg += labelled("SME Certificate Expiring On",
                      text_of(get_lenient(v.sme_cert_status_stat, consts::EXPIRY_DATE), date_what));
    }
  }
  s.common_utils->print_in_dash_string(out, msg, false);

  out << labelled("Mode", text_of(v.mode, "mode")) << "\n";
  out << labelled("Services Status", text_of(*v.status, "status")) << "\n";
  if (list_length(*v.not_running_services, "services/not_running") > 0) {
    out << labelled("Failed Services", _join_names(*v.not_running_services, "services/not_running"))
        << "\n";
  }
  if (list_length(*v.not_connected_services, "connectivity/not_connected") > 0) {
    out << labelled("Disconnected Services",
                    _join_names(*v.not_connected_services, "connectivity/not_connected"))
        << "\n";
  }
  out << labelled("Queued Workflow Count", display_text(*v.workflow_queue_length)) << "\n";

  const std::vector<std::pair<const char*, const Document*>> datasets = {
      {message_constants::mconsts_155, v.ram_details},
      {message_constants::mconsts_154, v.swap_details},
      {message_constants::mconsts_153, v.disk_details},
      {message_constants::mconsts_152, v.cpu_details},
  };
  for (const auto& [heading, dataset] : datasets) {
    s.common_utils->print_in_dash_string(out, heading, false);
    s.common_utils->print_dataset(out, *dataset);
  }
}

namespace {

// Runs the read of the report's records; a database error becomes
// ClusterHealthUnreadable.
template <class Read>
void read_records(const Read& read) {
  try {
    read();
  } catch (const DBAPIError& e) {
    throw ClusterHealthUnreadable(std::string("cannot read the cluster health: ") + e.what());
  }
}

}  // namespace

// The aligned text report of a list of records, block by block.
// `done`, when given, hears of each record (by its place in the list) once
// its block is written.
void Reporting::write_node_blocks(std::ostream& out, const Document& records,
                                  const std::function<void(std::size_t)>& done) {
  if (!records.is_array()) {
    throw TypeError("the cluster health to report must be a list of records, not a " +
                    std::string(records.type_name()) + " value");
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    write_node_block(out, records[i]);
    if (done) done(i);
  }
}

namespace {

// The compact JSON of a list whose elements are already written as texts,
// and a line break: what dumps writes for the list.
void write_json_list(std::ostream& out, const std::vector<std::string>& texts) {
  out << '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out << ", ";
    out << texts[i];
  }
  out << "]\n";
}

}  // namespace

std::size_t Reporting::write_cluster_health(std::ostream& out, const Document& cluster_health,
                                            bool show_all_nodes_health,
                                            bool show_health_in_json_output, bool point_local_db) {
  const auto& s = context_.siblings();
  // A secondary reads the health from its own replica of the database.
  if (point_local_db && !s.node->is_primary()) {
    s.conf->point_db_config_to_localhost();
  }

  if (!cluster_health.is_null()) {
    // The caller's records are shown as they are.
    if (show_health_in_json_output) {
      out << dumps(cluster_health) << "\n";
      return cluster_health.is_array() ? cluster_health.size() : 1;
    }
    write_node_blocks(out, cluster_health);
    return cluster_health.size();
  }

  // Of every node, or of this node alone.
  const auto node_ids = [&s, show_all_nodes_health] {
    return show_all_nodes_health ? std::vector<std::string>{}
                                 : std::vector<std::string>{s.clusterhealth->SELF_NODE_ID()};
  };
  if (show_health_in_json_output) {
    // Every record is read, completed and written as text before the first
    // byte goes out; only the texts are kept, not the records. A record that
    // cannot be written (a text that is not UTF-8) raises its error once the
    // read is done, the first such record's, as writing the whole list at
    // once would.
    std::vector<std::string> texts;
    std::exception_ptr unwritable;
    read_records([&] {
      query_._for_each_cluster_health(node_ids(), Document::object(), [&](Document&& record) {
        texts.emplace_back();
        if (unwritable) return;
        try {
          texts.back() = dumps(record);
        } catch (...) {
          unwritable = std::current_exception();
        }
      });
    });
    if (unwritable) std::rethrow_exception(unwritable);
    write_json_list(out, texts);
    return texts.size();
  }
  // Each record's block is written as text while the records are read, and
  // the record freed: only the texts wait for the end of the read, as in the
  // JSON report (a report of many nodes no longer holds every record, nor
  // faults in the memory for them). A block that cannot be written ends the
  // report there, after what it wrote of itself, once the read is done.
  std::vector<std::string> blocks;
  std::exception_ptr unwritable;
  std::ostringstream block;
  read_records([&] {
    query_._for_each_cluster_health(node_ids(), Document::object(), [&](Document&& record) {
      if (unwritable) return;
      block.str(std::string());
      try {
        write_node_block(block, record);
      } catch (...) {
        unwritable = std::current_exception();
      }
      blocks.push_back(std::move(block).str());
    });
  });
  for (const std::string& text : blocks) out << text;
  if (unwritable) std::rethrow_exception(unwritable);
  return blocks.size();
}

void Reporting::print_cluster_health(const Document& cluster_health, bool show_all_nodes_health,
                                     bool show_health_in_json_output, bool point_local_db) {
  try {
    (void)write_cluster_health(std::cout, cluster_health, show_all_nodes_health,
                               show_health_in_json_output, point_local_db);
  } catch (const ClusterHealthUnreadable&) {
    // The operator gets one line in the log and a failing exit status; the
    // error itself may name connection details and is not shown.
    context_.logger().info(message_constants::MSG_UNABLE_TO_CONNECT_DB);
    std::exit(EXIT_DATABASE_UNREACHABLE);
  }
}

}  // namespace utilities::ha::health
