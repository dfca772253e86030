// The schema of the node configuration: every section and key that this
// program reads, with the type of its value. The loader (config.cpp) refuses
// a section or key that is not in the table (suggesting the nearest known
// name), a value of another type, an integer outside its bounds and a text
// outside its choices; `config check` masks the keys marked secret.
//
// To add a key or a section, add a row to the table in config_schema.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace utilities::config {

enum class ValueKind { text, integer, number, boolean, text_list };

struct KeyRule {
  std::string key{};
  ValueKind kind = ValueKind::text;
  // Bounds of an integer, both included.
  std::optional<std::int64_t> minimum{};
  std::optional<std::int64_t> maximum{};
  // The accepted values of a text; empty: any text.
  std::vector<std::string> choices{};
  // A secret: never shown, masked by `config check`.
  bool secret = false;
};

struct SectionRule {
  std::string section{};
  std::vector<KeyRule> keys{};
  // [[section]]: an array of tables, each with these keys.
  bool repeated = false;
};

// Every section, in the order `config check` shows them.
const std::vector<SectionRule>& config_schema();

// The row of a section or of a key in it; nullptr when unknown.
const SectionRule* find_section(const std::string& section);
const KeyRule* find_key(const SectionRule& section, const std::string& key);

// "a string", "an integer", ...: what a kind is called in error texts.
const char* kind_name(ValueKind kind);

}  // namespace utilities::config
