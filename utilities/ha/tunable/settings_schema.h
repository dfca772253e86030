// The HA settings that this program reads: one row per key with its type,
// unit, range, default and meaning. `settings set` checks a value against its
// row before it is stored, `settings list` and `config check` show every row
// with the stored value and flag a stored value that does not fit, and the
// README's list of settings follows the table.
//
// The rows describe what the readers of a setting give a meaning to; the
// readers themselves stay lenient and keep their own fallbacks and
// conversions. A check here therefore refuses only what a reader would fail
// on or what plainly breaks detection, and it uses the readers' own
// conversions (to_whole_number, util::number_value) to decide.
//
// To add a setting, add a row to the table in settings_schema.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::tunable {

// What a value must be for the setting's readers to give it a meaning.
enum class SettingType {
  // An integer, a floating number (its fraction dropped toward zero) or a
  // text holding a decimal integer: what to_whole_number converts. Null is
  // refused (the readers fail on it).
  whole_number,
  // The same, but a floating number must have no fraction (2 or 2.0, not
  // 2.5): the reader would drop it without a word, and the bound applied
  // would not be the one given. A fraction already stored is flagged, and
  // the reader goes on taking it its way.
  exact_whole_number,
  // A number or a text holding one (util::number_value), finite. Null means
  // the default.
  number,
  // true, false or null. Only false switches off; null leaves it on.
  switch_or_null,
  // true or false.
  boolean,
  // Null, a text or a list of texts, each holding one or more mailboxes as
  // mail programs write them (utilities/ha/contracts/mailboxes.h):
  // "ops@example.com", "Ops Team <ops@example.com>", "\"Ops, Team\"
  // <ops@example.com>, dev@example.com". The empty text and the empty list
  // mean "no recipient"; a text that holds no address is refused.
  recipients,
  // A non-empty text.
  text,
  // One of `choices`, in any letter case.
  choice,
};

struct SettingSpec {
  std::string key{};
  SettingType type = SettingType::text;
  // The unit of a number ("minutes", "GiB", "%"), "" when it has none.
  std::string unit{};
  // What the readers use when the key is not stored.
  Document default_value{};
  // Bounds of a number, after the readers' conversion; both included.
  std::optional<double> minimum{};
  std::optional<double> maximum{};
  // The accepted values of a choice, in lower case.
  std::vector<std::string> choices{};
  std::string meaning{};
  // For an exact_whole_number: what a refusal of a number with a fraction
  // says instead of the expected value ("" for the expected value).
  std::string fraction_refusal{};
};

// The heartbeat limit, heartbeat_interval x missed_heartbeat_count minutes,
// is at most a day, and so is each of the two: past it a node that stopped
// would not be reported as missing its heartbeat for as long as anyone
// waits. Thresholds have no such bound: a threshold past any reading (a
// percentage of 100, a load of 1000000 per CPU) is how an operator switches
// a finding off.
inline constexpr std::int64_t MAX_HEARTBEAT_LIMIT_MINUTES = std::int64_t{24} * 60;

// Every known setting, in the order `settings list` shows them.
const std::vector<SettingSpec>& settings_schema();

// The row of `key`, nullptr when the key is unknown.
const SettingSpec* find_setting(const std::string& key);

// What the row accepts, as a phrase: "a whole number of minutes, at least 1".
std::string expected_value(const SettingSpec& spec);

// Why `value` does not fit the row ("expected ...; given ..."), or nullopt
// when it fits. `stored`, the other settings as stored (a map, or null for
// none), decides the bound of a heartbeat key: the other one's stored value
// when that fits its own row, else its default, holds the heartbeat limit
// within MAX_HEARTBEAT_LIMIT_MINUTES.
std::optional<std::string> setting_problem(const SettingSpec& spec, const Document& value,
                                           const Document& stored = Document());

// A value that `settings set` refuses: an unknown key or a value that does
// not fit its row. The text names the key, what is expected and what was
// given.
class InvalidSetting : public ValueError {
 public:
  using ValueError::ValueError;
};

// Raises InvalidSetting when `value` does not fit the row of `key` (beside
// the settings `stored`, see setting_problem), or when `key` is unknown and
// not `force` (the text then suggests the nearest known key, see
// unknown_setting_text). A forced unknown key is stored unchecked: it is a
// setting of another component.
void check_setting(const std::string& key, const Document& value, bool force,
                   const Document& stored = Document());

// "unknown setting 'KEY' (did you mean 'NEAREST'?)": what a key that no row
// describes is called, with the nearest known key when there is one.
std::string unknown_setting_text(const std::string& key);

// The full view of the settings for `settings list --json` and `config
// check`: one map per known key, in table order, {"key", "known": true,
// "value" (the stored value, or null), "set" (whether it is stored),
// "default", "unit", "meaning", "problem" (why the stored value does not
// fit, beside the others stored, or null; for a fraction that the reader
// drops, also what it applies:
// "...; given 0.5, applied as 0")}, then one per stored key that no row
// describes (a setting of another component, stored with --force), with
// "known": false.
Document settings_view(const Document& stored);

}  // namespace utilities::ha::tunable
