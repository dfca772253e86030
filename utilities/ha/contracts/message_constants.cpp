/*
 * Builds a message in one left-to-right pass over the template, copying the text between holes and
 * putting the next value into each.
 */
#include "utilities/ha/contracts/message_constants.h"

#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::message_constants {

std::string fill_template(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  auto value = values.begin();
  std::size_t pos = 0;
  while (true) {
    const std::size_t hole = tmpl.find("{}", pos);
    if (hole == std::string_view::npos) break;
    if (value == values.end()) {
      throw ValueError("the message template \"" + std::string(tmpl) +
                       "\" has more placeholders than the " + std::to_string(values.size()) +
                       " values given");
    }
    out.append(tmpl, pos, hole - pos);
    out.append(*value++);
    // The search goes on in the template, never in the output, so a value containing "{}" stays as
    // it is; with "a{}b", pos goes from 0 to 3.
    pos = hole + 2;
  }
  out.append(tmpl, pos, std::string_view::npos);
  return out;
}

}  // namespace utilities::ha::message_constants
