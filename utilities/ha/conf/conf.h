// The HA configuration component: the node configuration as a map of
// sections, and the switch of this process's database access to the local
// database.
#pragma once

#include <memory>

#include "utilities/config/config.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::conf {

class Conf : public contracts::HaConfig {
 public:
  Conf(std::shared_ptr<const config::NodeConfig> config, std::shared_ptr<store::Database> db);
  // Every section of the node configuration (a copy; holds secrets). The
  // database section is always present: an empty map when the node runs on
  // its embedded store.
  Document read_config_file() override;
  // Later statements of this process go to the database on this node.
  void point_db_config_to_localhost() override;

 private:
  std::shared_ptr<const config::NodeConfig> config_;
  std::shared_ptr<store::Database> db_;
};

}  // namespace utilities::ha::conf
