/*
 * Turns the node's state, the delivery settings and the CPU counters into JSON documents and back.
 * Each typed read goes through read_document and takes its entries by kind, and one unfit entry
 * makes the whole result nullopt, not a partly filled value. Each save builds a new object and
 * hands it to write_document. The folder path is the only state held, so calls affect each other
 * only through the files, and a key or type changed in a save must change in its read too.
 */
#include "utilities/ha/state/state_folder.h"

#include <utility>

#include "utilities/ha/common_utils/file_replacement.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/health/kept_files.h"

namespace utilities::ha::state {

namespace {

// Only the owner reads and writes what the monitor keeps.
constexpr unsigned STATE_FILE_MODE = 0600;

// The settings that a notification needs; none of them is a secret.
constexpr const char* DELIVERY_SETTINGS[] = {consts::CONFIGPROPS_KEY_ENABLED,
                                             consts::CONFIGPROPS_KEY_EMAIL,
                                             consts::CONFIGPROPS_KEY_SERVICE};

// The entry under `key` as a T, when `is_kind` says it holds one.
template <typename T>
std::optional<T> entry_of(const Document& doc, const char* key,
                          bool (Document::*is_kind)() const noexcept) {
  const Document value = get_lenient(doc, key);
  // The kind is tested before the conversion, so an entry of another type gives nullopt. The
  // caller must pair T with a fitting test: is_number lets a double be read from a whole number as
  // well.
  if (!(value.*is_kind)()) return std::nullopt;
  return value.get<T>();
}

}  // namespace

StateFolder::StateFolder(std::string dir) : dir_(std::move(dir)) {}

std::optional<Document> StateFolder::read_document(const std::string& file) const {
  return health::read_kept_document(dir_ + "/" + file);
}

void StateFolder::write_document(const std::string& file, const Document& doc) const {
  common_utils::replace_file_whole_if_changed(dir_ + "/" + file, dumps(doc) + "\n",
                                              STATE_FILE_MODE);
}

std::optional<NodeStateSeen> StateFolder::node_state() const {
  const std::optional<Document> doc = read_document(NODE_STATE_FILE);
  if (!doc) return std::nullopt;
  const auto node_id = entry_of<std::string>(*doc, "node_id", &Document::is_string);
  const auto role = entry_of<std::string>(*doc, "role", &Document::is_string);
  const auto passive = entry_of<bool>(*doc, "passive", &Document::is_boolean);
  const auto seen_at = entry_of<double>(*doc, "seen_at", &Document::is_number);
  // For passive this tests whether the entry was found, not its value: a stored false is kept. The
  // role is checked by its text because the next step compares only with "primary", so a role of
  // "standby" would otherwise read as a secondary.
  if (!node_id || !role || (*role != "primary" && *role != "secondary") || !passive || !seen_at)
    return std::nullopt;
  return NodeStateSeen{*node_id, *role == "primary", *passive, *seen_at};
}

void StateFolder::save_node_state(const NodeStateSeen& seen) const {
  Document doc = Document::object();
  doc["node_id"] = seen.node_id;
  doc["role"] = seen.primary ? "primary" : "secondary";
  doc["passive"] = seen.passive;
  doc["seen_at"] = seen.seen_at;
  write_document(NODE_STATE_FILE, doc);
}

std::optional<Document> StateFolder::notification_settings() const {
  const std::optional<Document> doc = read_document(NOTIFICATION_SETTINGS_FILE);
  if (!doc) return std::nullopt;
  const Document settings = get_lenient(*doc, "settings");
  if (!settings.is_object()) return std::nullopt;
  return settings;
}

void StateFolder::save_notification_settings(const Document& ha_settings) const {
  Document settings = Document::object();
  for (const char* key : DELIVERY_SETTINGS) {
    // Input that is not an object copies nothing, yet the write below still replaces the earlier
    // settings with an empty map.
    if (ha_settings.is_object() && ha_settings.contains(key)) settings[key] = ha_settings[key];
  }
  write_document(NOTIFICATION_SETTINGS_FILE, Document{{"settings", settings}});
}

std::optional<CpuSample> StateFolder::cpu_sample() const {
  const std::optional<Document> doc = read_document(CPU_SAMPLE_FILE);
  if (!doc) return std::nullopt;
  const auto boot_id = entry_of<std::string>(*doc, "boot_id", &Document::is_string);
  const auto taken_at = entry_of<double>(*doc, "taken_at", &Document::is_number);
  // The counters must be unsigned whole numbers: -5 or 12.5 drops the whole sample, while 0 is
  // accepted.
  const auto total = entry_of<std::uint64_t>(*doc, "total", &Document::is_number_unsigned);
  const auto idle = entry_of<std::uint64_t>(*doc, "idle", &Document::is_number_unsigned);
  if (!boot_id || !taken_at || !total || !idle) return std::nullopt;
  return CpuSample{*boot_id, *taken_at, *total, *idle};
}

void StateFolder::save_cpu_sample(const CpuSample& sample) const {
  Document doc = Document::object();
  doc["boot_id"] = sample.boot_id;
  doc["taken_at"] = sample.taken_at;
  doc["total"] = sample.total;
  doc["idle"] = sample.idle;
  write_document(CPU_SAMPLE_FILE, doc);
}

}  // namespace utilities::ha::state
