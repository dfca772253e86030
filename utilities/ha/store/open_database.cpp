// Opening the store that the configuration names: the backend, the schema
// created or checked, and the embedded store's file.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "utilities/ha/common_utils/state_files.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/store/backends.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

namespace {

std::string backend_name(Backend backend) {
  return backend == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

}  // namespace

std::optional<bool> local_in_recovery(const config::NodeConfig& config, const Deadline* deadline) {
  if (!config.uses_postgres()) return false;
  return postgres_local_in_recovery(
      postgres_target(get_strict(config.sections(), consts::POSTGRES_SECTION)), deadline);
}

std::string embedded_store_file(const config::NodeConfig& config) {
  return (std::filesystem::path(config.state_dir()) / "ha-health.db").string();
}

std::shared_ptr<Database> open_database(const std::shared_ptr<const config::NodeConfig>& config,
                                        Access access, const Deadline* deadline) {
  if (!config) throw ValueError("open_database needs a node configuration");
  const bool read_only = access == Access::read_only;
  std::shared_ptr<Database> db;
  if (config->uses_postgres()) {
    PostgresTarget target =
        postgres_target(get_strict(config->sections(), consts::POSTGRES_SECTION));
    target.read_only = read_only;
    db = open_postgres(target, deadline);
  } else {
    const std::filesystem::path dir = config->state_dir();
    const std::filesystem::path file = embedded_store_file(*config);
    if (read_only) {
      // A store that this user may not read is no empty store: only a file
      // that is not there is one.
      if (::access(file.c_str(), R_OK) != 0) {
        const int error = errno;
        if (error != ENOENT) {
          throw OperationalError(fmt::format("{} store {} cannot be read: {}",
                                             backend_name(Backend::sqlite), file.string(),
                                             std::strerror(error)));
        }
        // Nothing is stored yet: reads see an empty store, and nothing is
        // created for them.
        db = open_sqlite_in_memory(file.string() + " (not created yet)");
        ensure_schema(*db);
        return db;
      }
    }
    if (!read_only) {
      try {
        common_utils::create_state_folder(dir.string());
      } catch (const HaError& error) {
        throw OperationalError(
            fmt::format("{} store: {}", backend_name(Backend::sqlite), error.what()));
      }
    }
    db = open_sqlite(file.string(), read_only, deadline);
  }
  if (read_only) {
    check_schema(*db);
    return db;
  }
  // A store whose schema is current needs no schema statement: its version
  // is read, and only a store that is new, older or unreadable goes through
  // the locked creation and migration.
  bool current = false;
  try {
    const SchemaVersion schema = db->schema_version();
    current = schema.level == SCHEMA_LEVEL && schema.version >= SCHEMA_VERSION;
  } catch (const DBAPIError&) {
  }
  if (!current) ensure_schema(*db);
  return db;
}

}  // namespace utilities::ha::store
