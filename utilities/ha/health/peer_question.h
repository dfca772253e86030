// The question a secondary puts to the other secondaries when it cannot
// reach the primary's database: does your standby still receive from the
// primary? Before blaming the primary, a node that lost its own path to the
// primary's database learns whether the others lost theirs too.
//
// A peer receives when its standby's WAL receiver is "streaming" and its
// last message from the primary is no older than the heartbeat limit (by
// the peer's own clock). A peer that could not be asked (no address, no
// answer within connect_timeout, a role that may not read the WAL receiver:
// NULL) is never counted as not receiving.
//
//   someone receives   this node is cut off: its cycle mails that (subject
//                      CUT_OFF_SUBJECT) instead of the primary's failure, and
//                      its "primary's database unreachable" alert is held;
//   nobody receives    the primary's failure as ever, with one more line
//                      saying from which secondaries it is unreachable (and
//                      which could not be asked).
//
// The cycle keeps its last round in the state folder (PEER_ROUND_FILE_NAME),
// for `status` on the node reading its standby's copy: the answering
// secondaries are alive ("answered N s ago"), and a node that is cut off says
// so as its cluster finding.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/node_name_map.h"

namespace utilities::ha::health {

inline constexpr const char* PEER_ROUND_FILE_NAME = "peer_answers.json";

// The round's file in the state folder `state_dir`.
std::string peer_round_file(const std::string& state_dir);

// One secondary's answer, judged.
struct PeerFinding {
  enum class Kind { receives, does_not_receive, not_asked };
  std::string node_id;
  std::string node_name;
  Kind kind = Kind::not_asked;
  std::string why;                    // not_asked: why not
  std::string wal_receiver_status;    // as the peer answered ("" : none runs)
  std::optional<double> receipt_age;  // seconds, by the peer's clock
  // The peer's database's role and timeline as it answered (unknown when
  // it did not answer), fresher than its stored facts.
  std::optional<bool> in_recovery;
  std::optional<std::int64_t> timeline;
  bool operator==(const PeerFinding&) const = default;
};

// One round of questions of one cycle.
struct PeerRound {
  double asked_at = 0;       // epoch seconds, this node's clock
  std::string self_node_id;  // the node that asked
  std::string self_node_name;
  double unreachable_since = 0;  // since when the asker cannot reach the primary's database
  std::vector<PeerFinding> peers;
  bool someone_receives() const;
  bool operator==(const PeerRound&) const = default;
};

// The other active secondaries of the registry's `cluster_nodes` (not
// `self_node_id`, not `primary_node_id`), in registry order, each with the
// address that its stored facts advertise (none: an empty host).
std::vector<contracts::PeerQuestion> peer_questions(
    const Document& cluster_nodes, const std::string& self_node_id,
    const std::string& primary_node_id, const std::map<std::string, contracts::NodeFacts>& facts);

// The answers judged against `heartbeat_limit_in_sec`, named from `names`.
std::vector<PeerFinding> judge_peer_answers(const std::vector<contracts::PeerAnswer>& answers,
                                            std::int64_t heartbeat_limit_in_sec,
                                            const NodeNameMap& names);

// What the primary's failure notification adds when nobody receives: the
// line "unreachable from node-b and node-c, 2 of 2 secondaries", then one
// line per peer that could not be asked. Each line starts with a line feed.
std::string unreachable_from_lines(const PeerRound& round);

// The cut-off mail's body (without the closing text), `since_text` the time
// since when this node is cut off as a local date.
std::string cut_off_message(const PeerRound& round, const std::string& since_text);

// `stored` (the node facts as the store holds them) with what `round` told
// of the roles: each answering peer's role and timeline, as observed at the
// round's time when that is newer than the stored facts. A node reading its standby's copy sees the
// others' roles only as they were stored before it lost the primary's database; the answers are how
// a standby promoted since is seen.
std::map<std::string, contracts::NodeFacts> facts_with_answers(
    std::map<std::string, contracts::NodeFacts> stored, const PeerRound& round);

// The round as kept in the state folder, and back (a document that is not
// one gives nullopt).
Document peer_round_document(const PeerRound& round);
std::optional<PeerRound> peer_round_from(const Document& doc);

}  // namespace utilities::ha::health
