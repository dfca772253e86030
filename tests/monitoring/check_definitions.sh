#!/usr/bin/env bash
# The shipped check-command definitions as the monitoring servers read them:
# Nagios 4 (`nagios4 -v`) or Icinga 2 (`icinga2 daemon -C`) validates a
# configuration of its own that includes the shipped file and a service for
# each command it defines. Nothing runs a check; nothing outside a temporary
# folder is written.
#
#   tests/monitoring/check_definitions.sh nagios|icinga2
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf -- "$work"' EXIT

fail() {
  echo "check_definitions: $*" >&2
  exit 1
}

nagios() {
  local program=/usr/sbin/nagios4
  [[ -x $program ]] || fail "no $program (scripts/install-deps installs nagios4-core)"
  mkdir -p "$work/results"
  cat >"$work/nagios.cfg" <<CFG
cfg_file=$repo/etc/nagios/ha-health.cfg
cfg_file=$work/objects.cfg
log_file=$work/nagios.log
status_file=$work/status.dat
lock_file=$work/nagios.lock
temp_file=$work/nagios.tmp
temp_path=$work
check_result_path=$work/results
retain_state_information=0
check_external_commands=0
nagios_user=$(id -un)
nagios_group=$(id -gn)
use_syslog=0
enable_notifications=0
illegal_macro_output_chars=\`~\$&|'"<>
CFG
  local service
  service() {
    printf 'define service {\n    host_name node-a\n    service_description %s\n' "$1"
    printf '    check_command %s\n    max_check_attempts 1\n    check_interval 1\n' "$2"
    printf '    retry_interval 1\n    check_period always\n    contacts nobody\n'
    printf '    notification_period always\n}\n'
  }
  {
    printf 'define timeperiod {\n    timeperiod_name always\n    alias always\n'
    local day
    for day in sunday monday tuesday wednesday thursday friday saturday; do
      printf '    %s 00:00-24:00\n' "$day"
    done
    printf '}\n'
    printf 'define command {\n    command_name notify_nobody\n    command_line /bin/true\n}\n'
    printf 'define contact {\n    contact_name nobody\n    host_notification_period always\n'
    printf '    service_notification_period always\n    host_notification_options n\n'
    printf '    service_notification_options n\n    host_notification_commands notify_nobody\n'
    printf '    service_notification_commands notify_nobody\n}\n'
    printf 'define host {\n    host_name node-a\n    address 127.0.0.1\n    max_check_attempts 1\n'
    printf '    check_period always\n    contacts nobody\n    notification_period always\n}\n'
    service "ha-health cluster" 'check_ha_health!--warning-lag 16MB --critical-lag 1GB'
    service "ha-health secondaries" 'check_ha_health_nodes!node-b node-c!--critical-age 300'
  } >"$work/objects.cfg"
  local out
  out=$("$program" -v "$work/nagios.cfg" 2>&1) || fail "Nagios refuses the definitions:"$'\n'"$out"
  # Both commands must be the shipped file's; a warning is a fault too.
  grep -q 'Checked 3 commands' <<<"$out" || fail "Nagios did not read the two commands:"$'\n'"$out"
  grep -q '^Total Warnings: 0$' <<<"$out" || fail "Nagios warns:"$'\n'"$out"
  echo "Nagios 4 reads etc/nagios/ha-health.cfg without a warning"
}

icinga2() {
  local program=/usr/sbin/icinga2
  [[ -x $program ]] || fail "no $program (scripts/install-deps installs icinga2-bin)"
  mkdir -p "$work/cache"
  cat >"$work/icinga2.conf" <<CONF
include "$repo/etc/icinga2/ha-health.conf"
object CheckCommand "true" {
  command = [ "/bin/true" ]
}
object Host "node-a" {
  check_command = "true"
}
object Service "ha-health cluster" {
  host_name = "node-a"
  check_command = "ha-health"
  vars.ha_health_config = "/etc/ha-health/node.toml"
  vars.ha_health_warning_lag = "16MB"
  vars.ha_health_critical_lag = "1GB"
  vars.ha_health_warning_age = "120"
  vars.ha_health_critical_age = "5min"
}
object Service "ha-health secondaries" {
  host_name = "node-a"
  check_command = "ha-health"
  vars.ha_health_nodes = [ "node-b", "node-c" ]
}
CONF
  local out
  # As this user, with the cache here: the validation writes its object
  # cache, and would switch to the package's user and its folders otherwise.
  out=$("$program" daemon -C -c "$work/icinga2.conf" -DCacheDir="$work/cache" \
    -DRunAsUser="$(id -un)" -DRunAsGroup="$(id -gn)" 2>&1) ||
    fail "Icinga 2 refuses the definition:"$'\n'"$out"
  grep -q 'Instantiated 2 CheckCommands' <<<"$out" ||
    fail "Icinga 2 did not read the check command:"$'\n'"$out"
  if grep -Eq '(warning|critical)/' <<<"$out"; then fail "Icinga 2 warns:"$'\n'"$out"; fi
  echo "Icinga 2 reads etc/icinga2/ha-health.conf without a warning"
}

case ${1:-} in
nagios) nagios ;;
icinga2) icinga2 ;;
*)
  echo "usage: $0 nagios|icinga2" >&2
  exit 2
  ;;
esac
