// The texts of one view snapshot that the answers send whole (/status,
// /incidents, /metrics/cluster), each rendered once, by the first answer
// that needs it, and then shared by every answer of that snapshot. A view
// snapshot is taken every interval, and nobody may ask for a text before
// the next one: rendering a large cluster's status document on every read
// would keep the reads from following the interval, and the checks from
// finding a fresh view.
//
// The renderers judge nothing and read no store: they are functions of the
// snapshot's own values, safe to run on any thread. A renderer that raises
// leaves the text unrendered, and the next answer tries again.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

namespace tools::ha_health::http {

enum class ViewText { status, incidents, cluster_metrics };

class ViewTexts {
 public:
  using Renderer = std::function<std::string()>;
  ViewTexts(Renderer status, Renderer incidents, Renderer cluster_metrics);
  ViewTexts(const ViewTexts&) = delete;
  ViewTexts& operator=(const ViewTexts&) = delete;

  // The text, rendered now if it is not yet; raises what its renderer raises.
  const std::string& get(ViewText which) const;
  // Whether it was rendered (for tests).
  bool rendered(ViewText which) const;

 private:
  struct Text {
    Renderer render;
    mutable std::once_flag once;
    mutable std::string text;
    mutable std::atomic<bool> done{false};
  };
  std::array<Text, 3> texts_;
};

}  // namespace tools::ha_health::http
