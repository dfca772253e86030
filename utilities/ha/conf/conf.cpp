#include "utilities/ha/conf/conf.h"

#include <utility>

#include "utilities/ha/contracts/consts.h"

namespace utilities::ha::conf {

Conf::Conf(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db)
    : config_(std::move(config)), db_(std::move(db)) {
  if (!config_ || !db_) throw ValueError("Conf needs a node configuration and a store");
}

Document Conf::read_config_file() {
  Document sections = config_->sections();
  // The database section is always there: without one the node runs on its
  // embedded store, which is not external and has no replicas.
  if (!sections.contains(consts::POSTGRES_SECTION))
    sections[consts::POSTGRES_SECTION] = Document::object();
  return sections;
}

void Conf::point_db_config_to_localhost() { db_->point_to_localhost(); }

}  // namespace utilities::ha::conf
