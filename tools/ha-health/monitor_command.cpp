#include "tools/ha-health/monitor_command.h"

#include <fmt/format.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tools/ha-health/cycle_lock.h"
#include "tools/ha-health/cycle_supervisor.h"
#include "tools/ha-health/http/http_service.h"
#include "tools/ha-health/periodic_job.h"
#include "tools/ha-health/serve_command.h"
#include "tools/ha-health/version.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/last_cycle.h"
#include "utilities/ha/health/monitor_cycle.h"
#include "utilities/ha/health/monitoring_outage.h"
#include "utilities/ha/health/notification.h"
#include "utilities/ha/state/state_folder.h"
#include "utilities/ha/store/database.h"

namespace tools::ha_health {

namespace {

constexpr const char* LOGGER_NAME = "ha-health.monitor";
// A day: a longer interval is a typing error rather than a schedule.
constexpr unsigned MAX_INTERVAL_SECONDS = 86400;

const char* signal_name(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "a signal";
  }
}

namespace health = utilities::ha::health;
namespace contracts = utilities::ha::contracts;
using utilities::ha::state::StateFolder;

// What the state folder keeps for the times when the store cannot tell:
// this node's role and passive state and the notification settings, as the
// store gave them in this cycle (only when the cycle read the store).
void keep_what_was_seen(Platform& platform, const health::CycleResult& result,
                        contracts::HaLogger& logger) {
  if (!result.ran(health::CycleStep::collection)) return;
  try {
    const StateFolder& state = platform.state_folder();
    state.save_node_state({platform.node_config().node_id(), platform.node().is_primary(),
                           platform.node().is_passive(), result.started_at});
    state.save_notification_settings(platform.tunable().get_ha_settings());
  } catch (const std::exception& error) {
    logger.warning(std::string("the state folder does not keep this cycle's node state and "
                               "notification settings: ") +
                   error.what());
  }
}

// This cycle, for the readers of this node (status, serve) to tell whether
// its monitor runs and how its last cycle went.
void keep_last_cycle(Platform& platform, const health::CycleResult& result,
                     contracts::HaLogger& logger) {
  try {
    platform.state_folder().write_document(StateFolder::LAST_CYCLE_FILE,
                                           health::last_cycle_document(health::last_cycle_of(
                                               result, platform.node_config().node_id())));
  } catch (const std::exception& error) {
    logger.warning(std::string("the state folder does not keep this cycle: ") + error.what());
  }
}

// The count of failed and degraded cycles and its mail (the module's), kept
// in the state folder, the mail sent with the notification settings kept
// there. Returns the outage counted when the state folder could not keep it
// (a full disk), for the periodic job to count on from; nullopt once kept.
std::optional<health::MonitoringOutage> count_and_alert(Platform& platform,
                                                        const health::MonitoringOutage& kept,
                                                        const health::CycleResult& result,
                                                        contracts::HaLogger& logger) {
  const auto& config = platform.node_config();
  const StateFolder& state = platform.state_folder();
  const health::MonitoringOutage outage = platform.module().alert_monitoring_outage(
      kept, result, {config.failure_alert_cycles(), config.cluster_name(), config.node_name()},
      [&state] { return state.notification_settings(); }, logger);
  try {
    state.write_document(StateFolder::MONITORING_OUTAGE_FILE,
                         health::monitoring_outage_document(outage));
  } catch (const std::exception& error) {
    logger.warning(std::string("the state folder does not keep the count of failed cycles: ") +
                   error.what());
    return outage;
  }
  return std::nullopt;
}

// When a cycle must be done, and how that deadline is named in errors.
struct CycleDeadline {
  std::chrono::steady_clock::time_point at;
  std::chrono::seconds timeout;
  std::string name() const {
    return "the monitor cycle's deadline (cycle_timeout " + std::to_string(timeout.count()) + " s)";
  }
};

CycleDeadline deadline_from_now(std::chrono::seconds cycle_timeout) {
  return {std::chrono::steady_clock::now() + cycle_timeout, cycle_timeout};
}

// One cycle, logged as the module logs it, then what the monitor keeps and
// mails of its own. The cycle never raises; its result says how it went.
// Every wait of the cycle is bounded by `deadline`; what follows it (the
// bookkeeping in the state folder, the alert mail) only by its own bounds,
// so that a cycle stopped by its deadline is still counted and mailed.
// Without notifications (--no-notify) the count of failed cycles is left as
// it is: no mail, no bookkeeping of mails. `unkept`, for the periodic job, is
// the count that the state folder could not keep after the cycle before
// (a full disk): the job counts on from it rather than from the file, so
// that the alert still comes; it is updated after this cycle. `first_cycle`:
// a single run, or the periodic job's first cycle, which holds nothing off
// after the store's outage (StoreOutageGrace).
health::CycleResult monitor_once(Platform& platform, bool notify_failure,
                                 const CycleDeadline& deadline, bool first_cycle = true,
                                 std::optional<health::MonitoringOutage>* unkept = nullptr) {
  auto& logger = platform.logger(LOGGER_NAME);
  const StateFolder& state = platform.state_folder();
  const health::MonitoringOutage kept =
      unkept != nullptr && unkept->has_value()
          ? **unkept
          : health::monitoring_outage_from(state.read_document(StateFolder::MONITORING_OUTAGE_FILE)
                                               .value_or(utilities::ha::Document()));
  std::optional<double> unreachable_since;
  if (kept.kind == health::CycleVerdict::Kind::degraded) unreachable_since = kept.kind_since;
  std::optional<health::StoreOutageGrace> grace;
  if (!first_cycle) {
    grace = health::StoreOutageGrace{
        kept.kind != health::CycleVerdict::Kind::succeeded && kept.store_unreachable,
        kept.store_down_until > 0 ? std::optional<double>(kept.store_down_until) : std::nullopt};
  }
  health::CycleResult result;
  {
    const utilities::ha::ScopedDeadline scope(platform.deadline(), deadline.at, deadline.name());
    result = platform.module().run_monitor_cycle(notify_failure, unreachable_since, grace);
  }
  platform.module().log_cycle_error(result);
  const bool stopped = result.error && result.error->deadline_exceeded;
  if (stopped) {
    logger.warning(fmt::format(
        "monitor cycle stopped in step {} by its deadline, {:.1f} s after its start "
        "(cycle_timeout {} s); it counts as a failed cycle",
        result.error->step ? health::cycle_step_name(*result.error->step) : "unknown",
        std::chrono::duration<double>(result.duration).count(), deadline.timeout.count()));
  }
  for (const auto& delivery : result.notifications) health::log_delivery(logger, delivery);
  // What a stopped cycle saw may be all it could read of a store that does
  // not answer: the state folder keeps what the cycle before it saw.
  if (!stopped) keep_what_was_seen(platform, result, logger);
  keep_last_cycle(platform, result, logger);
  if (notify_failure) {
    std::optional<health::MonitoringOutage> not_kept =
        count_and_alert(platform, kept, result, logger);
    if (unkept != nullptr) *unkept = std::move(not_kept);
  }
  return result;
}

std::string cycle_running_text(const CycleLock& lock) {
  return "a monitor cycle is already running on this node (" + lock.path() +
         " is locked by another process)";
}

// The first line of `text`, of a length that a status display shows.
std::string status_text(const std::string& text) {
  constexpr std::size_t MAX_LENGTH = 200;
  std::string line = text.substr(0, text.find('\n'));
  if (line.size() > MAX_LENGTH) line = line.substr(0, MAX_LENGTH) + "...";
  return line;
}

// The service manager's status line after a cycle: when it started, how long
// it took and its kind (CycleResult::kind), e.g. "last cycle 2026-12-24
// 00:41:07 (0.8 s): ok", "...: ok; notifications: handed_over,
// command_failed", "...: failed in store: MESSAGE", "...: degraded: REASON";
// a succeeded cycle whose detection raised says so after "ok".
std::string cycle_status(const utilities::ha::health::CycleResult& result) {
  namespace health = utilities::ha::health;
  std::string status = "last cycle";
  if (result.started_at > 0) {
    const auto start_time = static_cast<std::time_t>(std::floor(result.started_at));
    std::tm local{};
    char when[32];
    if (localtime_r(&start_time, &local) != nullptr &&
        std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local) > 0)
      status += std::string(" ") + when;
  }
  status += fmt::format(" ({:.1f} s): ", std::chrono::duration<double>(result.duration).count());
  const auto in_step = [&result] {
    return result.error->step ? std::string(" in ") + health::cycle_step_name(*result.error->step)
                              : std::string();
  };
  switch (result.kind()) {
    case health::CycleKind::failed:
      status += "failed" + in_step() + ": " + status_text(result.kind_reason());
      break;
    case health::CycleKind::degraded:
      status += "degraded: " + status_text(result.kind_reason());
      break;
    case health::CycleKind::succeeded:
      status += "ok";
      break;
  }
  if (result.kind() != health::CycleKind::failed && result.error)
    status += "; error" + in_step() + ": " + status_text(result.error->info.message);
  if (!result.notifications.empty()) {
    status += "; notifications:";
    const char* separator = " ";
    for (const auto& delivery : result.notifications) {
      status += separator;
      status += health::delivery_status_name(delivery.status);
      separator = ", ";
    }
  }
  return status;
}

// The supervisor of the cycles while a watchdog is armed; none without one,
// or when its thread cannot start (then the watchdog hears from the job
// between cycles only, as a cycle shorter than its time-out needs).
std::unique_ptr<CycleSupervisor> start_supervisor(const ServiceNotifier& notifier,
                                                  std::chrono::seconds cycle_timeout,
                                                  contracts::HaLogger& logger) {
  if (notifier.alive_every().count() <= 0) return nullptr;
  const auto timeout = cycle_timeout;
  try {
    return std::make_unique<CycleSupervisor>(
        std::chrono::duration_cast<std::chrono::milliseconds>(notifier.alive_every()),
        std::chrono::duration_cast<std::chrono::milliseconds>(cycle_timeout),
        [&notifier] { notifier.alive(); },
        [&logger, timeout](std::chrono::milliseconds overrun) {
          try {
            logger.error(fmt::format(
                "monitor cycle has run {:.1f} s past its deadline (cycle_timeout {} s) without "
                "returning: the watchdog is no longer told that the job is alive, so the service "
                "manager restarts it unless the cycle returns first",
                std::chrono::duration<double>(overrun).count(), timeout.count()));
          } catch (...) {
            // Logging is all this can do; the watchdog still runs out.
          }
        });
  } catch (const std::exception& error) {
    logger.warning(std::string("the watchdog hears from the job only between cycles: cannot "
                               "start the supervisor of the cycles: ") +
                   error.what());
    return nullptr;
  }
}

}  // namespace

void setup_monitor_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<MonitorOptions>();
  CLI::App* monitor = app.add_subcommand(
      "monitor",
      "Collect and store this node's health, then watch the other nodes and mail what fails "
      "(a single run exits 1 when its cycle failed)");
  monitor
      ->add_option("--interval", options->interval_seconds,
                   "Run as the periodic job: one cycle every SECONDS (1 to 86400, start to "
                   "start) until SIGTERM or SIGINT")
      ->type_name("SECONDS")
      ->check(whole_number_in("seconds", 1, MAX_INTERVAL_SECONDS));
  monitor->add_flag("--no-notify", options->no_notify,
                    "Only collect and store the record: no self-node monitoring, no failure "
                    "detection, no mail");
  monitor
      ->add_option("--lock-wait", options->lock_wait_seconds,
                   "How long a cycle waits for another cycle of this node to end (default 30); "
                   "a single run then exits 1, the periodic job skips that cycle")
      ->type_name("SECONDS")
      ->check(CLI::Range(0u, MAX_INTERVAL_SECONDS));
  monitor
      ->add_option("--listen", options->listen,
                   "With --interval: serve HTTP beside the job, as `serve` does, with the job's "
                   "own figures in /metrics")
      ->type_name("ADDR:PORT")
      ->check(listen_address());
  monitor->callback([&context, options] {
    if (!options->listen.empty() && options->interval_seconds == 0) {
      throw CLI::ValidationError("--listen", "serves beside the periodic job: give --interval too");
    }
    context.choose(
        [options](Platform& platform) { return run_monitor_command(platform, *options); });
  });
}

int run_monitor_command(Platform& platform, const MonitorOptions& options) {
  const bool notify_failure = !options.no_notify;
  const std::string state_dir = platform.node_config().state_dir();
  const std::chrono::milliseconds lock_wait = std::chrono::seconds(options.lock_wait_seconds);
  const std::chrono::seconds cycle_timeout =
      platform.node_config().cycle_timeout(std::chrono::seconds(options.interval_seconds));
  // The CPU reading outlives the run, so a single run reports usage too.
  platform.stat_utils().use_cpu_sampling(utilities::ha::stat_utils::CpuSampling::kept,
                                         &platform.state_folder());
  if (options.interval_seconds == 0) {
    const CycleLock lock(state_dir, lock_wait);
    if (!lock.held()) throw utilities::ha::HaError(cycle_running_text(lock) + "; nothing was done");
    bootstrap_embedded_cluster(platform);
    // A single run tells its caller (a timer, a script) that its cycle
    // failed or that a notification could not be handed over; both were
    // logged. The components answer the cycle's repeated questions from one
    // read.
    const utilities::ha::store::StateScope scope(platform.database());
    // A failed or degraded cycle (the primary's database unreachable: its
    // record was not stored) is a failed run; so is one that logged an error
    // (a mail not handed over, the backup not written), which is no kind of
    // the cycle.
    const health::CycleResult result =
        monitor_once(platform, notify_failure, deadline_from_now(cycle_timeout));
    return result.kind() != health::CycleKind::succeeded || result.logged_error()
               ? EXIT_STATUS_FAILURE
               : EXIT_STATUS_SUCCESS;
  }

  auto& logger = platform.logger(LOGGER_NAME);
  // The HTTP side reads the store through connections of its own, on a
  // thread of its own: a slow client never delays a cycle.
  std::optional<http::HttpSettings> http_settings;
  if (!options.listen.empty())
    http_settings = http_settings_in_effect(platform.node_config(), options.listen);
  http::JobMetrics job_metrics;
  StopSignals stop;
  ServiceNotifier notifier;
  std::unique_ptr<http::HttpService> http_service;
  if (http_settings)
    http_service =
        std::make_unique<http::HttpService>(platform, *http_settings, &job_metrics,
                                            http::BuildInfo{version_number(), version_revision()});
  logger.info("monitor job started: one cycle every " + std::to_string(options.interval_seconds) +
              " s, each within " + std::to_string(cycle_timeout.count()) + " s");
  const std::unique_ptr<CycleSupervisor> supervisor =
      start_supervisor(notifier, cycle_timeout, logger);
  bool bootstrapped = false;
  std::optional<health::MonitoringOutage> unkept_outage;
  bool first_cycle = true;
  run_periodically(std::chrono::seconds(options.interval_seconds), stop, notifier, [&] {
    // Until the lock is held the cycle's own deadline is not known: the
    // supervisor allows for the longest wait for the lock.
    std::optional<CycleSupervisor::Cycle> supervised;
    if (supervisor)
      supervised.emplace(*supervisor, std::chrono::steady_clock::now() + lock_wait + cycle_timeout);
    // The job outlives any one fault: a cycle that fails is logged and the
    // next one starts on time.
    std::string status;
    try {
      const CycleLock lock(state_dir, lock_wait);
      if (!lock.held()) {
        const std::string text = "monitor cycle skipped: " + cycle_running_text(lock);
        logger.warning(text);
        notifier.cycle_done(status_text(text));
        return;
      }
      if (!bootstrapped) {
        bootstrap_embedded_cluster(platform);
        bootstrapped = true;
      }
      {
        // One read of the cluster state per cycle; the next cycle fetches
        // only what was written since. A failed cycle is logged by
        // monitor_once; the job goes on either way. Every cycle tries the
        // primary's database again.
        platform.database().retry_configured_database();
        const utilities::ha::store::StateScope scope(platform.database(),
                                                     utilities::ha::store::StateScope::refreshes);
        const CycleDeadline deadline = deadline_from_now(cycle_timeout);
        if (supervised) supervised->deadline_is(deadline.at);
        const utilities::ha::health::CycleResult result =
            monitor_once(platform, notify_failure, deadline, first_cycle, &unkept_outage);
        first_cycle = false;
        job_metrics.record(result);
        status = cycle_status(result);
      }
      if (http_service) http_service->cycle_done();
      logger.debug("monitor cycle done");
    } catch (const std::exception& error) {
      const std::string text = std::string("monitor cycle failed: ") + error.what();
      logger.error(text);
      status = "last cycle failed: " + status_text(text);
    }
    notifier.cycle_done(status);
  });
  const std::string stopped_by =
      std::string("monitor job stopped by ") + signal_name(stop.signal_number());
  notifier.stopping(stopped_by);
  http_service.reset();
  logger.info(stopped_by);
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
