// What this node keeps in its state folder between runs, for the times when
// the cluster store cannot tell: the role and passive state it last saw, the
// notification settings it last read, how long monitoring has been failing,
// and its last CPU sample.
//
// Each is one small JSON file, replaced whole (a reader never finds half a
// file) with bits 0600, and holds no secret; a write that would leave a file
// as it is (the same text, the same bits) writes nothing. Only the monitor
// command writes them; every other command only reads. A file that is absent
// or cannot be read as what it should hold reads as "nothing kept"
// (nullopt), so a damaged file costs what it held and never a run; the next
// write replaces it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/kept_files.h"

namespace utilities::ha::state {

// This node's place in the cluster as it last saw it.
struct NodeStateSeen {
  std::string node_id;
  bool primary = false;
  bool passive = false;
  double seen_at = 0;  // seconds since the epoch
  bool operator==(const NodeStateSeen&) const = default;
};

// A reading of the kernel's CPU counters (clock ticks since boot) and when
// and in which boot it was taken.
struct CpuSample {
  std::string boot_id;
  double taken_at = 0;  // seconds since the epoch
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
  bool operator==(const CpuSample&) const = default;
};

class StateFolder {
 public:
  // File names, under the folder.
  static constexpr const char* NODE_STATE_FILE = "node_state.json";
  static constexpr const char* NOTIFICATION_SETTINGS_FILE = "notification_settings.json";
  static constexpr const char* MONITORING_OUTAGE_FILE = health::MONITORING_OUTAGE_FILE;
  static constexpr const char* CPU_SAMPLE_FILE = "cpu_sample.json";
  static constexpr const char* LAST_CYCLE_FILE = health::LAST_CYCLE_FILE;

  // The folder must exist for a write; nothing is created here.
  explicit StateFolder(std::string dir);
  const std::string& dir() const { return dir_; }

  std::optional<NodeStateSeen> node_state() const;
  void save_node_state(const NodeStateSeen& seen) const;

  // The delivery settings of the last HA settings read (the switch, the
  // recipients and the connector; only the keys present), as a settings map.
  std::optional<Document> notification_settings() const;
  // Keeps those three keys of `ha_settings`, nothing else of it.
  void save_notification_settings(const Document& ha_settings) const;

  std::optional<CpuSample> cpu_sample() const;
  void save_cpu_sample(const CpuSample& sample) const;

  // A document kept under `file` by its owner (the monitoring outage, the
  // last cycle).
  std::optional<Document> read_document(const std::string& file) const;
  // Raises FileWriteError when a step of the write fails.
  void write_document(const std::string& file, const Document& doc) const;

 private:
  std::string dir_;
};

}  // namespace utilities::ha::state
