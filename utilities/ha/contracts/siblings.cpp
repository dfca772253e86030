/*
 * Turns the health table's copying reads into shared read-only records, and builds the error that
 * carries readable and unreadable rows together. The single-node read lets that error pass; the
 * secondaries' read catches it and returns both parts.
 */
#include "utilities/ha/contracts/siblings.h"

#include <string>
#include <utility>

namespace utilities::ha::contracts {

namespace {

std::string unreadable_message(const Document& unreadable) {
  std::string text;
  for (const auto& [node_id, why] : unreadable.items()) {
    if (!text.empty()) text += "; ";
    text += "the stored health record of node '" + node_id +
            "' is unreadable: " + (why.is_string() ? why.get<std::string>() : dumps(why));
  }
  return text;
}

}  // namespace

// The base class is initialised first, so the message is built before `unreadable` is moved from.
UnreadableRecordError::UnreadableRecordError(Document readable, Document unreadable)
    : ValueError(unreadable_message(unreadable)),
      readable_(std::move(readable)),
      unreadable_(std::move(unreadable)) {}

std::shared_ptr<const Document> ClusterHealthTable::shared_node_health(const std::string& node_id) {
  return std::make_shared<const Document>(get_node_health(node_id));
}

ClusterHealthTable::SharedRecords ClusterHealthTable::shared_secondary_nodes_health(
    const std::string& primary_node_id) {
  SharedRecords shared;
  Document records;
  try {
    records = get_secondary_nodes_health(primary_node_id);
  } catch (const UnreadableRecordError& error) {
    records = error.readable();
    shared.unreadable = error.unreadable();
  }
  // Checked after the catch so that it also covers the error's readable part: a null there raises
  // TypeError.
  if (!records.is_array()) {
    throw TypeError(
        std::string("the secondaries' stored health must be a list of records, not a ") +
        records.type_name() + " value");
  }
  shared.records.reserve(records.size());
  for (Document& record : records)
    shared.records.push_back(std::make_shared<const Document>(std::move(record)));
  return shared;
}

}  // namespace utilities::ha::contracts
