// Small document utilities shared by the components.
#pragma once

#include <string>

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

class Util : public utilities::ha::contracts::Util {
 public:
  Document list_of_dict_to_dict(const Document& list, const std::string& key) override;
};

}  // namespace utilities::util
