#include "utilities/util/util.h"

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
    by_key[value.is_string() ? value.get<std::string>() : dumps(value)] = element;
  }
  return by_key;
}

double timeout_seconds(const Document& value, double fallback) {
  if (value.is_null()) return fallback;
  double seconds = 0;
  if (value.is_number()) {
    seconds = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = value.get<std::string>();
    std::size_t used = 0;
    try {
      seconds = std::stod(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size())
      throw utilities::ha::ValueError("'" + text + "' is not a number of seconds");
  } else {
    throw utilities::ha::ValueError(dumps(value) + " is not a number of seconds");
  }
  return seconds > 0 ? seconds : fallback;
}

Document Util::list_of_dict_to_dict(const Document& list, const std::string& key) {
  return utilities::util::list_of_dict_to_dict(list, key);
}

}  // namespace utilities::util
