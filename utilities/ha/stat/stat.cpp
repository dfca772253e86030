/*
 * Turns the server's replication views, the node registry and a vacuum query into documents, and
 * records since when replication slots have been inactive. The replication methods take the parts
 * already held in the store's cluster state and read the database only when there is none, so
 * calls made within one state scope work from the same rows. The times that
 * track_slot_inactivity() writes come back in a later read of the slots, where
 * get_replication_details() turns them into durations. Column values arrive as optional texts: a
 * missing one becomes null, and one that should be a number but does not parse raises DataError.
 */
#include "utilities/ha/stat/stat.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <string>
#include <type_traits>
#include <utility>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/store/backends.h"

namespace utilities::ha::stat {

namespace {

using store::Backend;

Document text_or_null(const std::optional<std::string>& value) {
  return value ? Document(*value) : Document(nullptr);
}

// What a value is called in the message of its failure: a text, or a
// function that makes it, called only then (a large cluster's replicas are
// read with no message made for each).
template <typename What>
std::string named(const What& what) {
  // Decided at compile time, since a plain text has no call operator and the other branch would
  // not compile for it.
  if constexpr (std::is_invocable_v<const What&>) {
    return what();
  } else {
    return std::string(what);
  }
}

// No value gives null, and a text such as 'abc' gives the error "the replication lag holds 'abc',
// not a whole number". The name is made only in the handler, so a callable `what` costs nothing
// for good values.
template <typename What>
Document whole_or_null(const std::optional<std::string>& value, const What& what) {
  if (!value) return nullptr;
  try {
    return to_whole_number(Document(*value));
  } catch (const HaError&) {
    throw DataError(fmt::format("{} holds '{}', not a whole number", named(what), *value));
  }
}

// What get_stat_for_primary() needs to know of a registered node once a replica's name has led to
// it.
struct RegistryNode {
  std::string node_id;
  bool firedrill = false;
};

}  // namespace

Stat::Stat(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db)
    : config_(std::move(config)), db_(std::move(db)) {
  // The methods use both pointers without checking them again.
  if (!config_ || !db_) throw ValueError("Stat needs a node configuration and a store");
}

// Returns the cached list while the state still holds the replication part it was made from, and
// builds a new one otherwise. The mutex is not held during the build, so two threads may each
// build a list from the same part; the later one then replaces an equal list.
std::shared_ptr<const Document> Stat::get_secondary_nodes_from_replication_table() {
  const std::shared_ptr<const store::ReplicationState> state = db_->cluster_state().replication();
  if (state) {
    std::lock_guard lock(mutex_);
    // Compares the identity of the part, not its content. This is sound because replicas_source_
    // keeps the part alive, so a newer one cannot turn up at the same address.
    if (replicas_source_ == state) return replicas_;
  }
  const std::shared_ptr<const store::ReplicationState> view =
      state ? state : store::read_replication(*db_);
  auto replicas = std::make_shared<Document>(Document::array());
  for (const store::Row& row : view->replicas) {
    Document replica = Document::object();
    replica["node_name"] = text_or_null(row[store::REPLICA_NODE_NAME]);
    replica["state"] = text_or_null(row[store::REPLICA_STATE]);
    replica["client_addr"] = text_or_null(row[store::REPLICA_CLIENT_ADDR]);
    replica["sent_lsn"] = text_or_null(row[store::REPLICA_SENT_LSN]);
    replica["write_lsn"] = text_or_null(row[store::REPLICA_WRITE_LSN]);
    replica["flush_lsn"] = text_or_null(row[store::REPLICA_FLUSH_LSN]);
    replica["replay_lsn"] = text_or_null(row[store::REPLICA_REPLAY_LSN]);
    replica["total_lag_in_bytes"] =
        whole_or_null(row[store::REPLICA_LAG_BYTES], "the replication lag");
    replicas->push_back(std::move(replica));
  }
  // A list made from a direct read is not cached: without a state part to compare with, a later
  // call could not tell that it is out of date.
  if (state) {
    std::lock_guard lock(mutex_);
    replicas_source_ = state;
    replicas_ = replicas;
  }
  return replicas;
}

// The registry decides which way the answer is made. If it names this node as the primary, the
// live replica list is joined with the registered nodes by name; otherwise the list comes from the
// health record stored for the primary.
Document Stat::get_stat_for_primary() {
  Document stats = Document::array();
  if (db_->backend() != Backend::postgres) return stats;

  std::shared_ptr<const store::RegistryState> registry = db_->cluster_state().registry();
  if (!registry) registry = store::read_registry(*db_);
  std::map<std::string, RegistryNode> by_name;
  std::optional<std::string> primary;
  for (const store::RegisteredNode& node : registry->nodes()) {
    // If two nodes share a name, try_emplace keeps the first one.
    by_name.try_emplace(node.node_name, RegistryNode{node.node_id, node.firedrill});
    if (node.role == "primary") primary = node.node_id;
  }

  // An empty optional equals no node id, so a registry without a primary also takes this branch
  // and ends in the empty list.
  if (primary != config_->node_id()) {
    // Another node is the primary: what it last measured, from its record.
    if (!primary) return stats;
    std::optional<std::string> text;
    // When the state holds the records, they are the whole answer: a primary missing there is not
    // looked up in the database. The query serves only calls made without that state part.
    if (const auto records = db_->cluster_state().records()) {
      if (const store::StoredRecord* stored = records->find(*primary)) text = *stored->text;
    } else {
      const auto stored =
          db_->execute("SELECT record FROM ha_node_health WHERE node_id = $1", {*primary});
      if (!stored.rows.empty()) text = stored.rows[0][0];
    }
    if (!text) return stats;
    const Document record = store::decode_document(
        *text, fmt::format("the stored health record of node '{}'", *primary), true);
    const Document replication = get_lenient(record, consts::NODE_HEALTH_REPLICATION_STAT);
    // A record whose entry is absent or no list gives the empty list, so callers can rely on an
    // array.
    return replication.is_array() ? replication : stats;
  }

  const std::shared_ptr<const Document> replicas = get_secondary_nodes_from_replication_table();
  for (const Document& replica : *replicas) {
    // Replicas that are no registered node (a base backup in progress, a
    // foreign standby) are no secondary of this cluster: left out.
    const Document& name = replica["node_name"];
    // A replica without a name cannot be matched to a node.
    if (!name.is_string()) continue;
    const auto node = by_name.find(name.get<std::string>());
    if (node == by_name.end()) continue;
    const Document& state = replica["state"];
    // The comment needs some text, so a missing state reads "unknown" there, while the "state"
    // member below stays null.
    const std::string state_text =
        state.is_string() ? state.get<std::string>() : std::string("unknown");
    const Document& lag = replica["total_lag_in_bytes"];
    Document entry = Document::object();
    entry["node_id"] = node->second.node_id;
    // The same id under a second spelling of the key; a change to one has to be made to both.
    entry["nodeId"] = node->second.node_id;
    entry["node_name"] = name;
    // The readable size follows the byte count: both are null or both are set.
    entry["total_lag"] =
        lag.is_null() ? Document(nullptr) : Document(health::human_size(lag.get<std::int64_t>()));
    entry["total_lag_in_bytes"] = lag;
    // For a replica in state "streaming", a node in a fire drill gets the fire drill text followed
    // by "(streaming)", and another node just "streaming".
    entry["comment"] = node->second.firedrill
                           ? fmt::format("{} ({})", consts::FIREDRILL_IN_PROGRESS_STATE, state_text)
                           : state_text;
    entry["state"] = state;
    entry["client_addr"] = replica["client_addr"];
    stats.push_back(std::move(entry));
  }
  return stats;
}

namespace {

// A decimal text of seconds as a number, or null.
template <typename What>
Document seconds_or_null(const std::optional<std::string>& value, const What& what) {
  if (!value) return nullptr;
  try {
    // stod stops at the first character it cannot use and reports how far it came. For "1.5s" it
    // returns 1.5 with `used` 3 of 4 characters, so the text is refused below like one that does
    // not parse at all.
    std::size_t used = 0;
    const double seconds = std::stod(*value, &used);
    if (used == value->size()) return seconds;
  } catch (const std::exception&) {
  }
  throw DataError(fmt::format("{} holds '{}', not a number of seconds", named(what), *value));
}

// The state's replication part if there is one, else a fresh read that is not stored anywhere.
// Each caller should call this once and keep the pointer, so that its whole answer rests on one
// set of rows.
std::shared_ptr<const store::ReplicationState> replication_state(store::Database& db) {
  const std::shared_ptr<const store::ReplicationState> state = db.cluster_state().replication();
  return state ? state : store::read_replication(db);
}

}  // namespace

// Builds three parts from one view: a map per replica, a map per slot, and the WAL receiver. A
// single number that does not parse fails the whole call with DataError instead of leaving a gap.
Document Stat::get_replication_details() {
  Document details = Document::object();
  if (db_->backend() != Backend::postgres) {
    details["supported"] = false;
    return details;
  }
  const std::shared_ptr<const store::ReplicationState> view = replication_state(*db_);
  details["supported"] = true;
  details["in_recovery"] = view->in_recovery;
  details["read_at"] = view->read_at;
  Document replicas = Document::array();
  replicas.get_ref<Document::array_t&>().reserve(view->replicas.size());
  for (const store::Row& row : view->replicas) {
    // Called only from within the failure messages below, so a good row does not pay for copying
    // its name.
    const auto name = [&row] { return row[store::REPLICA_NODE_NAME].value_or(""); };
    // Hands whole_or_null() a function instead of a finished message. The references it captures
    // stay valid because it runs, if at all, before this row's turn in the loop ends.
    const auto lag_bytes = [&](std::size_t column, const char* stage) {
      return whole_or_null(
          row[column], [&] { return fmt::format("the {} lag of replica '{}'", stage, name()); });
    };
    const auto lag_seconds = [&](std::size_t column, const char* stage) {
      return seconds_or_null(row[column], [&] {
        return fmt::format("the {} lag in time of replica '{}'", stage, name());
      });
    };
    // Each map made at its final size: one that grows copies its members.
    Document positions = map_with_room(4);
    positions["sent"] = text_or_null(row[store::REPLICA_SENT_LSN]);
    positions["write"] = text_or_null(row[store::REPLICA_WRITE_LSN]);
    positions["flush"] = text_or_null(row[store::REPLICA_FLUSH_LSN]);
    positions["replay"] = text_or_null(row[store::REPLICA_REPLAY_LSN]);
    Document stage_bytes = map_with_room(4);
    stage_bytes["sent"] = lag_bytes(store::REPLICA_SENT_LAG_BYTES, "sent");
    stage_bytes["write"] = lag_bytes(store::REPLICA_WRITE_LAG_BYTES, "write");
    stage_bytes["flush"] = lag_bytes(store::REPLICA_FLUSH_LAG_BYTES, "flush");
    stage_bytes["replay"] = lag_bytes(store::REPLICA_LAG_BYTES, "replay");
    // Three members and not four: pg_stat_replication measures time only for write, flush and
    // replay, so there is no "sent" here.
    Document stage_seconds = map_with_room(3);
    stage_seconds["write"] = lag_seconds(store::REPLICA_WRITE_LAG_SECONDS, "write");
    stage_seconds["flush"] = lag_seconds(store::REPLICA_FLUSH_LAG_SECONDS, "flush");
    stage_seconds["replay"] = lag_seconds(store::REPLICA_REPLAY_LAG_SECONDS, "replay");
    Document replica = map_with_room(7);
    replica["node_name"] = text_or_null(row[store::REPLICA_NODE_NAME]);
    replica["state"] = text_or_null(row[store::REPLICA_STATE]);
    replica["sync_state"] = text_or_null(row[store::REPLICA_SYNC_STATE]);
    replica["client_addr"] = text_or_null(row[store::REPLICA_CLIENT_ADDR]);
    replica["positions"] = std::move(positions);
    replica["lag_bytes"] = std::move(stage_bytes);
    replica["lag_seconds"] = std::move(stage_seconds);
    replicas.push_back(std::move(replica));
  }
  details["replicas"] = std::move(replicas);
  Document slots = Document::array();
  for (const store::Row& row : view->slots) {
    if (row[store::SLOT_PRESENT] != "true") continue;  // timed, then dropped
    const std::string name = row[store::SLOT_NAME].value_or("");
    Document slot = Document::object();
    slot["slot_name"] = name;
    slot["slot_type"] = text_or_null(row[store::SLOT_TYPE]);
    // A missing value is not equal to "true", so a slot without this column's value counts as
    // inactive.
    const bool active = row[store::SLOT_ACTIVE] == "true";
    slot["active"] = active;
    slot["retained_bytes"] = whole_or_null(row[store::SLOT_RETAINED_BYTES],
                                           fmt::format("the WAL retained by slot '{}'", name));
    slot["wal_status"] = text_or_null(row[store::SLOT_WAL_STATUS]);
    slot["safe_wal_size"] = whole_or_null(row[store::SLOT_SAFE_WAL_SIZE],
                                          fmt::format("safe_wal_size of slot '{}'", name));
    // An inactive slot that no cycle has timed yet is inactive since this
    // read: the cycle that reads it keeps that time.
    Document since = whole_or_null(row[store::SLOT_INACTIVE_SINCE],
                                   fmt::format("the inactivity start of slot '{}'", name));
    // With read_at 1000, a start of 940 gives 60 seconds and a missing start gives 0. A start of
    // 1010, possible when clocks differ, is held at 0 instead of giving -10. An active slot has
    // null, which sets it apart from one that has just become inactive.
    slot["inactive_seconds"] =
        active ? Document(nullptr)
               : Document(std::max<std::int64_t>(
                     0, view->read_at -
                            (since.is_null() ? view->read_at : since.get<std::int64_t>())));
    slots.push_back(std::move(slot));
  }
  details["slots"] = std::move(slots);
  if (view->receiver) {
    const store::Row& row = *view->receiver;
    details["receiver"] = {
        {"status", text_or_null(row[store::RECEIVER_STATUS])},
        {"receive_lsn", text_or_null(row[store::RECEIVER_RECEIVE_LSN])},
        {"replay_lsn", text_or_null(row[store::RECEIVER_REPLAY_LSN])},
        {"pending_bytes",
         whole_or_null(row[store::RECEIVER_PENDING_BYTES], "the WAL received and not replayed")},
        {"last_msg_receipt_time",
         seconds_or_null(row[store::RECEIVER_LAST_MSG_RECEIPT], "last_msg_receipt_time")},
        {"replay_age_seconds",
         seconds_or_null(row[store::RECEIVER_REPLAY_AGE_SECONDS], "the age of the last replay")},
        {"sender_host", text_or_null(row[store::RECEIVER_SENDER_HOST])}};
  } else {
    // Set explicitly, so that "receiver" is present whether or not the view has a receiver row.
    details["receiver"] = nullptr;
  }
  return details;
}

// Brings the table ha_slot_inactivity in line with the slots as last read. Only the registered
// primary gets as far as writing, so other nodes calling this change nothing.
void Stat::track_slot_inactivity() {
  if (db_->backend() != Backend::postgres) return;
  std::shared_ptr<const store::RegistryState> registry = db_->cluster_state().registry();
  if (!registry) registry = store::read_registry(*db_);
  const store::RegisteredNode* primary = registry->primary();
  if (primary == nullptr || primary->node_id != config_->node_id()) return;
  const std::shared_ptr<const store::ReplicationState> view = replication_state(*db_);
  // The registry may still name this node while its server is a standby, and a server in recovery
  // refuses writes.
  if (view->in_recovery) return;
  // Slots to time from now on, and timed ones no longer inactive (active
  // again, or dropped).
  for (const store::Row& row : view->slots) {
    const bool present = row[store::SLOT_PRESENT] == "true";
    const bool active = row[store::SLOT_ACTIVE] == "true";
    const bool timed = row[store::SLOT_INACTIVE_SINCE].has_value();
    // Of the possible cases only two need a statement. A slot that is inactive and already timed
    // is left alone, because writing it again would lose the moment its inactivity began.
    if (present && !active && !timed) {
      // Uses the read time of the view, the moment at which the slot was seen inactive. If another
      // run has added the slot since that read, its row stays and this insert does nothing.
      db_->execute(
          "INSERT INTO ha_slot_inactivity (slot_name, inactive_since) VALUES ($1, $2)"
          " ON CONFLICT (slot_name) DO NOTHING",
          {*row[store::SLOT_NAME], view->read_at});
    } else if (timed && (!present || active)) {
      // Covers slots that are active again and slots that are gone. With the row removed, a later
      // inactivity of the same name is counted from its own start.
      db_->execute("DELETE FROM ha_slot_inactivity WHERE slot_name = $1", {*row[store::SLOT_NAME]});
    }
  }
}

// One query result is used three ways: its first row for the setting and the table's statistics,
// and its rows with a pid for the running vacuums. Columns are read by position, 0 to 12, so a
// change to the select list must be carried through to the indexes below.
Document Stat::get_vacuum_status() {
  Document status = Document::object();
  if (db_->backend() != Backend::postgres) {
    status["supported"] = false;
    status["reason"] = "the embedded SQLite store has no vacuum statistics";
    return status;
  }
  // One statement: the setting and the table's statistics on every row,
  // one row per vacuum in progress (one row of nulls for the vacuum when
  // none runs).
  const auto result = db_->execute(
      "SELECT current_setting('autovacuum'), t.listed, t.last_vacuum, t.last_autovacuum,"
      " t.n_live_tup, t.n_dead_tup, t.total_bytes, p.pid, p.datname, p.relation, p.phase,"
      " p.heap_blks_total, p.heap_blks_scanned"
      " FROM (SELECT 1) AS one"
      " LEFT JOIN (SELECT 1 AS listed, last_vacuum::text AS last_vacuum,"
      " last_autovacuum::text AS last_autovacuum, n_live_tup, n_dead_tup,"
      " pg_total_relation_size(relid) AS total_bytes FROM pg_stat_user_tables"
      " WHERE relname = 'ha_node_health' AND schemaname = current_schema()) AS t ON true"
      " LEFT JOIN (SELECT pid, datname, relid::regclass::text AS relation, phase,"
      " heap_blks_total, heap_blks_scanned FROM pg_stat_progress_vacuum) AS p ON true"
      " ORDER BY p.pid");
  // There is at least one row: the query starts from a one-row table, and left joins on true keep
  // that row even when neither the table nor a vacuum is found. With two vacuums running, the
  // setting and the statistics are simply repeated on both rows.
  const store::Row& first = result.rows.at(0);
  status["supported"] = true;
  status["autovacuum"] = first.at(0) == "on";

  Document running = Document::array();
  for (const store::Row& row : result.rows) {
    // Column 7 is the pid, which is null on the single row returned when no vacuum runs.
    if (!row[7]) continue;
    Document vacuum = Document::object();
    vacuum["pid"] = whole_or_null(row[7], "the pid of a vacuum");
    vacuum["database"] = text_or_null(row[8]);
    vacuum["table"] = text_or_null(row[9]);
    vacuum["phase"] = text_or_null(row[10]);
    vacuum["heap_blks_total"] = whole_or_null(row[11], "heap_blks_total of a vacuum");
    vacuum["heap_blks_scanned"] = whole_or_null(row[12], "heap_blks_scanned of a vacuum");
    running.push_back(std::move(vacuum));
  }
  status["vacuums_in_progress"] = std::move(running);

  Document table = Document::object();
  table["table"] = "ha_node_health";
  // Column 1 is the constant 1 from the joined statistics, so it is null only when the table was
  // not found. The vacuum times could not serve as this test, as they are also null for a table
  // that has never been vacuumed.
  if (!first[1]) {
    // Reported within the document, so the setting and the running vacuums still reach the caller.
    table["error"] = fmt::format("the statistics of {} do not list the table", db_->describe());
  } else {
    table["last_vacuum"] = text_or_null(first[2]);
    table["last_autovacuum"] = text_or_null(first[3]);
    table["n_live_tup"] = whole_or_null(first[4], "n_live_tup of ha_node_health");
    table["n_dead_tup"] = whole_or_null(first[5], "n_dead_tup of ha_node_health");
    table["total_bytes"] = whole_or_null(first[6], "the size of ha_node_health");
  }
  status["health_table"] = std::move(table);
  return status;
}

}  // namespace utilities::ha::stat
