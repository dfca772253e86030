/*
 * Turns the node's TOML file into an immutable NodeConfig and answers questions about it.
 * NodeConfig::load and parse hand the text to a Loader, which parses it, checks it against the
 * schema tables, converts it to a Document and reads password files into it; the first fault ends
 * the load with an exception. The sections must be stored before resolve_identity runs, because
 * the node's id and name are looked up in them. The accessors then read single entries from the
 * stored sections and put in a default where an entry is absent, and Config offers the same
 * snapshot section by section.
 */
#include "utilities/config/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "utilities/config/config_schema.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/util/util.h"

namespace utilities::config {

namespace {

constexpr const char* DEFAULT_CONFIG_PATH = "/etc/ha-health/node.toml";
constexpr const char* DEFAULT_MACHINE_ID_FILE = "/etc/machine-id";

// An unset variable and one set to nothing both give "", so callers need a single empty() test to
// fall back on their default.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Text of blanks only gives "". The early return is needed because first would otherwise be npos
// and substr would throw. For " ab\n", first is 1 and last is 2, so two characters are kept.
std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// The line's text as it stands in the source, for the error texts.
std::string source_line(const std::string& text, std::size_t line) {
  std::istringstream in(text);
  std::string current;
  // Lines count from 1, as toml++ counts them in its source positions. A number past the end of
  // the text falls through to the empty result.
  for (std::size_t n = 1; std::getline(in, current); ++n) {
    if (n == line) return trim(current);
  }
  return {};
}

// The key that a line sets, when it has the form `key = ...`.
std::string key_of_line(const std::string& line) {
  const auto eq = line.find('=');
  // A table header or a comment may hold an equals sign too, but it sets no key. The caller passes
  // a trimmed line, so the first character decides.
  if (eq == std::string::npos || line.starts_with('[') || line.starts_with('#')) return {};
  std::string key = trim(std::string_view(line).substr(0, eq));
  // A quoted key is reported without its quotes, so `"port" = 1` gives port just as the bare form
  // does.
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\''))
    key = key.substr(1, key.size() - 2);
  return key;
}

// The names carry their article because check_value and check put them straight into a sentence,
// beside those of kind_name: "must be an integer, not a string".
const char* node_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a float";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    default:
      return "nothing";
  }
}

// Strict except in one place: a number also accepts an integer, so `timeout = 5` passes, while an
// integer key refuses 5.0. An empty array fits text_list, since all_of holds for no items; one
// item that is not a string makes the whole list unfit.
bool fits(const toml::node& node, ValueKind kind) {
  switch (kind) {
    case ValueKind::text:
      return node.is_string();
    case ValueKind::integer:
      return node.is_integer();
    case ValueKind::number:
      return node.is_integer() || node.is_floating_point();
    case ValueKind::boolean:
      return node.is_boolean();
    case ValueKind::text_list: {
      const auto* array = node.as_array();
      return array != nullptr &&
             std::all_of(array->begin(), array->end(),
                         [](const toml::node& item) { return item.is_string(); });
    }
  }
  return false;
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// The result starts with a space, or is empty when no name is near enough, so callers can append
// it without a test of their own.
std::string suggestion(const std::string& word, const std::vector<std::string>& names) {
  const std::string nearest = utilities::util::nearest_name(word, names);
  return nearest.empty() ? std::string() : fmt::format(" (did you mean '{}'?)", nearest);
}

// Serves one load: construct it, call run() once, then fetch warnings(), which run() fills. It
// keeps its own copy of the text because a syntax error needs the offending line again after the
// parser has given up.
class Loader {
 public:
  Loader(std::string text, std::string origin, std::string base_dir)
      : text_(std::move(text)), origin_(std::move(origin)), base_dir_(std::move(base_dir)) {}

  // The steps depend on their order. check() works on the toml++ tree, whose nodes know their
  // line, while the converted Document no longer does. The conversion and resolve_password then
  // rely on the types that check() has established. Sections that are absent are simply skipped.
  Document run() {
    toml::table root;
    try {
      root = toml::parse(text_, origin_);
    } catch (const toml::parse_error& error) {
      const auto line = static_cast<std::size_t>(error.source().begin.line);
      const std::string line_text = source_line(text_, line);
      // The test finds the word anywhere in the key, so password_file loses its parser description
      // as well. The file, line, column and key are still named, which is enough to find the
      // fault.
      const std::string key = key_of_line(line_text);
      // The parser may quote a piece of the value; of a secret, nothing is shown.
      const std::string description = key.find("password") != std::string::npos
                                          ? std::string("the value is not valid (not shown)")
                                          : std::string(error.description());
      throw InvalidConfiguration(
          fmt::format("{}: invalid TOML at line {}, column {}{}: {}", origin_, line,
                      error.source().begin.column,
                      key.empty() ? std::string() : fmt::format(" (key '{}')", key), description));
    }
    check(root);
    Document sections = convert_table(root);
    resolve_password(sections, utilities::ha::consts::POSTGRES_SECTION);
    resolve_password(sections, utilities::ha::consts::MQ_SECTION);
    return sections;
  }

 private:
  [[noreturn]] void fail_at(const toml::source_region& where, const std::string& what) const {
    throw InvalidConfiguration(fmt::format("{}, line {}: {}", origin_, where.begin.line, what));
  }

  // Must not return: callers dereference a pointer directly after the null test that leads here.
  // The line reported is that of the node passed in, so pass the value at fault, not its table.
  [[noreturn]] void fail(const std::string& where, const toml::node& node,
                         const std::string& what) const {
    fail_at(node.source(), fmt::format("{} {}", where, what));
  }

  // Checks one value in three steps: kind first, then bounds, then choices. The later steps only
  // concern values that already have the right kind, so each message names the first thing that is
  // wrong.
  void check_value(const std::string& where, const KeyRule& rule, const toml::node& node) const {
    if (!fits(node, rule.kind)) {
      fail(where, node,
           fmt::format("must be {}, not {}", kind_name(rule.kind), node_type_name(node)));
    }
    if (const auto* number = node.as_integer()) {
      const std::int64_t value = number->get();
      // Both bounds are inclusive and each may be missing. A port of 0 gives "must be from 1 to
      // 65535, not 0"; for a rule with a minimum of 0 and no maximum, -1 gives "must be from 0 to
      // -, not -1". The bounds are compared for integer values only.
      if ((rule.minimum && value < *rule.minimum) || (rule.maximum && value > *rule.maximum)) {
        fail(where, node,
             fmt::format("must be from {} to {}, not {}",
                         rule.minimum ? std::to_string(*rule.minimum) : std::string("-"),
                         rule.maximum ? std::to_string(*rule.maximum) : std::string("-"), value));
      }
    }
    // A rule without choices accepts any string. The comparison is exact, so a logging level of
    // "Info" is refused although "info" is listed.
    if (const auto* text = node.as_string(); text != nullptr && !rule.choices.empty()) {
      if (std::find(rule.choices.begin(), rule.choices.end(), text->get()) == rule.choices.end()) {
        fail(where, node,
             fmt::format("must be one of {}, not '{}'", joined(rule.choices), text->get()));
      }
    }
  }

  // Every key of the table must be in the section's row.
  void check_table(const std::string& where, const SectionRule& section,
                   const toml::table& table) const {
    std::vector<std::string> known;
    for (const KeyRule& rule : section.keys) known.push_back(rule.key);
    for (const auto& [key, node] : table) {
      const std::string name(key.str());
      const KeyRule* rule = find_key(section, name);
      if (rule == nullptr) {
        // Reported at the key's own position, since the key is the mistake here; for a wrong
        // value, check_value reports the value's position instead.
        fail_at(key.source(), fmt::format("unknown key '{}' in [{}]{}; known keys: {}", name, where,
                                          suggestion(name, known), joined(known)));
      }
      check_value(fmt::format("{}.{}", where, name), *rule, node);
    }
  }

  // Works in two passes. The first holds every section, table and key against the schema; the
  // second applies the rules that tie several keys together, which a row of the schema cannot
  // express. The second pass counts on the first for the shape of what it reads.
  void check(const toml::table& root) const {
    std::vector<std::string> known;
    for (const SectionRule& rule : config_schema()) known.push_back(rule.section);
    for (const auto& [key, node] : root) {
      const std::string name(key.str());
      const SectionRule* rule = find_section(name);
      if (rule == nullptr) {
        fail_at(key.source(), fmt::format("unknown section '{}'{}; known sections: {}", name,
                                          suggestion(name, known), joined(known)));
      }
      // A section is either one table, written [name], or a repeated one, written [[name]]. Using
      // the wrong form is refused here, before any key is looked at.
      if (!rule->repeated) {
        const auto* table = node.as_table();
        if (table == nullptr)
          fail(name, node, fmt::format("must be a table, not {}", node_type_name(node)));
        check_table(name, *rule, *table);
        continue;
      }
      const auto* array = node.as_array();
      if (array == nullptr) {
        fail(
            name, node,
            fmt::format("must be an array of tables ([[{}]]), not {}", name, node_type_name(node)));
      }
      std::size_t index = 0;
      for (const auto& item : *array) {
        // Entries are counted from 0 in the messages, so the first one is services[0]; the line
        // number in the same message settles which one is meant.
        const std::string where = fmt::format("{}[{}]", name, index++);
        const auto* table = item.as_table();
        if (table == nullptr)
          fail(where, item, fmt::format("must be a table, not {}", node_type_name(item)));
        check_table(where, *rule, *table);
      }
    }
    if (const auto* pg = root["postgres"].as_table()) check_one_password(*pg, "postgres");
    if (const auto* mq = root["rabbitmq"].as_table()) check_one_password(*mq, "rabbitmq");
    if (const auto* services = root["services"].as_array()) {
      std::size_t index = 0;
      for (const auto& item : *services) {
        const std::string where = fmt::format("services[{}]", index++);
        // The dereference holds because the first pass has refused every item of services that is
        // not a table. If services stopped being a repeated section in the schema, this would have
        // to change too.
        const auto& service = *item.as_table();
        if (service.get("name") == nullptr) fail(where, item, "has no name");
        // Counts the keys that say how the service is watched. An entry with unit and tcp gives 2
        // and one with none of them gives 0; both are refused, so a consumer finds one kind per
        // entry.
        const int kinds = (service.get("unit") != nullptr) + (service.get("process") != nullptr) +
                          (service.get("tcp") != nullptr);
        if (kinds != 1) fail(where, item, "must have exactly one of unit, process, tcp");
      }
    }
    if (const auto* logging = root["logging"].as_table()) check_log_file(*logging);
  }

  // Runs before resolve_password, which writes the file's content to `password` and would silently
  // replace a value given there.
  void check_one_password(const toml::table& table, const char* section) const {
    const toml::node* password = table.get("password");
    if (password != nullptr && table.get("password_file") != nullptr) {
      fail(section, *password, "gives both password and password_file; keep one");
    }
  }

  // The log file is created when missing, its folder never: a folder that is
  // not there is a typing error in the path.
  void check_log_file(const toml::table& logging) const {
    const auto* file = logging.get_as<std::string>("file");
    // An absent or empty name asks for no log file, so there is no folder to look for.
    if (file == nullptr || file->get().empty()) return;
    const std::filesystem::path path(file->get());
    // A bare name such as "ha.log" has no parent and is looked up in the working directory;
    // "/var/log/ha.log" gives "/var/log".
    const std::filesystem::path folder =
        path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    // A folder that this user may not look into may well be there: opening
    // the file then tells (a command that only reads goes on without it).
    struct stat info {};
    // When stat fails, only ENOENT and ENOTDIR prove that the folder is missing; another error,
    // such as EACCES, lets the path through. When stat succeeds, the path must lead to a folder.
    // stat follows symbolic links, so a link to a folder passes.
    if (::stat(folder.c_str(), &info) != 0 ? errno == ENOENT || errno == ENOTDIR
                                           : !S_ISDIR(info.st_mode)) {
      fail("logging.file", *file,
           fmt::format("'{}': the folder {} does not exist", file->get(), folder.string()));
    }
  }

  // Table members in the order they stand in the file.
  static std::vector<std::pair<std::string, const toml::node*>> in_file_order(
      const toml::table& table) {
    std::vector<std::pair<std::string, const toml::node*>> members;
    // toml++ iterates a table by sorted key, so the written order has to be recovered from the
    // source positions. The pointers refer to nodes of the given table, which must outlive the
    // result.
    for (const auto& [key, node] : table) members.emplace_back(std::string(key.str()), &node);
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
      const auto& pa = a.second->source().begin;
      const auto& pb = b.second->source().begin;
      // The column decides between members on one line, as in the inline table { b = 1, a = 2 },
      // where b must stay first.
      return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
    });
    return members;
  }

  // Calls convert() for each member, which comes back here for nested tables, so the file's order
  // is kept at every depth. It relies on Document keeping the order of insertion.
  Document convert_table(const toml::table& table) const {
    Document out = Document::object();
    for (const auto& [key, node] : in_file_order(table)) out[key] = convert(*node);
    return out;
  }

  // Containers are converted recursively and each scalar keeps its own type: an integer stays an
  // integer, which matters to accessors such as cycle_timeout() that test for one.
  Document convert(const toml::node& node) const {
    if (const auto* table = node.as_table()) return convert_table(*table);
    if (const auto* array = node.as_array()) {
      Document out = Document::array();
      for (const auto& item : *array) out.push_back(convert(item));
      return out;
    }
    if (const auto* value = node.as_string()) return value->get();
    if (const auto* value = node.as_integer()) return value->get();
    if (const auto* value = node.as_floating_point()) return value->get();
    if (const auto* value = node.as_boolean()) return value->get();
    // Dates and times pass on as their TOML text.
    std::ostringstream text;
    node.visit([&text](const auto& leaf) { text << leaf; });
    return text.str();
  }

  // A password_file entry is read here, once, so that every consumer finds
  // the secret under `password`. It must be a regular file that holds a
  // password; one that others may read is loaded with a warning.
  void resolve_password(Document& sections, const char* section) {
    if (!sections.contains(section)) return;
    Document& table = sections[section];
    if (!table.contains("password_file")) return;
    std::string file = table["password_file"].get<std::string>();
    // A relative name is taken from the configuration file's folder.
    if (!file.empty() && file.front() != '/' && !base_dir_.empty()) file = base_dir_ + "/" + file;
    const std::string where = fmt::format("{}: {}.password_file '{}'", origin_, section, file);
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0)
      throw InvalidConfiguration(fmt::format("{} cannot be read: {}", where, std::strerror(errno)));
    // Also keeps out named pipes, where opening for reading could block the load until a writer
    // appears.
    if (!S_ISREG(info.st_mode)) throw InvalidConfiguration(where + " is not a regular file");
    std::ifstream in(file);
    if (!in)
      throw InvalidConfiguration(fmt::format("{} cannot be read: {}", where, std::strerror(errno)));
    std::string first;
    std::getline(in, first);
    // A file saved with Windows line ends would otherwise leave a carriage return in the password.
    // Nothing else is trimmed: blanks at either end belong to the password, and lines after the
    // first are ignored.
    if (!first.empty() && first.back() == '\r') first.pop_back();
    if (first.empty())
      throw InvalidConfiguration(where + " is empty: its first line must hold the password");
    // Looks at the read bit for others only: mode 0644 gives the warning, 0640 does not.
    if ((info.st_mode & S_IROTH) != 0) {
      warnings_.push_back(where + " is readable by every user of the host; chmod o-r it");
    }
    // `password_file` stays in the table beside the new entry, so the path can still be shown
    // while masked_sections() hides the secret.
    table["password"] = first;
  }

 public:
  const std::vector<std::string>& warnings() const { return warnings_; }

 private:
  std::string text_;
  std::string origin_;
  std::string base_dir_;
  std::vector<std::string> warnings_;
};

std::string host_name() {
  char buffer[256] = {};
  // The buffer starts as zeros and its last byte is not offered to gethostname, so the text is
  // terminated even when a long name is cut without a terminator.
  if (gethostname(buffer, sizeof buffer - 1) != 0) {
    throw utilities::ha::HaError(
        fmt::format("cannot read the host name: {}", std::strerror(errno)));
  }
  return buffer;
}

// Only a string counts. Anything else gives "", which resolve_identity() and state_dir() take as
// not set, so `id = ""` in the file acts like a missing id.
std::string node_entry(const Document& sections, const char* key) {
  const Document node = utilities::ha::get_lenient(sections, "node");
  const Document value = utilities::ha::get_lenient(node, key);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace

std::string default_config_path() {
  const std::string from_env = env_or_empty("HA_HEALTH_CONFIG");
  return from_env.empty() ? DEFAULT_CONFIG_PATH : from_env;
}

std::shared_ptr<const NodeConfig> NodeConfig::load(const std::string& path, bool must_exist) {
  // A folder opens as a stream that holds nothing: it would pass for a file
  // without a key, and the run would go on with every default.
  struct stat info {};
  // A failing stat is not an error here; opening the file below reports the reason.
  if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    throw InvalidConfiguration(
        fmt::format("{}: the node configuration is a folder, not a file", path));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, because later library calls may change errno before the message is built.
    const int error = errno;
    if (error == ENOENT && !must_exist) {
      // Only a file that does not exist leads to the defaults. One that exists but may not be read
      // is an error even without must_exist, so a wrong permission cannot pass for an unconfigured
      // node. The sections stay empty, yet the identity is still resolved.
      auto config = std::shared_ptr<NodeConfig>(new NodeConfig());
      config->path_ = path;
      config->resolve_identity();
      return config;
    }
    throw InvalidConfiguration(
        fmt::format("{}: cannot read the node configuration: {}", path, std::strerror(error)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    throw InvalidConfiguration(
        fmt::format("{}: cannot read the node configuration: {}", path, std::strerror(errno)));
  }
  // An empty file is a configuration that was never written (or was cut
  // short); the built-in defaults come from a file that is absent.
  if (text.str().find_first_not_of(" \t\r\n") == std::string::npos) {
    throw InvalidConfiguration(fmt::format(
        "{}: the node configuration is empty (without the file every value takes its default)",
        path));
  }
  auto config = std::shared_ptr<NodeConfig>(new NodeConfig());
  const auto slash = path.find_last_of('/');
  // "/etc/ha-health/node.toml" gives "/etc/ha-health" and "/node.toml" gives "/", where cutting at
  // the slash would leave nothing. A bare "node.toml" gives "", and a relative password file is
  // then looked up in the working directory.
  const std::string base_dir =
      slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
  Loader loader(text.str(), path, base_dir);
  config->sections_ = loader.run();
  config->warnings_ = loader.warnings();
  config->path_ = path;
  config->resolve_identity();
  return config;
}

std::shared_ptr<const NodeConfig> NodeConfig::parse(const std::string& toml_text,
                                                    const std::string& origin) {
  auto config = std::shared_ptr<NodeConfig>(new NodeConfig());
  // Without a base folder, a relative password_file is taken from the working directory. `origin`
  // only appears in messages; path() stays empty.
  Loader loader(toml_text, origin, "");
  config->sections_ = loader.run();
  config->warnings_ = loader.warnings();
  config->resolve_identity();
  return config;
}

Document NodeConfig::masked_sections() const {
  // Masks a copy, so the components that connect still read the real values from sections(). A
  // password that came from a password_file is covered too, since it stands under the same secret
  // key.
  Document shown = sections_;
  const auto mask = [](const SectionRule& rule, Document& table) {
    if (!table.is_object()) return;
    for (auto& [key, value] : table.items()) {
      const KeyRule* key_rule = find_key(rule, key);
      if (key_rule != nullptr && key_rule->secret) value = "********";
    }
  };
  for (auto& [name, section] : shown.items()) {
    const SectionRule* rule = find_section(name);
    if (rule == nullptr) continue;
    // A repeated section is an array of tables, and the rule applies to each of them.
    if (section.is_array()) {
      for (Document& table : section) mask(*rule, table);
    } else {
      mask(*rule, section);
    }
  }
  return shown;
}

std::string NodeConfig::node_id() const { return node_id_; }

std::string NodeConfig::node_name() const { return node_name_; }

// Id and name fall back separately: a configured name stays even when the id comes from the
// machine-id file. A file that cannot be opened, or holds only blanks, leaves the id empty and the
// host name takes its place.
void NodeConfig::resolve_identity() {
  node_id_ = node_entry(sections_, "id");
  if (node_id_.empty()) {
    std::string file = env_or_empty("HA_HEALTH_MACHINE_ID_FILE");
    if (file.empty()) file = DEFAULT_MACHINE_ID_FILE;
    std::ifstream in(file);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      node_id_ = trim(text.str());
    }
  }
  node_name_ = node_entry(sections_, "name");
  // The host name is asked for only when needed, so a failure in host_name() cannot stop a node
  // that has both an id and a name.
  if (node_id_.empty() || node_name_.empty()) {
    const std::string host = host_name();
    if (node_id_.empty()) node_id_ = host;
    if (node_name_.empty()) node_name_ = host;
  }
}

std::string NodeConfig::state_dir() const {
  std::string from_env = env_or_empty("HA_HEALTH_STATE_DIR");
  if (!from_env.empty()) return from_env;
  const std::string from_file = node_entry(sections_, "state_dir");
  return from_file.empty() ? utilities::ha::consts::DEFAULT_STATE_DIR : from_file;
}

std::int64_t NodeConfig::failure_alert_cycles() const {
  const Document monitor = utilities::ha::get_lenient(sections_, MONITOR_SECTION);
  const Document cycles = utilities::ha::get_lenient(monitor, FAILURE_ALERT_CYCLES);
  return cycles.is_number_integer() ? cycles.get<std::int64_t>() : DEFAULT_FAILURE_ALERT_CYCLES;
}

std::string NodeConfig::cluster_name() const {
  const Document monitor = utilities::ha::get_lenient(sections_, MONITOR_SECTION);
  const Document name = utilities::ha::get_lenient(monitor, CLUSTER_NAME);
  return name.is_string() && !name.get<std::string>().empty() ? name.get<std::string>()
                                                              : DEFAULT_CLUSTER_NAME;
}

std::chrono::seconds NodeConfig::cycle_timeout(std::chrono::seconds interval) const {
  const Document monitor = utilities::ha::get_lenient(sections_, MONITOR_SECTION);
  const Document seconds = utilities::ha::get_lenient(monitor, CYCLE_TIMEOUT);
  if (seconds.is_number_integer()) return std::chrono::seconds(seconds.get<std::int64_t>());
  // The floor applies to the fallback only. Intervals of 0 and 10 s both give 30 s, and 120 s
  // gives 120 s, but a cycle_timeout of 5 in the file is used as it stands.
  return std::max(interval, MIN_DEFAULT_CYCLE_TIMEOUT);
}

std::chrono::seconds NodeConfig::mail_timeout() const {
  const Document integrations =
      utilities::ha::get_lenient(sections_, utilities::ha::consts::INTEGRATIONS_SECTION);
  const Document seconds = utilities::ha::get_lenient(integrations, MAIL_TIMEOUT);
  return seconds.is_number_integer() ? std::chrono::seconds(seconds.get<std::int64_t>())
                                     : DEFAULT_MAIL_TIMEOUT;
}

bool NodeConfig::uses_postgres() const {
  const Document pg =
      utilities::ha::get_lenient(sections_, utilities::ha::consts::POSTGRES_SECTION);
  const Document host = utilities::ha::get_lenient(pg, "host");
  // A [postgres] section alone is not enough: without a host, or with an empty one, its other keys
  // do not select the shared store.
  return host.is_string() && !host.get<std::string>().empty();
}

Config::Config(std::shared_ptr<const NodeConfig> config) : config_(std::move(config)) {
  // Tests the member, since the parameter has been moved from. The other methods dereference it
  // without a test and rely on this refusal.
  if (!config_) throw utilities::ha::ValueError("Config needs a node configuration");
}

Document Config::get(const std::string& section) {
  return utilities::ha::get_lenient(config_->sections(), section);
}

std::string Config::state_dir() { return config_->state_dir(); }

}  // namespace utilities::config
