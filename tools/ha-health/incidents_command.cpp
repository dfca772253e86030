/*
 * Turns the incident ledger kept by this node's monitor cycles into a text table or a JSON
 * document. Parsing only fills a shared options object and leaves a run with the context; the
 * ledger is read when that run gets its platform. The run reads the clock once, filters by closing
 * time, and gives the same list and time to either output.
 */
#include "tools/ha-health/incidents_command.h"

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "utilities/ha/health/cluster_view_render.h"
#include "utilities/ha/health/human_units.h"
#include "utilities/ha/health/incidents.h"

namespace tools::ha_health {

namespace health = utilities::ha::health;

namespace {

// Closed incidents listed without --all: the last day's.
constexpr std::int64_t RECENT_SECONDS = 86400;

std::string table_of(Platform& platform, const std::vector<health::Incident>& incidents,
                     std::int64_t now) {
  if (incidents.empty()) return "no incidents\n";
  std::vector<std::vector<std::string>> rows = {
      {"NODE", "STATE", "SINCE", "DURATION", "MAILS", "INCIDENT"}};
  for (const auto& incident : incidents) {
    // An open incident lasts until now: opened at 1000 with now at 4600 it shows 3600 s, while one
    // closed at 2800 shows 1800 s. Names and texts are escaped so that a line break in one cannot
    // split its row.
    rows.push_back({health::escape_control_characters(incident.node_name),
                    incident.closed_at ? "closed" : "open",
                    platform.module().convert_epoch_time_to_current_timezone(incident.opened_at),
                    health::human_duration(incident.closed_at.value_or(now) - incident.opened_at),
                    std::to_string(incident.notifications),
                    health::escape_control_characters(health::incident_text(incident))});
  }
  return health::aligned_columns(rows);
}

}  // namespace

void setup_incidents_command(CLI::App& app, CommandContext& context) {
  // Shared ownership, because the callback and the run it chooses both outlive this function.
  auto options = std::make_shared<IncidentsOptions>();
  CLI::App* incidents = app.add_subcommand(
      "incidents",
      "What this node's monitor cycles detected: the open incidents and those closed in the "
      "last day");
  incidents->add_flag("--all", options->all, "Every incident kept, not only the recent ones");
  incidents->add_flag("--json", options->json, "One JSON document");
  incidents->callback([&context, options] {
    context.choose(
        [options](Platform& platform) { return run_incidents_command(platform, *options); },
        utilities::ha::store::Access::read_only);
  });
}

int run_incidents_command(Platform& platform, const IncidentsOptions& options) {
  const auto now = static_cast<std::int64_t>(platform.siblings().clock->time());
  const health::IncidentLedger ledger = platform.module().incident_ledger();
  std::vector<health::Incident> shown;
  for (const auto& incident : ledger.incidents()) {
    // The bound is inclusive: closed 86400 s ago is listed, 86401 s ago needs --all. Open
    // incidents are tested first, as they have no closing time to subtract.
    if (options.all || !incident.closed_at || now - *incident.closed_at <= RECENT_SECONDS) {
      shown.push_back(incident);
    }
  }
  if (options.json) {
    Document list = Document::array();
    for (const auto& incident : shown) list.push_back(health::incident_document(incident, now));
    print_document({{"schema", 1}, {"incidents", std::move(list)}});
  } else {
    std::cout << table_of(platform, shown, now);
  }
  // Open incidents do not change the exit status; a script has to read the output.
  return EXIT_STATUS_SUCCESS;
}

}  // namespace tools::ha_health
