// Which of the shared services this node reaches right now. The names are the
// vocabulary of the record's connectivity section, which the status colour
// reads ("elasticsearch" being the non-critical one).
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/collection.h"

namespace utilities::ha::health {

namespace {

void sort_into(Document& connectivity_status, const char* name, bool answered) {
  connectivity_status[answered ? "connected" : "not_connected"].push_back(name);
}

}  // namespace

Document Collection::get_connectivity_status() {
  const auto& s = context_.siblings();
  Document connectivity_status = Document::object();
  connectivity_status["connected"] = Document::array();
  connectivity_status["not_connected"] = Document::array();

  // Each section is read right before its probe, so a probe sees the
  // configuration as it is at that moment. Probe errors pass: an error is not
  // an unreachable service.
  const bool can_connect_to_postgres =
      s.postgres->can_connect_to_postgresql(s.config->get(consts::POSTGRES_SECTION));
  sort_into(connectivity_status, "postgres", can_connect_to_postgres);

  // A passive node does not use the search index, so it is not probed at all.
  if (!s.node->is_passive()) {
    const bool can_connect_to_es =
        s.es->check_connection(s.config->get(consts::ELASTICSEARCH_SECTION));
    sort_into(connectivity_status, "elasticsearch", can_connect_to_es);
  }

  const bool can_connect_to_mq = s.mq->can_connect_to_mq(s.config->get(consts::MQ_SECTION));
  sort_into(connectivity_status, "rabbitmq", can_connect_to_mq);
  return connectivity_status;
}

}  // namespace utilities::ha::health
