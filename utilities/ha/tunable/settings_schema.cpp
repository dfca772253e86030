/*
 * Holds the table of the settings an operator may store, and judges, words and lists stored values
 * against it. The table is built once and shared read-only, so no call here changes any state. A
 * write goes through check_setting, which finds the key's row and throws on a refusal; a listing
 * goes through settings_view, which reports a refusal as text beside the value. Both get their
 * verdict from setting_problem: first the value against its own row, then, for the two heartbeat
 * keys, the product with the other stored value. Callers pass in the stored document, since
 * nothing here reads the store.
 */
#include "utilities/ha/tunable/settings_schema.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/mailboxes.h"
#include "utilities/ha/monitor_self_node/monitor_self_node.h"
#include "utilities/util/util.h"

namespace utilities::ha::tunable {

namespace {

namespace self = utilities::ha::monitor_self_node;

// The rows stand in the order in which settings_view lists them. Both heartbeat keys must keep a
// row here, because heartbeat_limit_problem looks up the other key's row and uses it without a
// null test.
std::vector<SettingSpec> make_schema() {
  // A row that leaves out a bound has no limit on that side. The maximum of each heartbeat row
  // only caps that value by itself; heartbeat_limit_problem bounds the product of the two. An
  // exact_whole_number row refuses 1.5, where a whole_number row takes it as 1. A fraction_refusal
  // replaces the general wording when a fraction is all that is wrong.
  return {
      {.key = consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL,
       .type = SettingType::whole_number,
       .unit = "minutes",
       .default_value = consts::DEFAULT_HEARTBEAT_INTERVAL,
       .minimum = 1,
       .maximum = MAX_HEARTBEAT_LIMIT_MINUTES,
       .meaning = "how often every node renews its stored record (the monitor job's period)"},
      {.key = consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT,
       .type = SettingType::whole_number,
       .unit = "heartbeats",
       .default_value = consts::DEFAULT_MISSED_HEARTBEAT_COUNT,
       .minimum = 1,
       .maximum = MAX_HEARTBEAT_LIMIT_MINUTES,
       .meaning = "renewals a node may miss before it is reported as missing its heartbeat"},
      {.key = consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD,
       .type = SettingType::exact_whole_number,
       .unit = "GiB",
       .default_value = consts::DEFAULT_PG_REPL_LAG_THRESHOLD,
       .minimum = 0,
       .meaning = "replication lag of a secondary above which the primary reports it",
       .fraction_refusal = fmt::format("whole GiB; for a finer bound use `{}`",
                                       consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD)},
      {.key = consts::CONFIGPROPS_KEY_PG_REPL_LAG_BYTES_THRESHOLD,
       .type = SettingType::exact_whole_number,
       .unit = "bytes",
       .default_value = nullptr,
       .minimum = 0,
       .meaning = fmt::format(
           "opt-in: replication lag of a secondary above which status, the HTTP checks and "
           "the metrics report it, instead of {}; the mails keep {}",
           consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD,
           consts::CONFIGPROPS_KEY_PG_REPL_LAG_THRESHOLD)},
      {.key = consts::CONFIGPROPS_KEY_PG_REPL_LAG_SECONDS_THRESHOLD,
       .type = SettingType::number,
       .unit = "seconds",
       .default_value = nullptr,
       .minimum = 0,
       .meaning = "opt-in: replay lag of a secondary in time above which status, the HTTP "
                  "checks, the performance data and the metrics report it; never mailed"},
      {.key = consts::CONFIGPROPS_KEY_SLOT_INACTIVE_THRESHOLD,
       .type = SettingType::exact_whole_number,
       .unit = "seconds",
       .default_value = nullptr,
       .minimum = 0,
       .meaning = "opt-in: a replication slot of the primary inactive for longer than this is "
                  "reported (timed from the first monitor cycle that saw it inactive); never "
                  "mailed"},
      {.key = consts::CONFIGPROPS_KEY_SLOT_RETENTION_THRESHOLD,
       .type = SettingType::number,
       .unit = "GiB",
       .default_value = nullptr,
       .minimum = 0,
       .meaning = "opt-in: a replication slot of the primary that retains more WAL than this "
                  "is reported; never mailed"},
      {.key = consts::CONFIGPROPS_KEY_ENABLED,
       .type = SettingType::switch_or_null,
       .default_value = false,
       .meaning = "whether failures are mailed; only false switches delivery off"},
      {.key = consts::CONFIGPROPS_KEY_EMAIL,
       .type = SettingType::recipients,
       .default_value = nullptr,
       .meaning = "the recipients of the notifications: one or more mailboxes (ops@example.com, "
                  "Ops Team <ops@example.com>) in a text or a list of texts, handed to the "
                  "mail connector as they are"},
      {.key = consts::CONFIGPROPS_KEY_SERVICE,
       .type = SettingType::text,
       .default_value = consts::DEFAULT_NOTIFICATION_SERVICE,
       .meaning = "the mail connector of the integration runtime: smtp, or exchange for an "
                  "HTML body (any letter case)"},
      {.key = consts::CONFIGPROPS_KEY_NOTIFICATION_POLICY,
       .type = SettingType::choice,
       .default_value = consts::NOTIFICATION_POLICY_EVERY_CYCLE,
       .choices = {consts::NOTIFICATION_POLICY_EVERY_CYCLE, consts::NOTIFICATION_POLICY_ON_CHANGE},
       .meaning = "every_cycle: a failure is mailed on every cycle for as long as it lasts; "
                  "on_change: when its incident opens, and again after the repeat interval"},
      {.key = consts::CONFIGPROPS_KEY_NOTIFICATION_REPEAT_INTERVAL,
       .type = SettingType::whole_number,
       .unit = "seconds",
       .default_value = 0,
       .minimum = 0,
       .meaning = "under on_change, how long after its last mail an open incident is mailed "
                  "again; 0: never"},
      {.key = consts::CONFIGPROPS_KEY_NOTIFICATION_RECOVERY,
       .type = SettingType::boolean,
       .default_value = false,
       .meaning = "whether one mail says when incidents are over"},
      {.key = consts::CONFIGPROPS_KEY_HISTORY_RETENTION_DAYS,
       .type = SettingType::exact_whole_number,
       .unit = "days",
       .default_value = consts::DEFAULT_HISTORY_RETENTION_DAYS,
       .minimum = 1,
       .maximum = 366,
       .meaning = "how many days the health history keeps; full resolution for the first "
                  "day, then one sample per node and quarter hour"},
      {.key = self::DISK_USAGE_THRESHOLD_PCT,
       .type = SettingType::number,
       .unit = "%",
       .default_value = self::DEFAULT_DISK_USAGE_THRESHOLD_PCT,
       .minimum = 0,
       .maximum = 100,
       .meaning = "usage of a file system above which this node reports it"},
      {.key = self::MEMORY_USAGE_THRESHOLD_PCT,
       .type = SettingType::number,
       .unit = "%",
       .default_value = self::DEFAULT_MEMORY_USAGE_THRESHOLD_PCT,
       .minimum = 0,
       .maximum = 100,
       .meaning = "memory usage above which this node reports it"},
      {.key = self::SWAP_USAGE_THRESHOLD_PCT,
       .type = SettingType::number,
       .unit = "%",
       .default_value = self::DEFAULT_SWAP_USAGE_THRESHOLD_PCT,
       .minimum = 0,
       .maximum = 100,
       .meaning = "swap usage above which this node reports it"},
      {.key = self::LOAD_PER_CPU_THRESHOLD,
       .type = SettingType::number,
       .default_value = self::DEFAULT_LOAD_PER_CPU_THRESHOLD,
       .minimum = 0,
       .meaning = "5-minute load average per CPU above which this node reports it"},
      {.key = self::CERTIFICATE_EXPIRING_DAYS,
       .type = SettingType::number,
       .unit = "days",
       .default_value = self::DEFAULT_CERTIFICATE_EXPIRING_DAYS,
       .minimum = 0,
       .meaning = "a certificate that expires within this many days is reported as expiring "
                  "soon"},
  };
}

// Only the given value is lowered before it is compared with a row's choices, so the choices in
// the schema must be in lower case themselves or nothing would match them.
std::string lower(std::string text) {
  // The unsigned char parameter matters: std::tolower is undefined for a negative char, which a
  // byte of a non-ASCII text can be.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The g format drops trailing zeros, so 100.0 reads "100" and 0.5 stays "0.5". It keeps six
// significant digits: a bound of 1000000 would read "1e+06".
std::string number_text(double value) { return fmt::format("{:g}", value); }

// Tests whether a bound is present, not its value, so a minimum of 0 still gives "at least 0".
// Without bounds the text is empty, and expected_value then leaves out the comma too.
std::string range_text(const SettingSpec& spec) {
  if (spec.minimum && spec.maximum)
    return fmt::format("from {} to {}", number_text(*spec.minimum), number_text(*spec.maximum));
  if (spec.minimum) return fmt::format("at least {}", number_text(*spec.minimum));
  if (spec.maximum) return fmt::format("at most {}", number_text(*spec.maximum));
  return {};
}

// A recipients text that names at least one mailbox.
bool holds_an_address(const std::string& text) {
  // No result and an empty list of addresses are both taken as naming no mailbox.
  const auto addresses = mailbox_addresses(text);
  return addresses && !addresses->empty();
}

// Both bounds are inclusive: 366 days passes a maximum of 366. A row without bounds would let NaN
// through, which is why fits tests for a finite number itself.
bool in_range(const SettingSpec& spec, double value) {
  return (!spec.minimum || value >= *spec.minimum) && (!spec.maximum || value <= *spec.maximum);
}

// A floating number with a fraction, which the whole-number conversion drops.
bool has_fraction(const Document& value) {
  // Looks at the stored type only: an integer or a text such as "1.5" has no fraction here.
  if (!value.is_number_float()) return false;
  const double number = value.get<double>();
  // NaN differs from itself and would count as a fraction without the finite test. 2.0 equals its
  // truncation and has none.
  return std::isfinite(number) && std::trunc(number) != number;
}

// A number that the whole-number conversion accepts and that is in the row's
// range, but has a fraction to drop: all that is wrong with 0.5 or 1.5 GiB.
bool only_a_fraction_to_drop(const SettingSpec& spec, const Document& value) {
  // The range is tested on the value as given, before the fraction goes. With a minimum of 0, 0.5
  // qualifies; -0.5 does not, although it would truncate to 0, and gets the general refusal that
  // names the range.
  if (!has_fraction(value) || !in_range(spec, value.get<double>())) return false;
  try {
    // Called only to see whether it throws; the number itself is not needed.
    to_whole_number(value);
    return true;
  } catch (const HaError&) {
    return false;
  }
}

// Whether the value fits; the caller words the refusal.
bool fits(const SettingSpec& spec, const Document& value) {
  switch (spec.type) {
    case SettingType::whole_number:
    case SettingType::exact_whole_number:
      try {
        const std::int64_t whole = to_whole_number(value);
        // The conversion alone would accept 1.5 as 1, so the exact type has to look at the
        // original value again.
        if (spec.type == SettingType::exact_whole_number && has_fraction(value)) return false;
        // The whole number is what gets compared with the range: 366.5 in a plain whole_number row
        // with a maximum of 366 would pass as 366, and 0.5 with a minimum of 1 fails as 0.
        return in_range(spec, static_cast<double>(whole));
      } catch (const HaError&) {
        // A value that cannot be converted is a refusal like any other; other exceptions pass on
        // to the caller.
        return false;
      }
    case SettingType::number: {
      // Null fits whatever the range, also in a row whose default is a number.
      if (value.is_null()) return true;
      const std::optional<double> number = util::number_value(value);
      return number && std::isfinite(*number) && in_range(spec, *number);
    }
    case SettingType::switch_or_null:
      return value.is_boolean() || value.is_null();
    case SettingType::boolean:
      return value.is_boolean();
    case SettingType::recipients:
      if (value.is_null()) return true;
      if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        // An empty text means no recipients and fits; any other text, blanks included, must name a
        // mailbox.
        return text.empty() || holds_an_address(text);
      }
      // An empty list fits as well, since all_of holds for no items. Inside a list the exception
      // for an empty text does not apply: each item must name a mailbox.
      return value.is_array() && std::all_of(value.begin(), value.end(), [](const Document& item) {
               return item.is_string() && holds_an_address(item.get<std::string>());
             });
    case SettingType::text:
      return value.is_string() && !value.get<std::string>().empty();
    case SettingType::choice:
      // Letter case is ignored for the comparison only; the value itself is left as given.
      return value.is_string() && std::find(spec.choices.begin(), spec.choices.end(),
                                            lower(value.get<std::string>())) != spec.choices.end();
  }
  // Reached only by a type without a case above. A type added to the enum needs a case here and in
  // expected_value, or its values are all refused with the words "a value".
  return false;
}

// The other key of the heartbeat limit, or nullptr for any other key.
const char* other_heartbeat_key(const std::string& key) {
  if (key == consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL)
    return consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT;
  if (key == consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT)
    return consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL;
  return nullptr;
}

// For a heartbeat key whose `value` fits its row: why the heartbeat limit
// that it makes with the other key is over a day, or nullopt.
std::optional<std::string> heartbeat_limit_problem(const SettingSpec& spec, const Document& value,
                                                   const Document& stored) {
  // Relies on the caller having run fits on the value, so that the conversions below do not throw
  // on it and the minimum of its row holds.
  const char* other_key = other_heartbeat_key(spec.key);
  if (other_key == nullptr) return std::nullopt;
  const SettingSpec& other_spec = *find_setting(other_key);
  // A stored value that does not fit its own row is passed over for the default, so that one bad
  // entry does not make the other key impossible to judge.
  const bool other_stored = has_key(stored, other_key) && fits(other_spec, stored.at(other_key));
  const std::int64_t other =
      to_whole_number(other_stored ? stored.at(other_key) : other_spec.default_value);
  // Fractions are dropped before multiplying, so 200.5 counts as 200. With 1440 minutes in a day
  // and a count of 7, an interval of 205 gives 1435 and passes; 206 gives 1442 and is refused.
  if (to_whole_number(value) * other <= MAX_HEARTBEAT_LIMIT_MINUTES) return std::nullopt;
  // The upper end named is the largest value that goes with the other one, rounded down: 1440 / 7
  // gives 205. The division cannot meet a zero, as a product of 0 has returned above.
  return fmt::format(
      "expected a whole number ({}), from {} to {} while {} is {}: the heartbeat limit, {} x {}, "
      "is at most {} minutes (a day); given {}",
      spec.unit, number_text(*spec.minimum), MAX_HEARTBEAT_LIMIT_MINUTES / other, other_key, other,
      consts::CONFIGPROPS_KEY_HEARTBEAT_INTERVAL, consts::CONFIGPROPS_KEY_MISSED_HEARTBEAT_COUNT,
      MAX_HEARTBEAT_LIMIT_MINUTES, dumps(value));
}

std::vector<std::string> known_keys() {
  std::vector<std::string> keys;
  for (const SettingSpec& spec : settings_schema()) keys.push_back(spec.key);
  return keys;
}

}  // namespace

// Built on the first call, which C++ makes safe between threads, and kept until the process ends.
// The pointers that find_setting hands out stay valid for that reason, as long as nobody changes
// the vector.
const std::vector<SettingSpec>& settings_schema() {
  static const std::vector<SettingSpec> schema = make_schema();
  return schema;
}

// The match is exact, letter case included. The result points into the shared table, so the caller
// must not free it; null means that the key has no row.
const SettingSpec* find_setting(const std::string& key) {
  for (const SettingSpec& spec : settings_schema()) {
    if (spec.key == key) return &spec;
  }
  return nullptr;
}

// Puts the row's type, unit and range into one phrase, such as "a whole number (days), from 1 to
// 366". A row without a unit gives "a number, at least 0".
std::string expected_value(const SettingSpec& spec) {
  const std::string range = range_text(spec);
  const std::string unit = spec.unit.empty() ? std::string() : " (" + spec.unit + ")";
  switch (spec.type) {
    case SettingType::whole_number:
    case SettingType::exact_whole_number:
      return "a whole number" + unit + (range.empty() ? "" : ", " + range);
    case SettingType::number:
      return "a number" + unit + (range.empty() ? "" : ", " + range);
    case SettingType::switch_or_null:
      return "true, false or null";
    case SettingType::boolean:
      return "true or false";
    case SettingType::recipients:
      return "one or more mailboxes (ops@example.com, Ops Team <ops@example.com>) in a text or "
             "a list of texts, or \"\" or [] for none";
    case SettingType::text:
      return "a non-empty text";
    case SettingType::choice: {
      std::string names;
      for (const std::string& choice : spec.choices) names += (names.empty() ? "" : ", ") + choice;
      return "one of " + names;
    }
  }
  return "a value";
}

// Returns nullopt for a value that may be stored, else the reason without the setting's name,
// which check_setting puts in front. The stored document matters only for the heartbeat keys.
std::optional<std::string> setting_problem(const SettingSpec& spec, const Document& value,
                                           const Document& stored) {
  if (fits(spec, value)) return heartbeat_limit_problem(spec, value, stored);
  // For 1.5, the GiB lag row answers with its own hint at the finer setting. The history row has
  // no such text and falls through to "expected a whole number (days), from 1 to 366; given 1.5".
  if (!spec.fraction_refusal.empty() && only_a_fraction_to_drop(spec, value))
    return fmt::format("{}; given {}", spec.fraction_refusal, dumps(value));
  return fmt::format("expected {}; given {}", expected_value(spec), dumps(value));
}

std::string unknown_setting_text(const std::string& key) {
  // An empty name means that no known key is near enough, and the question is then left out.
  const std::string nearest = util::nearest_name(key, known_keys());
  return fmt::format(
      "unknown setting '{}'{}", key,
      nearest.empty() ? std::string() : fmt::format(" (did you mean '{}'?)", nearest));
}

void check_setting(const std::string& key, const Document& value, bool force,
                   const Document& stored) {
  // Comes before the force test, so an empty key is refused even with force.
  if (key.empty()) throw InvalidSetting("an HA setting needs a non-empty key");
  const SettingSpec* spec = find_setting(key);
  if (spec == nullptr) {
    // Force only excuses a key without a row. A bad value for a known key is refused below with or
    // without it.
    if (force) return;
    throw InvalidSetting(unknown_setting_text(key) +
                         "; --force stores it anyway (for a setting of another component)");
  }
  // One key is judged at a time against what is stored, so the order of two changes can matter.
  // From interval 100 and count 10 to interval 10 and count 100, the count first would make 100 x
  // 100 and be refused; the interval first makes 10 x 10, and then 10 x 100 fits.
  if (const auto problem = setting_problem(*spec, value, stored))
    throw InvalidSetting(fmt::format("setting '{}': {}", key, *problem));
}

// Never throws for a value that merely fails its row: the refusal goes into the entry's "problem",
// so one bad value does not hide the rest. Known settings come first, stored or not, then the
// stored keys without a row.
Document settings_view(const Document& stored) {
  Document view = Document::array();
  for (const SettingSpec& spec : settings_schema()) {
    const bool set = has_key(stored, spec.key);
    // A setting that is not stored shows null here, as a stored null does; "set" tells the two
    // apart.
    const Document value = set ? stored.at(spec.key) : Document();
    std::optional<std::string> problem;
    // Only a stored value is judged. A row's default is listed as it is, without a check.
    if (set) problem = setting_problem(spec, value, stored);
    // What the reader makes of a fraction it drops.
    if (problem && only_a_fraction_to_drop(spec, value))
      *problem += fmt::format(", applied as {}", to_whole_number(value));
    view.push_back({{"key", spec.key},
                    {"known", true},
                    {"value", value},
                    {"set", set},
                    {"default", spec.default_value},
                    {"unit", spec.unit},
                    {"meaning", spec.meaning},
                    {"problem", problem ? Document(*problem) : Document()}});
  }
  // Iterating over anything but an object would yield made-up keys, such as the positions of an
  // array.
  if (stored.is_object()) {
    for (const auto& [key, value] : stored.items()) {
      // Already listed by the loop above; without this it would appear twice.
      if (find_setting(key) != nullptr) continue;
      // The null "problem" of such an entry means that there is no row to judge it by, not that
      // the value was checked.
      view.push_back({{"key", key},
                      {"known", false},
                      {"value", value},
                      {"set", true},
                      {"default", nullptr},
                      {"unit", ""},
                      {"meaning", ""},
                      {"problem", nullptr}});
    }
  }
  return view;
}

}  // namespace utilities::ha::tunable
