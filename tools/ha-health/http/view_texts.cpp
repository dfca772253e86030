#include "tools/ha-health/http/view_texts.h"

#include <utility>

namespace tools::ha_health::http {

ViewTexts::ViewTexts(Renderer status, Renderer incidents, Renderer cluster_metrics) {
  texts_[static_cast<std::size_t>(ViewText::status)].render = std::move(status);
  texts_[static_cast<std::size_t>(ViewText::incidents)].render = std::move(incidents);
  texts_[static_cast<std::size_t>(ViewText::cluster_metrics)].render = std::move(cluster_metrics);
}

const std::string& ViewTexts::get(ViewText which) const {
  const Text& text = texts_[static_cast<std::size_t>(which)];
  // The answers that ask while it renders wait for it; an exception lets
  // the next one try again.
  std::call_once(text.once, [&text] {
    text.text = text.render();
    text.done.store(true, std::memory_order_release);
  });
  return text.text;
}

bool ViewTexts::rendered(ViewText which) const {
  return texts_[static_cast<std::size_t>(which)].done.load(std::memory_order_acquire);
}

}  // namespace tools::ha_health::http
