// A store that opens itself on first use.
//
// Every component takes its Database when it is constructed, but most runs of
// the command line never touch the store (help, a parse error) and a run
// whose database is down must still get as far as the report's own handling
// of that fault. LazyDatabase is handed to the components in place of the real
// store and calls store::open_database on the first statement. A failed open
// raises the store's error and is tried again on the next statement; once
// open, every call goes to the real store unchanged.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "utilities/config/config.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::platform {

class LazyDatabase : public store::Database {
 public:
  // `deadline` (may be null) bounds every wait of the store once open, and
  // of its opening (store::open_database).
  explicit LazyDatabase(std::shared_ptr<const config::NodeConfig> config,
                        store::Access access = store::Access::read_write,
                        const Deadline* deadline = nullptr);

  // From the configuration; does not open the store.
  store::Backend backend() const override;
  // The real store's description once open; before that, a text naming the
  // configuration (the store is not opened for a message).
  std::string describe() const override;

  void transaction(const std::function<void()>& work) override;
  // 0 while the store is not open.
  int connections_opened() const override;
  // The real store's answer; opens it.
  bool read_only() override;

  // The real store's, once open; before that there is none.
  std::optional<store::StandbyFallback> standby_fallback() const override;
  void retry_configured_database() override;
  // Asked of the real store once open; before that the configuration says
  // which database is this node's own, and a store of that kind is asked
  // without opening the configured one.
  std::optional<bool> local_in_recovery() override;

  bool is_open() const;
  // Opens the store now, if it is not open yet (raises what opening raises),
  // so that standby_fallback() tells where it reads before anything is read.
  void open();
  // What a reader that may be answered by this node's standby does before
  // each read: tries the configured database again, opens the store, and
  // says whether it now reads the configured database (false: the standby).
  bool open_preferring_configured();

 protected:
  // point_to_localhost: before the store is open the switch is remembered
  // and applied as soon as it is open (opening checks the schema where the
  // configuration points), so every statement of the components after this
  // call goes to the local database.
  void switch_to_localhost() override;
  store::Result run(const std::string& sql, const store::Params& params) override;
  void run_kept_by_caller(const std::string& sql, const store::Params& params,
                          const RowSink& take) override;

 private:
  store::Database& target();

  std::shared_ptr<const config::NodeConfig> config_;
  store::Access access_;
  const Deadline* deadline_;
  mutable std::mutex mutex_;
  // Set once, never reset: a reference obtained from target() stays valid.
  std::shared_ptr<store::Database> db_;
  bool point_to_localhost_pending_ = false;
};

}  // namespace utilities::ha::platform
