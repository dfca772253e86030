#include "utilities/ha/contracts/siblings.h"

#include <string>
#include <utility>

namespace utilities::ha::contracts {

namespace {

std::string unreadable_message(const Document& unreadable) {
  std::string text;
  for (const auto& [node_id, why] : unreadable.items()) {
    if (!text.empty()) text += "; ";
    text += "the stored health record of node '" + node_id +
            "' is unreadable: " + (why.is_string() ? why.get<std::string>() : dumps(why));
  }
  return text;
}

}  // namespace

UnreadableRecordError::UnreadableRecordError(Document readable, Document unreadable)
    : ValueError(unreadable_message(unreadable)),
      readable_(std::move(readable)),
      unreadable_(std::move(unreadable)) {}

}  // namespace utilities::ha::contracts
