// Small document utilities shared by the components.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/siblings.h"

namespace utilities::util {

using utilities::ha::Document;

// A map from each element's value under `key` to the element, in list order.
// A text value is the map key as it is; a number, boolean or null is keyed by
// its JSON text. When two elements hold the same value the later one wins
// (the key keeps its first place). Raises TypeError when `list` is not a
// list, an element is not a map or its value is a list or map; KeyError
// naming `key` when an element lacks it.
Document list_of_dict_to_dict(const Document& list, const std::string& key);

// A time-out in seconds from a configuration value: a number or a text
// holding one, fractions allowed; null, zero or a negative value gives
// `fallback`. Raises ValueError naming the value otherwise.
double timeout_seconds(const Document& value, double fallback);

// A number from a configuration or settings value: a JSON number, or a text
// that holds one whole (as strtod reads it: "2", " 2.5", "1e3"); nullopt for
// anything else (null included).
std::optional<double> number_value(const Document& value);

// Of `names`, the one nearest to `word` (edit distance, letter case
// ignored) when it is near enough to be a likely misspelling: at most a third
// of the word's letters differ. "" when none is.
std::string nearest_name(const std::string& word, const std::vector<std::string>& names);

// A debug entry `text` of the logger `logger_name`, for a probe saying why it
// answered false. A probe answers with its truth value whatever happens, so
// a log that cannot take the entry changes nothing: its error is dropped.
void probe_note(utilities::ha::contracts::Logging& logging, const std::string& logger_name,
                const std::string& text);

class Util : public utilities::ha::contracts::Util {
 public:
  Document list_of_dict_to_dict(const Document& list, const std::string& key) override;
};

}  // namespace utilities::util
