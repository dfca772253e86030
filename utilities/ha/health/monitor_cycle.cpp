// The monitor cycle that the periodic monitor job runs on every node, and the
// two small steps only it uses: the node list backup and the self-node
// monitoring notification.
#include "utilities/ha/health/monitor_cycle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>  // rename
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/cluster_health_query.h"
#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/cycle_deliveries.h"
#include "utilities/ha/health/detection.h"
#include "utilities/ha/health/ha_logger.h"
#include "utilities/ha/health/incidents.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/health/notification.h"

namespace utilities::ha::health {

FileWriteError::FileWriteError(const std::string& message, int error_number)
    : HaError(message), error_number_(error_number) {}

namespace {

constexpr mode_t kListNodesFileMode = 0744;

[[noreturn]] void throw_file_error(const std::string& what, const std::string& path,
                                   int error_number) {
  throw FileWriteError("cannot " + what + " " + path + ": " + std::strerror(error_number),
                       error_number);
}

// Replaces the file at `path` whole with `content` and gives it `mode`.
//
// Readers of the backup (operators, recovery scripts) must never find it half
// written, and a cycle that fails must leave the previous backup as it was.
// So the content goes to a temporary file in the same folder (a rename is
// atomic only within one file system), is synced, gets its bits, and only
// then is renamed over the old file. On any failure the temporary file is
// removed. The folder is not created: a missing folder means the node's state
// folder is not set up, which the cycle reports as an error.
//
// A writer that is killed (kill -9, power loss) leaves its temporary file
// behind. Each writer holds a lock on its own temporary file while it exists,
// so the next write can tell the leftovers of dead writers (no lock) from a
// write in progress, and removes them.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& target) : path_(target + ".XXXXXX") {
    fd_ = ::mkstemp(path_.data());
    if (fd_ < 0) {
      const int error_number = errno;
      throw_file_error("create a temporary file beside", target, error_number);
    }
    ::flock(fd_, LOCK_EX | LOCK_NB);
  }
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void write_all(const std::string& content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      const ssize_t written = ::write(fd_, data, left);
      if (written < 0) {
        const int error_number = errno;
        if (error_number == EINTR) continue;
        throw_file_error("write", path_, error_number);
      }
      // A regular file takes at least one byte of a non-empty write unless
      // it fails; a zero would loop for ever.
      if (written == 0) throw_file_error("write", path_, EIO);
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }

  void sync_chmod_close(mode_t mode) {
    if (::fsync(fd_) != 0) {
      const int error_number = errno;
      throw_file_error("sync", path_, error_number);
    }
    // mkstemp creates the file with bits 0600; fchmod is not subject to the
    // umask, so the bits come out exactly as asked.
    if (::fchmod(fd_, mode) != 0) {
      const int error_number = errno;
      throw_file_error("set the permission bits of", path_, error_number);
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      const int error_number = errno;
      throw_file_error("close", path_, error_number);
    }
  }

  void rename_to(const std::string& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int error_number = errno;
      throw FileWriteError(
          "cannot rename " + path_ + " to " + target + ": " + std::strerror(error_number),
          error_number);
    }
    renamed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Whether `name` is one of the temporary files that TemporaryFile makes for
// `base`: the base name, a dot and the six letters or digits of mkstemp.
bool is_temporary_name(const std::string& name, const std::string& base) {
  if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
      name[base.size()] != '.')
    return false;
  for (std::size_t i = base.size() + 1; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Removes the temporary files that interrupted writes of `path` left behind.
// One that another writer still holds locked is left alone. Best effort: a
// leftover that cannot be removed is tried again by the next write.
void remove_leftover_temporaries(const std::string& path) {
  const auto slash = path.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  DIR* folder = ::opendir(dir.c_str());
  if (folder == nullptr) return;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(folder)) {
    if (is_temporary_name(entry->d_name, base)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(folder);
  for (const std::string& name : leftovers) {
    const std::string leftover = (slash == std::string::npos ? "" : dir) + name;
    const int fd = ::open(leftover.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(leftover.c_str());
    ::close(fd);
  }
}

// Whether `path` is a regular file (not a link) with bits `mode` that holds
// exactly `content`. Anything that cannot be read says no.
bool holds_exactly(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 07777) != mode ||
      static_cast<std::size_t>(info.st_size) != content.size())
    return false;
  std::string held(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd, held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // One byte more than expected is asked for, so a file that grew since
  // fstat is seen as different.
  return got == content.size() && held.compare(0, got, content) == 0;
}

// The last resort when even the logger cannot be reached: the cycle must
// still return normally, and the monitor job's own output is all that is left.
void report_unloggable(const std::string& text) noexcept {
  try {
    std::cerr << MODULE_NAME << ": " << text << '\n';
  } catch (...) {
  }
}

// A ledger that cannot be read or written is said once, until it works again:
// the incidents are a record for operators and never fail the cycle.
std::atomic<bool> g_ledger_problem_logged{false};

void ledger_problem(const std::string& text) {
  if (!g_ledger_problem_logged.exchange(true)) logger().warning(text);
}

std::string name_of(const std::string& node_id) {
  return NODE_ID_TO_NODE_NAME_MAP.contains(node_id) ? NODE_ID_TO_NODE_NAME_MAP.at(node_id)
                                                    : node_id;
}

// The cycle's sink: every finding becomes or renews an incident of this
// node's ledger, and the notification policy says which of them are mailed.
// The ledger is saved whatever way the cycle ends, once its detection began.
class IncidentKeeper : public DetectionSink {
 public:
  IncidentKeeper(std::string path, const NotificationPolicy& policy, std::int64_t now)
      : path_(std::move(path)), policy_(policy), now_(now) {
    try {
      ledger_ = IncidentLedger::load(path_);
    } catch (const std::exception& error) {
      ledger_problem(std::string(error.what()) + "; keeping incidents afresh");
    }
  }
  ~IncidentKeeper() override {
    try {
      ledger_.save(path_);
      g_ledger_problem_logged = false;
    } catch (const std::exception& error) {
      try {
        ledger_problem(std::string("cannot keep the incidents: ") + error.what());
      } catch (...) {
      }
    }
  }
  IncidentKeeper(const IncidentKeeper&) = delete;
  IncidentKeeper& operator=(const IncidentKeeper&) = delete;

  bool found(const std::string& node_id, const std::string& kind,
             const std::string& reason) override {
    const Incident& incident = ledger_.observe(node_id, name_of(node_id), kind, reason, now_);
    const bool due = IncidentLedger::due(incident, policy_, now_);
    if (due) pending_.emplace_back(node_id, kind);
    return due;
  }

  void mailed() override {
    for (const auto& [node_id, kind] : pending_) ledger_.mark_notified(node_id, kind, now_);
    pending_.clear();
  }

  // The detection ran to its end: what it did not see is over.
  void set_closing_note(std::string note) { closing_note_ = std::move(note); }
  std::string closing_note() const override { return closing_note_; }

  void detection_done() {
    const std::vector<Incident> closed = ledger_.close_unobserved(now_);
    if (!policy_.recovery || closed.empty()) return;
    std::string body = message_constants::INCIDENTS_RESOLVED_HEADING;
    for (const auto& incident : closed) {
      body += "Node: " + incident.node_name + "\n" +
              message_constants::fill_template(
                  message_constants::INCIDENT_RESOLVED_MSG,
                  {incident_text(incident), human_duration(now_ - incident.opened_at)}) +
              "\n\n";
    }
    body += message_constants::mconsts_140;
    notify_node_failure(message_constants::INCIDENTS_RESOLVED_SUBJECT, body);
  }

 private:
  std::string path_;
  NotificationPolicy policy_;
  std::int64_t now_;
  IncidentLedger ledger_;
  std::vector<std::pair<std::string, std::string>> pending_;
  std::string closing_note_;
};

}  // namespace

void _replace_file_whole(const std::string& path, const std::string& content, unsigned mode) {
  remove_leftover_temporaries(path);
  TemporaryFile temporary(path);
  temporary.write_all(content);
  temporary.sync_chmod_close(static_cast<mode_t>(mode));
  temporary.rename_to(path);
}

void _replace_file_whole_if_changed(const std::string& path, const std::string& content,
                                    unsigned mode) {
  if (holds_exactly(path, content, static_cast<mode_t>(mode))) {
    remove_leftover_temporaries(path);
    return;
  }
  _replace_file_whole(path, content, mode);
}

void _backup_list_nodes_output() {
  const Document cluster_nodes = contracts::siblings().cluster->get_cluster_nodes();
  // The map is rebuilt from the same list before anything else in the cycle
  // reads it.
  _initialize_node_id_to_node_name_map(cluster_nodes);
  const std::string path = consts::LIST_NODES_FILE(contracts::siblings().config->state_dir());
  std::string content;
  try {
    // Encoded whole before any file is touched, so a list that cannot be
    // written leaves no trace.
    content = dumps_indented(cluster_nodes, 4);
  } catch (const ValueError& e) {
    throw ValueError("cannot write the node list backup " + path + ": " + e.what());
  } catch (const TypeError& e) {
    throw TypeError("cannot write the node list backup " + path + ": " + e.what());
  }
  _replace_file_whole(path, content, kListNodesFileMode);
}

namespace {

// The notification of this node, whose id the caller has read.
void notify_self_node_monitoring_of(const std::string& self_node_id,
                                    const Document& self_node_monitoring_result) {
  const std::string subject = message_constants::SELF_NODE_MONITORING_EMAIL_SUBJECT;
  std::string msg = "<b>Node name: " + NODE_ID_TO_NODE_NAME_MAP.at(self_node_id) + "</b><br><br>";
  if (!self_node_monitoring_result.is_string()) {
    throw TypeError(std::string("the self-node monitoring result must be a text, not a ") +
                    self_node_monitoring_result.type_name() + " value");
  }
  msg += self_node_monitoring_result.get_ref<const std::string&>();
  msg += "<br>";
  msg += message_constants::mconsts_157;
  notify_node_failure(subject, msg, "text/html");
}

}  // namespace

void notify_self_node_monitoring(const Document& self_node_monitoring_result) {
  notify_self_node_monitoring_of(contracts::siblings().cluster->SELF_NODE_ID(),
                                 self_node_monitoring_result);
}

const char* cycle_step_name(CycleStep step) {
  switch (step) {
    case CycleStep::backup_list_nodes:
      return "backup_list_nodes";
    case CycleStep::primary_node_id:
      return "primary_node_id";
    case CycleStep::other_nodes_health:
      return "other_nodes_health";
    case CycleStep::collection:
      return "collection";
    case CycleStep::store:
      return "store";
    case CycleStep::self_node_monitoring:
      return "self_node_monitoring";
    case CycleStep::detection:
      return "detection";
  }
  return "unknown";
}

bool CycleResult::ran(CycleStep step) const {
  return std::any_of(steps.begin(), steps.end(),
                     [step](const StepRun& run) { return run.step == step; });
}

bool CycleResult::logged_error() const {
  return error.has_value() || backup_error.has_value() ||
         std::any_of(notifications.begin(), notifications.end(),
                     [](const NotificationDelivery& d) { return d.logged_error(); });
}

namespace {

// Adds `step` to the result when it starts, so that a step that raises is
// the last one listed, and its duration when it ends either way.
class StepTimer {
 public:
  StepTimer(CycleResult& result, CycleStep step)
      : result_(result), index_(result.steps.size()), started_(Steady::now()) {
    result_.steps.push_back(StepRun{step, {}});
  }
  ~StepTimer() { result_.steps[index_].duration = Steady::now() - started_; }
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

 private:
  using Steady = std::chrono::steady_clock;
  CycleResult& result_;
  std::size_t index_;
  Steady::time_point started_;
};

template <typename Step>
auto timed(CycleResult& result, CycleStep step, Step&& run) {
  const StepTimer timer(result, step);
  return run();
}

bool is_database_error() noexcept {
  try {
    throw;
  } catch (const DBAPIError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool is_deadline_exceeded() noexcept {
  try {
    throw;
  } catch (const DeadlineExceeded&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The error being handled, for the result (call from inside a catch block).
CycleError describe_cycle_error(const CycleResult& result) noexcept {
  CycleError error;
  try {
    error.info = describe_current_error();
  } catch (...) {
    error.info = ErrorInfo{};
    error.info.type = "unknown";
    error.info.message = "an error that could not be described";
  }
  error.database_error = is_database_error();
  error.deadline_exceeded = is_deadline_exceeded();
  if (!result.steps.empty()) error.step = result.steps.back().step;
  return error;
}

void run_cycle_steps(bool notify_failure, std::optional<double> unreachable_since,
                     CycleResult& result) {
  const auto& s = contracts::siblings();
  result.started_at = s.clock->time();
  timed(result, CycleStep::backup_list_nodes, [&] {
    // The backup is a copy for operators: a node whose disk is full must
    // still store its record (and so send its own disk alert). Reading the
    // registry and filling the name map still end the cycle when they fail.
    try {
      _backup_list_nodes_output();
    } catch (const FileWriteError& error) {
      result.backup_error = error.what();
      logger().error(std::string("The node list backup was not written; the cycle goes on: ") +
                     error.what());
    }
  });
  const std::string primary_node_id =
      timed(result, CycleStep::primary_node_id, [&] { return s.node->get_primary_node_id(); });
  // The collector gets only the records the rules can evaluate; detection
  // reports the others.
  const Document other_nodes_health = timed(result, CycleStep::other_nodes_health, [&] {
    return _read_other_nodes_health(primary_node_id).records;
  });
  const Document system_health = timed(result, CycleStep::collection, [&] {
    const Document options = {{"monitor_heartbeat_miss", true},
                              {"other_nodes_health", other_nodes_health}};
    return _retrieve_system_health(options);
  });
  timed(result, CycleStep::store, [&] {
    try {
      s.clusterhealth->update_node_health(system_health);
    } catch (const ReadOnlyStoreError& error) {
      // The primary's database is unreachable and the store reads this
      // node's standby: the record cannot be stored, but what the standby
      // holds still lets this node watch the primary.
      result.primary_database_unreachable = CycleResult::PrimaryDatabaseUnreachable{
          error.what(), unreachable_since.value_or(error.unreachable_since())};
      logger().warning(std::string("This node's health record cannot be stored; detection goes on "
                                   "from this node's standby: ") +
                       error.what());
    }
  });
  if (!notify_failure) return;

  // What is found from here on becomes incidents of this node's ledger, and
  // the notification policy says which findings are mailed.
  std::vector<std::string> policy_problems;
  const Document ha_settings = s.tunable->get_ha_settings();
  const NotificationPolicy policy = notification_policy(ha_settings, &policy_problems);
  for (const auto& problem : policy_problems) logger().warning(problem);
  // Said once a cycle, not at each use of the threshold.
  if (const auto fraction = _lag_threshold_fraction_warning(ha_settings))
    logger().warning(*fraction);
  IncidentKeeper incidents(s.config->state_dir() + "/" + INCIDENTS_FILE_NAME, policy,
                           to_whole_number(Document(result.started_at), "the cycle's start"));
  if (result.primary_database_unreachable) {
    incidents.set_closing_note(message_constants::fill_template(
        message_constants::PRIMARY_DB_UNREACHABLE_LINE,
        {convert_epoch_time_to_current_timezone(result.primary_database_unreachable->since)}));
  }

  timed(result, CycleStep::self_node_monitoring, [&] {
    const Document self_node_monitoring_result =
        s.monitor_self_node->perform_self_node_monitoring(system_health);
    // Only the empty text means "nothing to report"; anything else, a null
    // included, goes to the notification (which rejects what is not a text).
    if (!(self_node_monitoring_result.is_string() &&
          self_node_monitoring_result.get_ref<const std::string&>().empty())) {
      // Read once, for the incident and for the notification alike.
      const std::string self_node_id = s.cluster->SELF_NODE_ID();
      if (incidents.found(self_node_id, "self_monitoring",
                          display_text(self_node_monitoring_result))) {
        notify_self_node_monitoring_of(self_node_id, self_node_monitoring_result);
        incidents.mailed();
      }
    }
  });
  // Detection reads the stored records afresh rather than reusing the ones
  // read before the collection.
  timed(result, CycleStep::detection, [&] {
    detect_node_failure(primary_node_id, incidents);
    incidents.detection_done();
  });
}

}  // namespace

CycleResult run_monitor_cycle(bool notify_failure, std::optional<double> unreachable_since) {
  const auto started = std::chrono::steady_clock::now();
  CycleResult result;
  result.notify_failure = notify_failure;
  try {
    const CycleDeliveries deliveries(result.notifications);
    run_cycle_steps(notify_failure, unreachable_since, result);
  } catch (...) {
    // The monitor job must survive every fault of one cycle; the next cycle
    // starts afresh.
    result.error = describe_cycle_error(result);
  }
  result.duration = std::chrono::steady_clock::now() - started;
  return result;
}

void log_cycle_error(const CycleResult& result) noexcept {
  if (!result.error) return;
  const ErrorInfo& info = result.error->info;
  try {
    contracts::HaLogger& log = logger();
    log.error("Error while monitoring cluster health: " + info.message);
    log.debug(info.message, &info);
  } catch (...) {
    report_unloggable("Error while monitoring cluster health: " + info.message);
  }
}

void monitor_cluster_health(bool notify_failure) {
  log_cycle_error(run_monitor_cycle(notify_failure));
}

}  // namespace utilities::ha::health
