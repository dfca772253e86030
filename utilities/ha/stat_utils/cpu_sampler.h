// The CPU usage of the cpu section: the busy share of the time between the
// previous reading of the kernel's counters and this one.
//
// Where the previous reading comes from is the process's choice:
//   in_memory        the collector's own previous collection; the first one
//                    of a process reports null (the default)
//   kept             the periodic or single monitor run: the previous
//                    reading of this process, else the one the monitor kept
//                    in the state folder (taken in this boot), so that a
//                    single run reports a figure from its second run on; each
//                    reading is kept there in turn. No run sleeps for it.
//   recent_or_brief  an interactive collection, which writes nothing: the
//                    monitor's kept reading when it is recent (this boot, at
//                    most RECENT_SECONDS old), else a second reading
//                    BRIEF_MILLISECONDS after the first
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "utilities/ha/stat_utils/proc_parsers.h"
#include "utilities/ha/state/state_folder.h"

namespace utilities::ha::stat_utils {

enum class CpuSampling { in_memory, kept, recent_or_brief };

class CpuSampler {
 public:
  static constexpr double RECENT_SECONDS = 900;
  static constexpr int BRIEF_MILLISECONDS = 250;

  // `folder` must outlive the sampler; kept and recent_or_brief need it (and
  // act as in_memory without it).
  void use(CpuSampling sampling, const state::StateFolder* folder);

  // The usage in percent from `current`, read at `now` (seconds since the
  // epoch) in the boot `boot_id` (/proc/sys/kernel/random/boot_id; "" when
  // unknown, and then no kept reading is used or kept), or nullopt when
  // there is no previous reading or no tick passed. `read_again` reads the
  // counters anew (the brief sample). A reading that cannot be kept is
  // passed over: the next run reports null. Safe across threads.
  std::optional<double> usage_pct(const CpuTimes& current, double now, const std::string& boot_id,
                                  const std::function<CpuTimes()>& read_again);

 private:
  std::mutex mutex_;
  CpuSampling sampling_ = CpuSampling::in_memory;
  const state::StateFolder* folder_ = nullptr;
  std::optional<CpuTimes> previous_;
};

}  // namespace utilities::ha::stat_utils
