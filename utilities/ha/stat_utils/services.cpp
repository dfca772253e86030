/*
 * Sorts the configured services into running and not running by asking systemctl, scanning the
 * process table or opening a tcp connection. Each check returns a Verdict, empty for success and
 * otherwise the reason, which services_section files under the service's name. Process scans are
 * shared between entries through a ProcessTable that lives for one call. Malformed entries and a
 * wait cut short by the caller's deadline leave as exceptions, so no partial section is returned.
 */
#include "utilities/ha/stat_utils/services.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <libproc2/pids.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>

#include "utilities/util/util.h"

namespace utilities::ha::stat_utils {

namespace {

std::string trimmed(std::string text) {
  // Taken as unsigned char because std::isspace is undefined for negative char values.
  const auto not_blank = [](unsigned char ch) { return !std::isspace(ch); };
  text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_blank));
  // base() of the reverse iterator points just past the last non-blank. An all-blank text is
  // already empty here, so the range is empty too.
  text.erase(std::find_if(text.rbegin(), text.rend(), not_blank).base(), text.end());
  return text;
}

// --- processes (libproc2) ------------------------------------------------------

struct ProcessInfo {
  char state = '?';
  int threads = 0;
  std::string comm;   // the kernel's name, cut to 15 characters
  std::string argv0;  // base name of the first command-line word (only with_cmdline)
};

// One pass over the process table. Every process costs a few reads of /proc,
// which would make this by far the dearest part of a collection: only the
// "process" checks of the services section scan, at most once without
// command lines and once with them per collection.
std::vector<ProcessInfo> scan_processes(bool with_cmdline) {
  // The order fixes the indexes given to PIDS_VAL below: 0 state, 1 threads, 2 name, and 3 the
  // command line, which exists only when it was asked for.
  std::vector<pids_item> items = {PIDS_STATE, PIDS_NLWP, PIDS_CMD};
  if (with_cmdline) items.push_back(PIDS_CMDLINE_V);
  pids_info* info = nullptr;
  if (const int rc = procps_pids_new(&info, items.data(), static_cast<int>(items.size())); rc < 0) {
    throw HaError(fmt::format("cannot read the process table: {}", std::strerror(-rc)));
  }
  // Releases the libproc2 context on every way out, the throw below included. The fetched stacks
  // belong to that context, so the loop copies their strings into ProcessInfo.
  std::unique_ptr<pids_info*, void (*)(pids_info**)> guard(
      &info, [](pids_info** i) { procps_pids_unref(i); });
  // One stack per process, not one per thread.
  const pids_fetch* fetch = procps_pids_reap(info, PIDS_FETCH_TASKS_ONLY);
  if (fetch == nullptr) throw HaError("cannot read the process table from /proc");
  std::vector<ProcessInfo> processes;
  processes.reserve(static_cast<std::size_t>(fetch->counts->total));
  for (int i = 0; i < fetch->counts->total; ++i) {
    pids_stack* s = fetch->stacks[i];
    ProcessInfo p;
    p.state = static_cast<char>(PIDS_VAL(0, s_ch, s, info));
    p.threads = PIDS_VAL(1, s_int, s, info);
    if (const char* comm = PIDS_VAL(2, str, s, info)) p.comm = comm;
    if (with_cmdline) {
      char** argv = PIDS_VAL(3, strv, s, info);
      if (argv != nullptr && argv[0] != nullptr) {
        const std::string first = argv[0];
        const auto slash = first.rfind('/');
        // "/usr/sbin/nginx" gives "nginx"; a word without a slash is kept whole.
        p.argv0 = slash == std::string::npos ? first : first.substr(slash + 1);
      }
    }
    processes.push_back(std::move(p));
  }
  return processes;
}

// The scans of one collection, made when first needed.
class ProcessTable {
 public:
  // A scan that throws leaves the optional empty, so the next call scans again. The returned
  // reference is valid as long as the table.
  const std::vector<ProcessInfo>& names() {
    if (!plain_) plain_ = scan_processes(false);
    return *plain_;
  }
  const std::vector<ProcessInfo>& with_cmdlines() {
    if (!full_) full_ = scan_processes(true);
    return *full_;
  }

 private:
  std::optional<std::vector<ProcessInfo>> plain_;
  std::optional<std::vector<ProcessInfo>> full_;
};

// Why the service is not running, or nullopt when it runs.
using Verdict = std::optional<std::string>;

Verdict check_unit(contracts::CommonUtils& common_utils, const ProcReader& host,
                   const std::string& unit) {
  // Without systemd as the service manager a unit has no state to ask for;
  // say so instead of passing on systemctl's complaint.
  if (!host.exists("/run/systemd/system")) {
    return fmt::format("systemd is not running on this host, so unit {} cannot be checked", unit);
  }
  // "--" keeps a unit name that begins with a dash from being read as an option.
  const auto r = common_utils.execute_cmd({"systemctl", "is-active", "--", unit}, true);
  const std::string state = trimmed(r.out);
  // Both must hold: a zero exit code with any other state text still counts as not running, and
  // that state becomes the reason.
  if (r.ret == 0 && state == "active") return std::nullopt;
  if (!state.empty()) return fmt::format("unit {} is {}", unit, state);
  return fmt::format("unit {} cannot be checked: {}", unit,
                     r.err.empty() ? "systemctl gave no state" : trimmed(r.err));
}

Verdict check_process(const std::string& name, ProcessTable& table) {
  // Zombie (Z) and dead (X) entries can still be in the table but no longer run the program.
  const auto alive = [](const ProcessInfo& p) { return p.state != 'Z' && p.state != 'X'; };
  // The kernel's name first; the command lines are read only when it does
  // not match (a name cut to 15 characters, a program run by an interpreter
  // or under another name).
  for (const auto& p : table.names()) {
    if (alive(p) && p.comm == name) return std::nullopt;
  }
  // This is a fresh scan, so the kernel's name is compared again: the process may have started
  // since the first one.
  for (const auto& p : table.with_cmdlines()) {
    if (alive(p) && (p.comm == name || p.argv0 == name)) return std::nullopt;
  }
  return fmt::format("no process named {} is running", name);
}

Verdict check_tcp(const std::string& name, const std::string& address, double timeout_s,
                  const Deadline* cycle) {
  // The last colon splits host from port, so "[::1]:5432" is cut at index 5 into "[::1]" and
  // "5432". An empty host (":80") or an empty port ("db:") is refused.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
    return fmt::format("tcp address '{}' is not host:port", address);
  }
  std::string host = address.substr(0, colon);
  // getaddrinfo takes an IPv6 address bare: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const std::string port = address.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name such as "http" fails to resolve.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return fmt::format("cannot resolve {}: {}", address, gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, &freeaddrinfo);
  const std::string waiting_for =
      fmt::format("the tcp check of service {} to connect to {}", name, address);
  // Rounded up so that a small positive time-out does not become zero: 0.0005 s waits 1 ms.
  const Deadline::Bound bound = bounded_wait(
      cycle, std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(timeout_s)),
      waiting_for);
  // One end time for all addresses together: if the first uses 700 ms of a 1000 ms wait, the rest
  // share 300 ms.
  const auto deadline = std::chrono::steady_clock::now() + bound.wait;
  std::string last_error = "no address";
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and poll can limit the wait.
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd, POLLOUT, 0};
        // Clamped at 0 because a negative time-out would make poll wait without limit.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready == 1) {
          // A ready socket only means that the attempt has ended; SO_ERROR tells how, 0 for
          // connected or a code such as ECONNREFUSED.
          socklen_t len = sizeof error;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        } else {
          if (ready == 0 && bound.cut) {
            ::close(fd);
            // The caller's deadline, not the service's own time-out, ended this wait, so no
            // verdict is given. The socket is closed first because this raises.
            cycle->exceeded(waiting_for);
          }
          error = ETIMEDOUT;
        }
      }
    }
    ::close(fd);
    // One address that accepts is enough. Otherwise the next is tried, and the final reason is
    // that of the last address.
    if (error == 0) return std::nullopt;
    last_error = std::strerror(error);
  }
  return fmt::format("no connection to {}: {}", address, last_error);
}

}  // namespace

Document services_section(const Document& entries, contracts::CommonUtils& common_utils,
                          const ProcReader& host, const Deadline* deadline) {
  ProcessTable table;
  Document section = Document::object();
  // All three keys are set before any return, so null entries still give a complete, empty
  // section.
  section["not_running"] = Document::array();
  section["running"] = Document::array();
  section["details"] = Document::object();
  if (entries.is_null()) return section;
  if (!entries.is_array())
    throw TypeError("the services configuration must be a list of maps, not " + dumps(entries));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Document& entry = entries[i];
    if (!entry.is_object())
      throw TypeError(fmt::format("services entry #{} must be a map, not {}", i + 1, dumps(entry)));
    const Document& name_value = get_strict(entry, "name");
    if (!name_value.is_string())
      throw TypeError(fmt::format("services entry #{}: name must be a text", i + 1));
    const std::string name = name_value.get<std::string>();
    Verdict verdict;
    // Fetches the text of the chosen check; a value of another type raises instead of counting as
    // a stopped service.
    const auto text_of = [&](const char* key) {
      const Document& v = entry.at(key);
      if (!v.is_string())
        throw TypeError(fmt::format("service {}: {} must be a text, not {}", name, key, dumps(v)));
      return v.get<std::string>();
    };
    // The first key found decides: an entry with both "unit" and "tcp" is checked by its unit
    // alone.
    if (has_key(entry, "unit")) {
      verdict = check_unit(common_utils, host, text_of("unit"));
    } else if (has_key(entry, "process")) {
      verdict = check_process(text_of("process"), table);
    } else if (has_key(entry, "tcp")) {
      verdict = check_tcp(name, text_of("tcp"),
                          util::timeout_seconds(get_lenient(entry, "timeout"), DEFAULT_TCP_TIMEOUT),
                          deadline);
    } else {
      // A missing check is reported as not running, unlike a missing name, which raises.
      verdict = "no unit, process or tcp check is configured";
    }
    if (verdict) {
      section["not_running"].push_back(name);
      // Keyed by name: two failing entries with the same name appear twice in "not_running", but
      // only the later reason is kept here.
      section["details"][name] = *verdict;
    } else {
      section["running"].push_back(name);
    }
  }
  return section;
}

}  // namespace utilities::ha::stat_utils
