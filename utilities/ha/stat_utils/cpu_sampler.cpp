/*
 * Picks the earlier reading that the current CPU counters are compared with, according to the mode
 * set by use(), and returns the busy share between the two.
 */
#include "utilities/ha/stat_utils/cpu_sampler.h"

#include <thread>

namespace utilities::ha::stat_utils {

void CpuSampler::use(CpuSampling sampling, const state::StateFolder* folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Without a folder the mode falls back to in_memory, so the other modes can use folder_
  // unchecked.
  sampling_ = folder == nullptr ? CpuSampling::in_memory : sampling;
  folder_ = folder;
}

std::optional<double> CpuSampler::usage_pct(const CpuTimes& current, double now,
                                            const std::string& boot,
                                            const std::function<CpuTimes()>& read_again) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sampling_ == CpuSampling::in_memory) {
    std::optional<double> usage;
    if (previous_) usage = cpu_usage_pct(*previous_, current);
    previous_ = current;
    return usage;
  }

  // The kept reading, when it is of this boot (the counters start again at
  // every boot) and no younger than now.
  std::optional<CpuTimes> kept;
  if (const auto sample = folder_->cpu_sample();
      sample && !boot.empty() && sample->boot_id == boot && sample->taken_at <= now) {
    if (sampling_ == CpuSampling::kept || now - sample->taken_at <= RECENT_SECONDS)
      kept = CpuTimes{sample->total, sample->idle};
  }

  if (sampling_ == CpuSampling::kept) {
    // This process's own reading is preferred; the one from the folder only bridges the gap
    // between two processes.
    const std::optional<CpuTimes> before = previous_ ? previous_ : kept;
    previous_ = current;
    // A reading without a boot id could not be matched by a later run, so it is not saved.
    if (!boot.empty()) {
      try {
        folder_->save_cpu_sample({boot, now, current.total, current.idle});
      } catch (const std::exception&) {
        // A figure is no reason to fail a collection.
      }
    }
    return before ? cpu_usage_pct(*before, current) : std::nullopt;
  }

  if (kept) {
    // Even a recent reading may give no figure, for instance when no tick has passed since; the
    // brief sample then takes over.
    if (const auto usage = cpu_usage_pct(*kept, current)) return usage;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(BRIEF_MILLISECONDS));
  return cpu_usage_pct(current, read_again());
}

}  // namespace utilities::ha::stat_utils
