#include "utilities/ha/tunable/tunable.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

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

std::shared_ptr<const store::SettingsState> Tunable::stored() {
  if (auto state = db_->cluster_state().settings()) return state;
  return store::read_settings(*db_);
}

Document Tunable::get_ha_settings() {
  auto state = stored();
  {
    // The rules of a cycle ask for the settings once per node they judge:
    // the texts of one read are decoded once.
    const std::lock_guard lock(decoded_mutex_);
    if (decoded_from_ == state) return decoded_;
  }
  Document settings = Document::object();
  for (const auto& [key, value] : state->settings)
    settings[key] = store::decode_document(value, fmt::format("the HA setting '{}'", key), false);
  const std::lock_guard lock(decoded_mutex_);
  // Held with its read, so that no later read can be taken for it.
  decoded_from_ = std::move(state);
  decoded_ = settings;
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
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::settings});
  db_->execute(
      "INSERT INTO ha_settings (key, value) VALUES ($1, $2)"
      " ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {key, store::encode_document(value)});
}

Document Tunable::get(const std::string& key) {
  std::optional<std::string> text;
  if (const auto state = db_->cluster_state().settings()) {
    const auto found = std::find_if(state->settings.begin(), state->settings.end(),
                                    [&key](const auto& setting) { return setting.first == key; });
    if (found != state->settings.end()) text = found->second;
  } else {
    const auto result = db_->execute("SELECT value FROM ha_settings WHERE key = $1", {key});
    if (!result.rows.empty()) text = result.rows[0][0].value_or("");
  }
  if (!text) throw KeyError(key);
  return store::decode_document(*text, fmt::format("the HA setting '{}'", key), false);
}

bool Tunable::unset(const std::string& key) {
  const store::StateWrite write(db_->cluster_state(), {store::StatePart::settings});
  return db_->execute("DELETE FROM ha_settings WHERE key = $1", {key}).affected > 0;
}

Document Tunable::list() { return get_ha_settings(); }

}  // namespace utilities::ha::tunable
