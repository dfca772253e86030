#include "utilities/ha/tunable/tunable.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "utilities/ha/tunable/settings_schema.h"

namespace utilities::ha::tunable {

namespace {

void check_key(const std::string& key) {
  if (key.empty()) throw ValueError("an HA setting needs a non-empty key");
}

}  // namespace

Tunable::Tunable(std::shared_ptr<store::Database> db) : db_(std::move(db)) {
  if (!db_) throw ValueError("Tunable needs a store");
}

Document Tunable::get_ha_settings() {
  auto rows = db_->execute("SELECT key, value FROM ha_settings").rows;
  // Byte order of the keys, the same on both backends whatever the
  // database's collation.
  std::sort(rows.begin(), rows.end(),
            [](const store::Row& a, const store::Row& b) { return a[0] < b[0]; });
  Document settings = Document::object();
  for (const store::Row& row : rows) {
    const std::string key = row[0].value_or("");
    settings[key] =
        store::decode_document(row[1].value_or(""), fmt::format("the HA setting '{}'", key), false);
  }
  return settings;
}

Document Tunable::parse_value(const std::string& value_text) {
  try {
    return loads(value_text);
  } catch (const Document::parse_error&) {
    return value_text;
  } catch (const Document::out_of_range&) {
    // A number too large for a double ("1e309") is no JSON value either.
    return value_text;
  }
}

void Tunable::set(const std::string& key, const std::string& value_text, bool force) {
  const Document value = parse_value(value_text);
  // A heartbeat key is bounded beside the other one as stored.
  check_setting(key, value, force, get_ha_settings());
  set_value(key, value);
}

void Tunable::set_value(const std::string& key, const Document& value) {
  check_key(key);
  db_->execute(
      "INSERT INTO ha_settings (key, value) VALUES ($1, $2)"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, store::encode_document(value)});
}

Document Tunable::get(const std::string& key) {
  const auto result = db_->execute("SELECT value FROM ha_settings WHERE key = $1", {key});
  if (result.rows.empty()) throw KeyError(key);
  return store::decode_document(result.rows[0][0].value_or(""),
                                fmt::format("the HA setting '{}'", key), false);
}

bool Tunable::unset(const std::string& key) {
  return db_->execute("DELETE FROM ha_settings WHERE key = $1", {key}).affected > 0;
}

Document Tunable::list() { return get_ha_settings(); }

}  // namespace utilities::ha::tunable
