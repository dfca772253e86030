#include "utilities/ha/contracts/consts.h"

#include <cstdlib>

namespace utilities::ha::consts {

std::string state_dir() {
  const char* dir = std::getenv("HA_HEALTH_STATE_DIR");
  return (dir && *dir) ? std::string(dir) : std::string(DEFAULT_STATE_DIR);
}

std::string LIST_NODES_FILE() { return state_dir() + "/list_nodes.json"; }

}  // namespace utilities::ha::consts
