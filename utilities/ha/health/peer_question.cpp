/*
 * Turns the other secondaries' answers about their WAL receivers into one round that can be worded
 * for a mail, merged into node facts, or kept as a document. The registry's nodes and stored facts
 * give the questions; the answers, once judged, become the findings that a PeerRound carries. The
 * message builders and the merge read those findings without judging them again. Nothing here does
 * I/O or keeps state between calls: the caller asks the peers, fills in the round and stores its
 * document.
 */
#include "utilities/ha/health/peer_question.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "utilities/ha/contracts/message_constants.h"

namespace utilities::ha::health {

namespace mc = message_constants;

namespace {

constexpr const char* kStreaming = "streaming";

// "node-b", "node-b and node-c", "node-b, node-c and node-d".
std::string joined_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // With three names, i = 1 gets ", " and i = 2, the last, gets " and "; a single name gets no
    // separator, and an empty list gives an empty text.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// These words are stored in the round's document and matched literally by peer_round_from, so a
// changed or added kind has to be changed in both places.
const char* kind_name(PeerFinding::Kind kind) {
  switch (kind) {
    case PeerFinding::Kind::receives:
      return "receives";
    case PeerFinding::Kind::does_not_receive:
      return "does_not_receive";
    case PeerFinding::Kind::not_asked:
      break;
  }
  return "not_asked";
}

std::string text_of(const Document& doc, const char* key) {
  const Document value = get_lenient(doc, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<bool> flag_of(const Document& doc, const char* key) {
  const Document value = get_lenient(doc, key);
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// A number written as a float, such as 3.0, is not taken as whole and reads as unknown.
std::optional<std::int64_t> whole_of(const Document& doc, const char* key) {
  const Document value = get_lenient(doc, key);
  if (!value.is_number_integer()) return std::nullopt;
  return value.get<std::int64_t>();
}

}  // namespace

std::string peer_round_file(const std::string& state_dir) {
  return state_dir + "/" + PEER_ROUND_FILE_NAME;
}

// False for a round without peers, so a node with no one to ask is never taken as cut off.
bool PeerRound::someone_receives() const {
  return std::any_of(peers.begin(), peers.end(), [](const PeerFinding& peer) {
    return peer.kind == PeerFinding::Kind::receives;
  });
}

std::vector<contracts::PeerQuestion> peer_questions(
    const Document& cluster_nodes, const std::string& self_node_id,
    const std::string& primary_node_id, const std::map<std::string, contracts::NodeFacts>& facts) {
  std::vector<contracts::PeerQuestion> questions;
  if (!cluster_nodes.is_array()) return questions;
  for (const Document& node : cluster_nodes) {
    const std::string node_id = text_of(node, "nodeId");
    if (node_id.empty() || node_id == self_node_id || node_id == primary_node_id) continue;
    // The registry's role is checked besides primary_node_id, so a node still marked primary is
    // left out even when the ids differ. A node with no role or status recorded is asked.
    if (text_of(node, "role") == "primary" || text_of(node, "status") == "passive") continue;
    contracts::PeerQuestion question;
    question.node_id = node_id;
    // A node without stored facts still gets its question, with no address filled in, rather than
    // vanishing from the list.
    if (const auto it = facts.find(node_id); it != facts.end()) {
      question.host = it->second.advertise_host;
      question.port = it->second.advertise_port;
    }
    questions.push_back(std::move(question));
  }
  return questions;
}

// Gives one finding per answer, in the same order. The role and timeline are copied whatever the
// verdict, since facts_with_answers uses them even for a peer that does not receive.
std::vector<PeerFinding> judge_peer_answers(const std::vector<contracts::PeerAnswer>& answers,
                                            std::int64_t heartbeat_limit_in_sec,
                                            const NodeNameMap& names) {
  std::vector<PeerFinding> findings;
  for (const contracts::PeerAnswer& answer : answers) {
    PeerFinding finding;
    finding.node_id = answer.node_id;
    finding.node_name = names.contains(answer.node_id) ? names.at(answer.node_id) : answer.node_id;
    finding.wal_receiver_status = answer.wal_receiver_status;
    finding.receipt_age = answer.receipt_age;
    finding.in_recovery = answer.in_recovery;
    finding.timeline = answer.timeline;
    // Tested first, so that a peer that was not reached, whose status and age say nothing, is not
    // counted as failing to receive.
    if (!answer.asked) {
      finding.kind = PeerFinding::Kind::not_asked;
      finding.why = answer.why.empty() ? "no answer" : answer.why;
    } else if (answer.wal_receiver_status == kStreaming && answer.receipt_age &&
               *answer.receipt_age <= static_cast<double>(heartbeat_limit_in_sec)) {
      finding.kind = PeerFinding::Kind::receives;
    } else {
      finding.kind = PeerFinding::Kind::does_not_receive;
    }
    findings.push_back(std::move(finding));
  }
  return findings;
}

// The asking node comes first and counts in both numbers. If node-b asks, node-c does not receive
// and node-d could not be asked, the line names node-b and node-c as 2 of 3, and a line for node-d
// with its reason follows.
std::string unreachable_from_lines(const PeerRound& round) {
  std::vector<std::string> unreachable{round.self_node_name};
  std::string not_asked;
  for (const PeerFinding& peer : round.peers) {
    if (peer.kind == PeerFinding::Kind::does_not_receive) unreachable.push_back(peer.node_name);
    if (peer.kind == PeerFinding::Kind::not_asked)
      not_asked += mc::fill_template(mc::PEER_NOT_ASKED_LINE, {peer.node_name, peer.why});
  }
  return mc::fill_template(mc::UNREACHABLE_FROM_LINE,
                           {joined_names(unreachable), std::to_string(unreachable.size()),
                            std::to_string(round.peers.size() + 1)}) +
         not_asked;
}

std::string cut_off_message(const PeerRound& round, const std::string& since_text) {
  std::string message = mc::fill_template(mc::CUT_OFF_MSG, {round.self_node_name, since_text});
  for (const PeerFinding& peer : round.peers) {
    if (peer.kind != PeerFinding::Kind::receives) continue;
    // The age is rounded to the nearest second, 2.5 giving 3. The fallback to 0 matters for a
    // round read back from its document, where a receiving peer may lack an age.
    message += mc::fill_template(
        mc::PEER_RECEIVES_LINE,
        {peer.node_name, peer.wal_receiver_status,
         std::to_string(static_cast<std::int64_t>(std::llround(peer.receipt_age.value_or(0))))});
  }
  return message;
}

std::map<std::string, contracts::NodeFacts> facts_with_answers(
    std::map<std::string, contracts::NodeFacts> stored, const PeerRound& round) {
  // Rounded down to whole seconds to compare with observed_at: a round asked at 1000.9 counts as
  // observed at 1000.
  const auto at = static_cast<std::int64_t>(std::floor(round.asked_at));
  const auto told = [&](const std::string& node_id, const std::optional<bool>& in_recovery,
                        const std::optional<std::int64_t>& timeline) {
    // Checked before the map is indexed, because indexing would add an empty entry for a peer that
    // told no role.
    if (!in_recovery || node_id.empty()) return;
    contracts::NodeFacts& facts = stored[node_id];
    // Only strictly later facts are kept; on the same second the answer wins.
    if (facts.observed_at > at) return;
    facts.node_id = node_id;
    facts.in_recovery = in_recovery;
    // Replaced even when the answer has no timeline, so that a role is not paired with a timeline
    // from an older observation.
    facts.timeline = timeline;
    facts.observed_at = at;
  };
  for (const PeerFinding& peer : round.peers) told(peer.node_id, peer.in_recovery, peer.timeline);
  return stored;
}

Document peer_round_document(const PeerRound& round) {
  Document doc = Document::object();
  doc["asked_at"] = round.asked_at;
  doc["self_node_id"] = round.self_node_id;
  doc["self_node_name"] = round.self_node_name;
  doc["unreachable_since"] = round.unreachable_since;
  Document peers = Document::array();
  for (const PeerFinding& peer : round.peers) {
    Document entry = Document::object();
    entry["node_id"] = peer.node_id;
    entry["node_name"] = peer.node_name;
    entry["answer"] = kind_name(peer.kind);
    entry["why"] = peer.why;
    entry["wal_receiver_status"] = peer.wal_receiver_status;
    // An unknown value is written as null, which peer_round_from reads back as unknown, distinct
    // from an age of 0 or a role of false.
    entry["receipt_age"] = peer.receipt_age ? Document(*peer.receipt_age) : Document();
    entry["in_recovery"] = peer.in_recovery ? Document(*peer.in_recovery) : Document();
    entry["timeline"] = peer.timeline ? Document(*peer.timeline) : Document();
    peers.push_back(std::move(entry));
  }
  doc["peers"] = std::move(peers);
  return doc;
}

std::optional<PeerRound> peer_round_from(const Document& doc) {
  if (!doc.is_object()) return std::nullopt;
  const Document asked_at = get_lenient(doc, "asked_at");
  const Document since = get_lenient(doc, "unreachable_since");
  const Document peers = get_lenient(doc, "peers");
  // Both times and the peer list are required; missing names or ids merely become empty texts.
  if (!asked_at.is_number() || !since.is_number() || !peers.is_array()) return std::nullopt;
  PeerRound round;
  round.asked_at = asked_at.get<double>();
  round.unreachable_since = since.get<double>();
  round.self_node_id = text_of(doc, "self_node_id");
  round.self_node_name = text_of(doc, "self_node_name");
  for (const Document& entry : peers) {
    PeerFinding peer;
    peer.node_id = text_of(entry, "node_id");
    peer.node_name = text_of(entry, "node_name");
    const std::string answer = text_of(entry, "answer");
    if (answer == "receives") {
      peer.kind = PeerFinding::Kind::receives;
    } else if (answer == "does_not_receive") {
      peer.kind = PeerFinding::Kind::does_not_receive;
    } else if (answer == "not_asked") {
      peer.kind = PeerFinding::Kind::not_asked;
    } else {
      // One unrecognized answer rejects the whole round, since dropping just that peer would
      // change the counts and perhaps the verdict.
      return std::nullopt;
    }
    peer.why = text_of(entry, "why");
    peer.wal_receiver_status = text_of(entry, "wal_receiver_status");
    const Document age = get_lenient(entry, "receipt_age");
    if (age.is_number()) peer.receipt_age = age.get<double>();
    // (A round kept by an older program says nothing of the roles.)
    peer.in_recovery = flag_of(entry, "in_recovery");
    peer.timeline = whole_of(entry, "timeline");
    round.peers.push_back(std::move(peer));
  }
  return round;
}

}  // namespace utilities::ha::health
