/*
 * Puts off opening the node's store until a call needs it, then passes calls on to it. Statements
 * go through target(), which opens the store once; calls such as describe or standby_fallback
 * answer for an unopened store without opening it. The mutex guards db_ and the pending localhost
 * switch, not the statements themselves.
 */
#include "utilities/ha/platform/lazy_database.h"

#include <utility>

namespace utilities::ha::platform {

LazyDatabase::LazyDatabase(std::shared_ptr<const config::NodeConfig> config, store::Access access,
                           const Deadline* deadline)
    : config_(std::move(config)), access_(access), deadline_(deadline) {}

store::Backend LazyDatabase::backend() const {
  return config_->uses_postgres() ? store::Backend::postgres : store::Backend::sqlite;
}

std::string LazyDatabase::describe() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_) return db_->describe();
  const std::string origin = config_->path().empty() ? "the default node configuration"
                                                     : "the node configuration " + config_->path();
  return std::string(config_->uses_postgres() ? "the PostgreSQL store" : "the embedded store") +
         " of " + origin + " (not opened yet)";
}

store::Database& LazyDatabase::target() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!db_) {
    // Opened under the lock, so that threads arriving together share one store. It is set up in a
    // local first: when a step throws, db_ stays null and the next call tries again.
    std::shared_ptr<store::Database> db = store::open_database(config_, access_, deadline_);
    if (point_to_localhost_pending_) db->point_to_localhost();
    db_ = std::move(db);
  }
  return *db_;
}

store::Result LazyDatabase::run(const std::string& sql, const store::Params& params) {
  return target().execute(sql, params);
}

void LazyDatabase::run_kept_by_caller(const std::string& sql, const store::Params& params,
                                      const RowSink& take) {
  target().execute_kept_by_caller(sql, params, take);
}

void LazyDatabase::transaction(const std::function<void()>& work) { target().transaction(work); }

void LazyDatabase::switch_to_localhost() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!db_) {
    // Only remembered here; target() applies it before the new store serves its first statement.
    point_to_localhost_pending_ = true;
    return;
  }
  store::Database& db = *db_;
  lock.unlock();
  db.point_to_localhost();
}

int LazyDatabase::connections_opened() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ ? db_->connections_opened() : 0;
}

bool LazyDatabase::read_only() { return target().read_only(); }

std::optional<store::StandbyFallback> LazyDatabase::standby_fallback() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ ? db_->standby_fallback() : std::nullopt;
}

void LazyDatabase::retry_configured_database() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!db_) return;
  store::Database& db = *db_;
  lock.unlock();
  db.retry_configured_database();
}

std::optional<bool> LazyDatabase::local_in_recovery() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (db_) {
    store::Database& db = *db_;
    lock.unlock();
    return db.local_in_recovery();
  }
  lock.unlock();
  // Asks from the configuration alone, so the question does not open the store.
  return store::local_in_recovery(*config_, deadline_);
}

void LazyDatabase::open() { target(); }

bool LazyDatabase::open_preferring_configured() {
  // The order matters: the retry acts only on a store that is already open, open() covers the
  // first use, and standby_fallback comes last because it gives nullopt for an unopened store,
  // which would read as the configured database answering.
  retry_configured_database();
  open();
  return !standby_fallback();
}

bool LazyDatabase::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return db_ != nullptr;
}

}  // namespace utilities::ha::platform
