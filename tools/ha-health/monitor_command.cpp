#include "tools/ha-health/monitor_command.h"

#include <chrono>
#include <csignal>
#include <exception>
#include <memory>
#include <string>

#include "tools/ha-health/periodic_job.h"
#include "utilities/ha/contracts/siblings.h"
#include "utilities/ha/health/ha_logger.h"
#include "utilities/ha/health/monitoring.h"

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

// The cycle never raises: it reports a failure through the module's logger
// alone. A single run still has to tell its caller (a timer, a script) that
// its cycle failed, so the module's error entries pass through this logger,
// which notes them and hands them on unchanged.
class CycleOutcome : public utilities::ha::contracts::Logging,
                     public utilities::ha::contracts::HaLogger {
 public:
  explicit CycleOutcome(utilities::ha::contracts::Logging& real)
      : real_(real), module_(real.get_ha_logger(utilities::ha::health::MODULE_NAME)) {}

  utilities::ha::contracts::HaLogger& get_ha_logger(const std::string& name) override {
    return name == utilities::ha::health::MODULE_NAME ? *this : real_.get_ha_logger(name);
  }
  void error(const std::string& text) override {
    failed_ = true;
    module_.error(text);
  }
  void warning(const std::string& text) override { module_.warning(text); }
  void info(const std::string& text) override { module_.info(text); }
  void debug(const std::string& text, const utilities::ha::ErrorInfo* exc_info) override {
    module_.debug(text, exc_info);
  }
  // Whether the module logged an error: the cycle's own failure, or a
  // notification that could not be handed to the mail connector.
  bool failed() const { return failed_; }

 private:
  utilities::ha::contracts::Logging& real_;
  utilities::ha::contracts::HaLogger& module_;
  bool failed_ = false;
};

}  // namespace

void setup_monitor_command(CLI::App& app, CommandContext& context) {
  auto options = std::make_shared<MonitorOptions>();
  CLI::App* monitor = app.add_subcommand(
      "monitor",
      "Collect and store this node's health, then watch the other nodes and mail what fails "
      "(a single run exits 1 when its cycle failed)");
  monitor
      ->add_option("--interval", options->interval_seconds,
                   "Run as the periodic job: one cycle every SECONDS (start to start) until "
                   "SIGTERM or SIGINT")
      ->type_name("SECONDS")
      ->check(CLI::Range(1u, MAX_INTERVAL_SECONDS));
  monitor->add_flag("--no-notify", options->no_notify,
                    "Only collect and store the record: no self-node monitoring, no failure "
                    "detection, no mail");
  monitor->callback([&context, options] {
    context.choose(
        [options](Platform& platform) { return run_monitor_command(platform, *options); });
  });
}

int run_monitor_command(Platform& platform, const MonitorOptions& options) {
  const bool notify_failure = !options.no_notify;
  if (options.interval_seconds == 0) {
    bootstrap_embedded_cluster(platform);
    namespace contracts = utilities::ha::contracts;
    CycleOutcome outcome(*contracts::siblings().qvlog);
    contracts::Siblings watched = contracts::siblings();
    watched.qvlog = &outcome;
    {
      contracts::ScopedSiblings scope(watched);
      utilities::ha::health::monitor_cluster_health(notify_failure);
    }
    return outcome.failed() ? EXIT_STATUS_FAILURE : EXIT_STATUS_SUCCESS;
  }

  auto& logger = platform.logger(LOGGER_NAME);
  StopSignals stop;
  logger.info("monitor job started: one cycle every " + std::to_string(options.interval_seconds) +
              " s");
  bool bootstrapped = false;
  run_periodically(std::chrono::seconds(options.interval_seconds), stop, [&] {
    // The job outlives any one fault: a cycle that fails is logged and the
    // next one starts on time.
    try {
      if (!bootstrapped) {
        bootstrap_embedded_cluster(platform);
        bootstrapped = true;
      }
      utilities::ha::health::monitor_cluster_health(notify_failure);
      logger.debug("monitor cycle done");
    } catch (const std::exception& error) {
      logger.error(std::string("monitor cycle failed: ") + error.what());
    }
  });
  logger.info(std::string("monitor job stopped by ") + signal_name(stop.signal_number()));
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
