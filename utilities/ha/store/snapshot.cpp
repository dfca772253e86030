// The snapshot of the store: within one call (a cycle, a report) a repeated
// read is answered from its first result, and a write drops the reads of the
// tables it names.
#include <cctype>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "utilities/ha/store/database.h"

namespace utilities::ha::store {

namespace {

bool is_read(const std::string& sql) {
  std::size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  const auto starts = [&](std::string_view word) {
    if (sql.size() - i < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      if (std::toupper(static_cast<unsigned char>(sql[i + k])) != word[k]) return false;
    }
    return sql.size() - i == word.size() ||
           !std::isalnum(static_cast<unsigned char>(sql[i + word.size()]));
  };
  return starts("SELECT") || starts("WITH");
}

// The store's tables that a statement names (they all begin with "ha_").
std::set<std::string> tables_named(const std::string& sql) {
  std::set<std::string> tables;
  const auto word_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  };
  for (std::size_t i = 0; i + 3 <= sql.size(); ++i) {
    if ((i > 0 && word_char(sql[i - 1])) || sql.compare(i, 3, "ha_") != 0) continue;
    std::size_t end = i;
    while (end < sql.size() && word_char(sql[end])) ++end;
    tables.insert(sql.substr(i, end - i));
    i = end;
  }
  return tables;
}

// A read's key: its text and its parameters, each tagged with its kind.
std::string read_key(const std::string& sql, const Params& params) {
  std::string key = sql;
  for (const Param& p : params) {
    key += '\0';
    if (std::holds_alternative<std::nullptr_t>(p)) {
      key += 'n';
    } else if (const auto* number = std::get_if<std::int64_t>(&p)) {
      key += 'i' + std::to_string(*number);
    } else {
      key += 's' + std::get<std::string>(p);
    }
  }
  return key;
}

}  // namespace

struct Database::Reads {
  struct Read {
    std::set<std::string> tables;
    Result result;
  };
  std::map<std::string, Read> by_key;
  std::map<std::string, std::uint64_t, std::less<>> written;  // table -> number at its last write
};

Result Database::execute(const std::string& sql, const Params& params) {
  std::unique_lock lock(snapshot_mutex_);
  if (snapshot_depth_ == 0) {
    lock.unlock();
    return run(sql, params);
  }
  const std::shared_ptr<Reads> reads = reads_;
  if (is_read(sql)) {
    const std::string key = read_key(sql, params);
    if (const auto found = reads->by_key.find(key); found != reads->by_key.end()) {
      return found->second.result;
    }
    lock.unlock();
    Result result = run(sql, params);
    lock.lock();
    // Kept only while the snapshot it was read in is still the one open.
    if (reads_ == reads)
      reads->by_key.insert_or_assign(key, Reads::Read{tables_named(sql), result});
    return result;
  }
  lock.unlock();
  // A write drops what it may change, also when it fails: it may have
  // changed something before it did.
  struct Forget {
    Database& db;
    const std::shared_ptr<Reads>& reads;
    const std::string& sql;
    ~Forget() {
      std::lock_guard guard(db.snapshot_mutex_);
      if (db.reads_ != reads) return;
      for (const std::string& table : tables_named(sql)) {
        reads->written[table] = ++db.snapshot_counter_;
        for (auto it = reads->by_key.begin(); it != reads->by_key.end();) {
          it = it->second.tables.count(table) ? reads->by_key.erase(it) : std::next(it);
        }
      }
    }
  } forget{*this, reads, sql};
  return run(sql, params);
}

std::uint64_t Database::snapshot(std::string_view table) const {
  std::lock_guard lock(snapshot_mutex_);
  if (snapshot_depth_ == 0) return 0;
  const auto written = reads_->written.find(table);
  return written == reads_->written.end() ? snapshot_opened_ : written->second;
}

void Database::open_snapshot() {
  std::lock_guard lock(snapshot_mutex_);
  if (snapshot_depth_++ > 0) return;
  snapshot_opened_ = ++snapshot_counter_;
  reads_ = std::make_shared<Reads>();
}

void Database::close_snapshot() {
  std::lock_guard lock(snapshot_mutex_);
  if (--snapshot_depth_ > 0) return;
  reads_.reset();
}

Snapshot::Snapshot(Database& db) : db_(db) { db_.open_snapshot(); }

Snapshot::~Snapshot() { db_.close_snapshot(); }

}  // namespace utilities::ha::store
