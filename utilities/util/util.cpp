/*
 * Turns loosely typed configuration documents into values that other code can use, and finds the
 * closest match for a mistyped name. timeout_seconds relies on number_value for the conversion and
 * adds the fallback and the errors, while nearest_name scores each candidate with edit_distance.
 * Nothing is kept between calls, so they can come in any order.
 */
#include "utilities/util/util.h"

#include <algorithm>
#include <cctype>

#include "utilities/ha/contracts/errors.h"

namespace utilities::util {

using utilities::ha::dumps;
using utilities::ha::get_strict;
using utilities::ha::TypeError;

Document list_of_dict_to_dict(const Document& list, const std::string& key) {
  if (!list.is_array())
    throw TypeError(std::string("list_of_dict_to_dict needs a list, not ") + list.type_name());
  Document by_key = Document::object();
  for (const auto& element : list) {
    if (!element.is_object()) {
      throw TypeError(std::string("list_of_dict_to_dict: every element must be a map, not ") +
                      element.type_name());
    }
    const Document& value = get_strict(element, key);
    if (value.is_structured()) {
      throw TypeError("list_of_dict_to_dict: the value under '" + key +
                      "' cannot be a key: " + dumps(value));
    }
    // The number 5 and the text "5" both become the key "5", so such elements overwrite each
    // other.
    by_key[value.is_string() ? value.get<std::string>() : dumps(value)] = element;
  }
  return by_key;
}

std::optional<double> number_value(const Document& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  std::size_t used = 0;
  double parsed = 0;
  try {
    parsed = std::stod(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // stod skips leading blanks but stops at the first character it cannot use: "2.5 " consumes 3 of
  // 4 characters and is refused, as is "10s".
  if (used == 0 || used != text.size()) return std::nullopt;
  return parsed;
}

double timeout_seconds(const Document& value, double fallback) {
  if (value.is_null()) return fallback;
  const std::optional<double> seconds = number_value(value);
  if (!seconds) {
    if (value.is_string())
      throw utilities::ha::ValueError("'" + value.get<std::string>() +
                                      "' is not a number of seconds");
    throw utilities::ha::ValueError(dumps(value) + " is not a number of seconds");
  }
  // A NaN compares false here, so it also gives the fallback.
  return *seconds > 0 ? *seconds : fallback;
}

namespace {

// Edits that turn one word into the other: a letter inserted, removed,
// replaced, or two neighbours swapped ("hots" is one edit from "host").
std::size_t edit_distance(const std::string& a, const std::string& b) {
  // The casts matter because tolower is undefined for a negative char, which a non-ASCII byte can
  // be.
  const auto same = [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  };
  // d[i][j] is the distance between the first i characters of a and the first j of b; row and
  // column 0 stand for an empty prefix.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = same(a[i - 1], b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // For "hots" and "host" the last cell takes d[2][2] + 1 = 1, where two replacements would
      // cost 2.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearest_name(const std::string& word, const std::vector<std::string>& names) {
  std::string best;
  // The bound is exclusive: 7 letters give 3, so at most 2 edits pass, and a word under 3 letters
  // matches only when letter case alone differs. On a tie the earlier name stays.
  std::size_t best_distance = word.size() / 3 + 1;
  for (const std::string& name : names) {
    const std::size_t distance = edit_distance(word, name);
    if (distance < best_distance) {
      best = name;
      best_distance = distance;
    }
  }
  return best;
}

Document Util::list_of_dict_to_dict(const Document& list, const std::string& key) {
  // The qualified name reaches the free function; unqualified, the method would call itself.
  return utilities::util::list_of_dict_to_dict(list, key);
}

void probe_note(utilities::ha::contracts::Logging& logging, const std::string& logger_name,
                const std::string& text) {
  try {
    logging.get_ha_logger(logger_name).debug(text);
  } catch (const std::exception&) {
  }
}

}  // namespace utilities::util
