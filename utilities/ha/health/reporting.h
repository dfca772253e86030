// Reporting: the cluster health report of the command line and the cluster
// information document.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/context.h"

namespace utilities::ha::health {

// Width of the label column of the text report.
inline constexpr int KEY_STRING_SIZE = 30;

// The records of the report could not be read: the cluster health query
// raised a database error. The message is the database error's, after
// "cannot read the cluster health: "; like every database error it holds no
// password.
class ClusterHealthUnreadable : public DBAPIError {
 public:
  using DBAPIError::DBAPIError;
};

// Why the report could not write the block of `stored_record` (a record as
// the cluster-health table holds it, before the cluster health query adds
// the node's name, collection time and mode), or nullopt when it could: the
// same reads and the same tests of their kinds as the block's own. A view of
// the cluster judges a record unusable where the report fails on it.
std::optional<std::string> _report_block_unusable_reason(const Document& stored_record);

// The module's reports (part of health::Module).
class Reporting {
 public:
  Reporting(Context& context, ClusterHealthQuery& query) : context_(context), query_(query) {}

  // Writes the stored health of this node (or of every node) on `out`, as
  // compact JSON and a line break, or as the aligned text report (one block per
  // record: the summary set off by dashes, the status lines, then the RAM, swap,
  // disk and CPU datasets). `cluster_health` null: the records are read through
  // get_cluster_health, of every node or of this node only. On a node that is
  // not the primary, `point_local_db` first points this process's database
  // access at this node (and leaves it so).
  // Raises ClusterHealthUnreadable when the query fails with a database error;
  // nothing is written then. Every other error passes unchanged, the node
  // state's included; a record that lacks an entry or holds one of the wrong
  // kind fails its block, after the blocks of the records before it.
  // Returns the number of records written.
  std::size_t write_cluster_health(std::ostream& out, const Document& cluster_health = nullptr,
                                   bool show_all_nodes_health = false,
                                   bool show_health_in_json_output = false,
                                   bool point_local_db = true);

  // write_cluster_health on standard output, for the command line. When the
  // records cannot be read it logs MSG_UNABLE_TO_CONNECT_DB (and not the error)
  // and ends the process with exit status 1, nothing written.
  void print_cluster_health(const Document& cluster_health = nullptr,
                            bool show_all_nodes_health = false,
                            bool show_health_in_json_output = false, bool point_local_db = true);

  // The cluster's make-up as seen from this node.
  Document get_cluster_info();

  // One node's info. Raises TypeError when `node_id` is not a text, before
  // anything is read.
  Document build_node_info(const Document& node_id);

 private:
  // One record's block; an error of the record names its node.
  void write_node_block(std::ostream& out, const Document& record);
  void write_block_of(std::ostream& out, const Document& record);
  void write_node_blocks(std::ostream& out, const Document& records,
                         const std::function<void(std::size_t)>& done = {});

  Context& context_;
  ClusterHealthQuery& query_;
};

}  // namespace utilities::ha::health
