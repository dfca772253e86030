// The HA settings store: named tunables in the node's store, each a JSON
// value.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/store/database.h"

namespace utilities::ha::tunable {

class Tunable : public contracts::HaSettingsStore {
 public:
  explicit Tunable(std::shared_ptr<store::Database> db);
  // Every setting, in key order: read afresh from the store, or inside a
  // state scope (store::StateScope) from its settings part.
  Document get_ha_settings() override;
  // The value that `value_text` stands for: a text that parses as JSON is that
  // value, anything else the text itself ("5" → 5, "true" → true,
  // "ops@example.com" and "1e309", a number out of range, → the text).
  static Document parse_value(const std::string& value_text);
  // The operator's write: checks the value against the settings schema
  // (check_setting of settings_schema.h, beside the settings stored) and
  // stores it. Raises InvalidSetting
  // and stores nothing when it does not fit; an unknown key is stored only
  // when `force`.
  void set(const std::string& key, const std::string& value_text, bool force = false);
  // Stores the value as it is, unchecked.
  void set_value(const std::string& key, const Document& value);
  // Raises KeyError naming the key when it is absent.
  Document get(const std::string& key);
  // Removes the setting; returns whether there was one.
  bool unset(const std::string& key);
  // The same map as get_ha_settings().
  Document list();

 private:
  // The settings of the open state scope, else read now.
  std::shared_ptr<const store::SettingsState> stored();
  std::shared_ptr<store::Database> db_;
  // get_ha_settings of the last settings read, and that read.
  std::mutex decoded_mutex_;
  std::shared_ptr<const store::SettingsState> decoded_from_;
  Document decoded_;
};

}  // namespace utilities::ha::tunable
