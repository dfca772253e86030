// The stat collector measuring this host for real, with fakes for the
// configuration, node state, statistics and settings it reads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/fake_siblings.h"
#include "tests/support/files.h"
#include "tests/support/frozen_peers.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/deadline.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/collection.h"
#include "utilities/ha/health/node_name_map.h"
#include "utilities/ha/stat_utils/stat_utils.h"

namespace utilities::ha::stat_utils {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// MemTotal of /proc/meminfo in bytes, read here independently of the parser.
std::uint64_t meminfo_total_bytes() {
  std::istringstream in(read_file("/proc/meminfo"));
  std::string key;
  std::uint64_t kib = 0;
  // The extraction takes a key and its number, then the rest of the line (the unit) is skipped so
  // the next read starts on a key. For "MemTotal: 1000 kB" it returns 1000 * 1024 = 1024000. The
  // loop ends at a line whose second word is no number, and a file without the key gives 0.
  while (in >> key >> kib) {
    if (key == "MemTotal:") return kib * 1024;
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// Joins the real collector to the fakes and the module of the base fixture. The members depend on
// their order: dir_ is read from tmp_, and on destruction the collector goes before the folder it
// works in. The constructor body runs after all of them exist, so the collector must see changes
// made to the fakes later, as the tests rely on when they edit the configuration between
// collections.
class CollectorTest : public testing::SiblingsTest {
 protected:
  Document collect(const std::vector<std::string>& sections,
                   const Document& options = Document::object()) {
    return collector_.collect_stats(sections, options);
  }

  // The sections of the module's own come from the fixture's module.
  CollectorTest() {
    // Points the state folder at the temporary directory, so files a test puts there are the ones
    // the collector finds and nothing of the host's own state is touched.
    fakes.config.state_folder = dir_.string();
    collector_.computed_by(module, module);
  }

  testing::TempDir tmp_{"ha-collector-"};
  const fs::path dir_{tmp_.path()};
  // One collector serves the whole test and remembers its last CPU counters. The first collection
  // that includes cpu therefore differs from later ones in the same test.
  StatUtils collector_{
      {fakes.config, fakes.node, fakes.stat, fakes.tunable, fakes.common_utils, fakes.clock}};
};

TEST_F(CollectorTest, EverySectionOfBothListsUnderItsName) {
  for (const auto* list : {&health::DEFAULT_METRICS_LIST, &health::ON_DEMAND_METRICS_LIST}) {
    const Document result = collect(*list, {{"is_ui_call", true}});
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) keys.push_back(key);
    // Compared as vectors, so the order of the sections has to match the requested list too, and a
    // missing or an additional section fails as well.
    EXPECT_EQ(keys, *list);
  }
  const Document r = collect(health::DEFAULT_METRICS_LIST);
  // What the status colour reads is always there, as lists.
  EXPECT_TRUE(r["services"]["not_running"].is_array());
  EXPECT_TRUE(r["connectivity"]["not_connected"].is_array());
  EXPECT_EQ(r["connectivity"], (Document{{"connected", {"postgres", "elasticsearch", "rabbitmq"}},
                                         {"not_connected", Document::array()}}));
  EXPECT_TRUE(r["replication_stat"].is_null());  // SQLite: no postgres section
  EXPECT_TRUE(r["remote"].is_null());            // no other_nodes_health option
  // The module's monitor collection runs on it as it stands.
  contracts::Siblings bundle = fakes.bundle();
  // The module and the collector need each other, so the circle is closed in steps: the copied
  // bundle gets the real collector, the module is built on that bundle, and the collector is then
  // told to take the module's sections from it instead of from the fixture's module.
  bundle.stat_utils = &collector_;
  health::Module over_it(bundle);
  collector_.computed_by(over_it, over_it);
  const Document record = over_it._retrieve_system_health(
      {{"monitor_heartbeat_miss", true}, {"other_nodes_health", nullptr}});
  EXPECT_EQ(record["status"], consts::NODE_HEALTH_GREEN) << dumps(record);
  // The record holds the default sections plus two keys of the module's own, one of which is the
  // status checked above. A new key in the record has to be counted here.
  EXPECT_EQ(record.size(), health::DEFAULT_METRICS_LIST.size() + 2);
}

TEST_F(CollectorTest, FiguresAgreeWithTheHost) {
  const Document r = collect({"memory", "ram", "swap", "disk", "cpu", "processes", "misc_stat"});
  // Fatal, because a section that could not be read holds an error text instead of figures, and
  // the typed reads below would throw instead of reporting what went wrong.
  ASSERT_FALSE(r["memory"]["ram"].contains("error")) << dumps(r["memory"]);
  EXPECT_EQ(r["memory"]["ram"]["total"].get<std::uint64_t>(), meminfo_total_bytes());
  // The short sections ram and swap repeat the parts of memory. Within one collection they must be
  // equal, even for figures that change from moment to moment.
  EXPECT_EQ(r["ram"]["total"], r["memory"]["ram"]["total"]);
  EXPECT_EQ(r["swap"]["total"], r["memory"]["swap"]["total"]);
  for (const char* key : {"total", "used", "free", "available", "used_pct"}) {
    EXPECT_TRUE(r["ram"].contains(key)) << key;
  }
  EXPECT_LE(r["ram"]["used"].get<std::uint64_t>(), r["ram"]["total"].get<std::uint64_t>());

  ASSERT_TRUE(r["disk"].is_array()) << dumps(r["disk"]);
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  const auto it = std::find_if(r["disk"].begin(), r["disk"].end(),
                               [](const Document& d) { return d["mount"] == "/"; });
  ASSERT_NE(it, r["disk"].end()) << dumps(r["disk"]);
  // f_blocks counts in units of f_frsize, not of f_bsize. The cast comes before the multiplication
  // so that the product is 64 bits wide: 2000000 blocks of 4096 bytes are 8192000000 bytes, more
  // than 32 bits hold. The total can be compared exactly because, unlike the free space, it does
  // not move while the host works.
  EXPECT_EQ((*it)["total"].get<std::uint64_t>(),
            static_cast<std::uint64_t>(root.f_blocks) * root.f_frsize);
  // File systems that live in memory or in the kernel are no disks and must have been filtered
  // out, whatever else this host has mounted.
  for (const auto& d : r["disk"]) {
    EXPECT_NE(d["fstype"], "proc");
    EXPECT_NE(d["fstype"], "tmpfs");
    EXPECT_NE(d["fstype"], "cgroup");
    EXPECT_LE(d["used"].get<std::uint64_t>(), d["total"].get<std::uint64_t>());
  }

  EXPECT_EQ(r["cpu"]["count"].get<long>(), ::sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_TRUE(r["cpu"]["usage_pct"].is_null());  // first collection of this collector
  std::istringstream loadavg(read_file("/proc/loadavg"));
  // Starts at -1, so that a load average that could not be read misses the tolerance of 0.5 even
  // on an idle host with a load of 0.
  double load_1 = -1;
  loadavg >> load_1;
  EXPECT_NEAR(r["cpu"]["load_1"].get<double>(), load_1, 0.5);

  const Document& p = r["processes"];
  std::int64_t by_state = 0;
  for (const auto& [state, count] : p["states"].items()) by_state += count.get<std::int64_t>();
  EXPECT_EQ(by_state, p["threads"].get<std::int64_t>());  // states are counted per thread
  // A process has at least one thread, so the number of threads cannot be below the number of
  // processes.
  EXPECT_GE(p["threads"].get<std::int64_t>(), p["total"].get<std::int64_t>());
  EXPECT_GE(p["states"]["running"].get<int>(), 1);  // this test
  std::int64_t processes = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string n = e.path().filename().string();
    // A folder under /proc stands for a process when its name is made of digits alone: "4711" has
    // no other character and counts 1, while "self" has one at position 0 and counts 0.
    processes += n.find_first_not_of("0123456789") == std::string::npos ? 1 : 0;
  }
  // Counted a moment apart on a live host: near, not equal.
  EXPECT_NEAR(static_cast<double>(p["total"].get<std::int64_t>()), static_cast<double>(processes),
              10);

  std::istringstream uptime(read_file("/proc/uptime"));
  double seconds = 0;
  uptime >> seconds;
  // The two readings are taken moments apart, hence the tolerance of 2 seconds. The readable form
  // below is compared with the seconds from the same collection, so there it can be exact.
  EXPECT_NEAR(r["misc_stat"]["uptime"]["seconds"].get<double>(), seconds, 2);
  EXPECT_EQ(r["misc_stat"]["uptime"]["human_readable"],
            human_readable_uptime(r["misc_stat"]["uptime"]["seconds"].get<double>()));
  EXPECT_TRUE(r["misc_stat"]["sme_cert_status"].is_null());  // no certificate configured
}

TEST_F(CollectorTest, CpuUsageFromTheChangeSinceThePreviousCollection) {
  EXPECT_TRUE(collect({"cpu"})["cpu"]["usage_pct"].is_null());
  // Work (not sleep) until the kernel has counted at least one more tick.
  const auto ticks = [] { return parse_proc_stat(read_file("/proc/stat")).cpu.total; };
  const auto start = ticks();
  // Reading and parsing the file is the work itself. The bound of 100000 rounds keeps a counter
  // that stands still from hanging the test; the check for a number then fails instead.
  for (int i = 0; i < 100000 && ticks() == start; ++i) {
  }
  const Document usage = collect({"cpu"})["cpu"]["usage_pct"];
  ASSERT_TRUE(usage.is_number()) << dumps(usage);
  EXPECT_GE(usage.get<double>(), 0.0);
  EXPECT_LE(usage.get<double>(), 100.0);
}

// The monitor's reading kept in the state folder: a single run (a new
// collector) reports usage from its second run on; an interactive collection
// uses a recent kept reading, else samples briefly, and writes nothing.
TEST_F(CollectorTest, CpuUsageAcrossRunsFromTheReadingKeptInTheStateFolder) {
  const state::StateFolder folder(dir_.string());
  const auto ticks = [] { return parse_proc_stat(read_file("/proc/stat")).cpu.total; };
  const auto work_one_tick = [&] {
    const auto start = ticks();
    for (int i = 0; i < 100000 && ticks() == start; ++i) {
    }
  };
  // Builds a new collector on each call, as a separate run of the program would, so no earlier
  // counters are held in memory. A figure can then come from the state folder or from a brief
  // sample, depending on the sampling chosen before the collection.
  const auto run = [&](CpuSampling sampling) {
    StatUtils once{
        {fakes.config, fakes.node, fakes.stat, fakes.tunable, fakes.common_utils, fakes.clock}};
    once.use_cpu_sampling(sampling, &folder);
    return once.collect_stats({"cpu"}, Document::object())["cpu"]["usage_pct"];
  };

  // Nothing kept: the first monitor run reports null and keeps its reading.
  EXPECT_TRUE(run(CpuSampling::kept).is_null());
  const auto first = folder.cpu_sample();
  ASSERT_TRUE(first.has_value());
  // The kernel ends this file with a newline, which the kept reading does not carry, so it is cut
  // off before the comparison.
  std::string boot_id = read_file("/proc/sys/kernel/random/boot_id");
  while (!boot_id.empty() && boot_id.back() == '\n') boot_id.pop_back();
  EXPECT_EQ(first->boot_id, boot_id);
  EXPECT_EQ(first->taken_at, fakes.clock.now);
  work_one_tick();
  // Ticks come from the real kernel but the time stamp from the fake clock. Both have to move: the
  // tick makes a usage computable, and the 300 seconds let the check on taken_at tell the new
  // reading from the first one.
  fakes.clock.now += 300;
  const Document second = run(CpuSampling::kept);
  ASSERT_TRUE(second.is_number()) << dumps(second);
  EXPECT_GE(second.get<double>(), 0.0);
  EXPECT_LE(second.get<double>(), 100.0);
  ASSERT_TRUE(folder.cpu_sample().has_value());
  EXPECT_EQ(folder.cpu_sample()->taken_at, fakes.clock.now);

  // A reading of another boot is never used.
  auto other_boot = *folder.cpu_sample();
  // Everything but the boot id stays valid, so the id alone must cause the null. The kernel's
  // counters start again at boot, and a difference across two boots would mean nothing.
  other_boot.boot_id = "another-boot";
  folder.save_cpu_sample(other_boot);
  EXPECT_TRUE(run(CpuSampling::kept).is_null());

  // Interactive: the recent kept reading, without writing; an old one (or
  // none) gives way to a brief sample of its own. Either way a figure.
  const auto kept = folder.cpu_sample();
  work_one_tick();
  fakes.clock.now += 60;
  const Document recent = run(CpuSampling::recent_or_brief);
  EXPECT_TRUE(recent.is_number()) << dumps(recent);
  EXPECT_EQ(folder.cpu_sample(), kept) << "an interactive collection wrote the state folder";
  // Written in terms of the constant, so the reading is past the limit whatever its value. The
  // figure then has to come from a brief sample.
  fakes.clock.now += CpuSampler::RECENT_SECONDS + 1;
  EXPECT_TRUE(run(CpuSampling::recent_or_brief).is_number());
  std::filesystem::remove(dir_ / state::StateFolder::CPU_SAMPLE_FILE);
  EXPECT_TRUE(run(CpuSampling::recent_or_brief).is_number());
  // The brief sample is not stored even when nothing was kept; otherwise an interactive call would
  // shift the interval the monitor measures over.
  EXPECT_FALSE(folder.cpu_sample().has_value());
}

// A listening loopback socket (kept open) and a port nothing listens on.
struct Ports {
  Ports() {
    // Close-on-exec keeps a command started during the test from inheriting the socket and holding
    // the port open after the destructor has closed it.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 4);
    // The socket was bound to port 0, which lets the kernel pick a free port. getsockname reads
    // back which one it chose, and the field is in network byte order, hence ntohs.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    open = ntohs(addr.sin_port);
    // This second socket is bound but never listens, and is closed once its port is known, so a
    // connection to that port is refused. It is chosen while the listener is open, which keeps the
    // two ports different.
    const int other = ::socket(AF_INET, SOCK_STREAM, 0);
    // addr still holds the listener's port from getsockname. Without the reset the second bind
    // would ask for a port already in use.
    addr.sin_port = 0;
    ::bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(other, reinterpret_cast<sockaddr*>(&addr), &len);
    closed = ntohs(addr.sin_port);
    ::close(other);
  }
  ~Ports() { ::close(listener); }
  int listener = -1;
  int open = 0;
  int closed = 0;
};

// This process's kernel name and the base name of its first command-line word.
std::pair<std::string, std::string> own_names() {
  std::string comm = read_file("/proc/self/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  const std::string cmdline = read_file("/proc/self/cmdline");
  // The words of a command line are separated by NUL bytes, so the first ends at the first NUL.
  // "/tmp/bin/collector_test" becomes "collector_test"; without a slash rfind gives npos, and npos
  // + 1 wraps to 0, which keeps the whole word.
  const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
  return {comm, argv0.substr(argv0.rfind('/') + 1)};
}

TEST_F(CollectorTest, ServicesByProcessAddressAndUnit) {
  Ports ports;
  const auto [comm, argv0] = own_names();
  const bool systemd = fs::exists("/run/systemd/system");
  // The answer systemctl is-active gives for a stopped unit: exit code 3 and the state on a line
  // of its own. The newline must not reach the details text checked below.
  fakes.common_utils.default_result = {3, "inactive\n", ""};
  // One service for each way a check can end. A process matches by its kernel name or by the base
  // name of its command, and the whole name has to agree: the suffix "-not" is enough to miss. An
  // entry with no check at all counts as not running, with a reason.
  fakes.config.sections["services"] = Document::array({
      {{"name", "this test"}, {"process", comm}},
      {{"name", "this test by its command line"}, {"process", argv0 + "-not"}},
      {{"name", "this program"}, {"process", argv0}},
      {{"name", "ghost"}, {"process", "no-such-process-4711"}},
      {{"name", "listener"}, {"tcp", "127.0.0.1:" + std::to_string(ports.open)}},
      {{"name", "closed"}, {"tcp", "127.0.0.1:" + std::to_string(ports.closed)}, {"timeout", 0.5}},
      {{"name", "unit"}, {"unit", "rabbitmq-server.service"}},
      {{"name", "unchecked"}},
  });
  const Document s = collect({"services"})["services"];
  EXPECT_EQ(s["running"], (Document{"this test", "this program", "listener"}));
  EXPECT_EQ(s["not_running"],
            (Document{"this test by its command line", "ghost", "closed", "unit", "unchecked"}));
  EXPECT_EQ(s["details"]["ghost"], "no process named no-such-process-4711 is running");
  EXPECT_NE(s["details"]["closed"].get<std::string>().find("Connection refused"), std::string::npos)
      << dumps(s);
  EXPECT_EQ(s["details"]["unchecked"], "no unit, process or tcp check is configured");
  // Whether a unit can be asked about depends on the host, and a container often has no systemd.
  // The unit is not running in both cases, so the lists above hold either way and the reason alone
  // differs.
  if (systemd) {
    // The "--" ends the options, so a unit name that starts with a dash would still be read as a
    // name.
    EXPECT_EQ(fakes.log.args_of("common_utils.execute_cmd"),
              (Document{{"systemctl", "is-active", "--", "rabbitmq-server.service"}, true}));
    EXPECT_EQ(s["details"]["unit"], "unit rabbitmq-server.service is inactive");
  } else {
    // No service manager to ask: no process is started and the reason says so.
    EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0U);
    EXPECT_EQ(
        s["details"]["unit"],
        "systemd is not running on this host, so unit rabbitmq-server.service cannot be checked");
  }
}

TEST_F(CollectorTest, ServicesConfigurationFaultsAreRaised) {
  // An object where a list belongs, an entry without a name and a tcp address given as a number
  // are mistakes in the configuration. They are thrown to the caller, unlike a failing check,
  // which is a finding about the service.
  fakes.config.sections["services"] = {{"name", "not a list"}};
  EXPECT_THROW(collect({"services"}), TypeError);
  fakes.config.sections["services"] = Document::array({{{"process", "postgres"}}});
  EXPECT_THROW(collect({"services"}), KeyError);
  fakes.config.sections["services"] = Document::array({{{"name", "x"}, {"tcp", 5432}}});
  EXPECT_THROW(collect({"services"}), TypeError);
  // A configuration without the section is no mistake: it gives the same three keys, all empty, so
  // readers of the result need no special case.
  fakes.config.sections.erase("services");
  EXPECT_EQ(collect({"services"})["services"], (Document{{"not_running", Document::array()},
                                                         {"running", Document::array()},
                                                         {"details", Document::object()}}));
}

TEST_F(CollectorTest, ReplicationOnlyOnThePrimaryOfItsOwnPostgres) {
  fakes.stat.stat_for_primary =
      Document::array({{{"node_id", "node-2"}, {"total_lag_in_bytes", 0}}});
  struct Case {
    const char* name;
    Document postgres;
    bool primary;
    bool asks_stat;
  };
  // The secondary and the last case share one database configuration and differ in the role alone,
  // so both conditions are shown to be needed: the node is primary, and the database is its own
  // PostgreSQL.
  const std::vector<Case> cases = {
      {"SQLite (no section)", nullptr, true, false},
      {"SQLite (no host)", {{"dbname", "x"}}, true, false},
      {"external database", {{"host", "db.example"}, {"external", true}}, true, false},
      {"secondary", {{"host", "127.0.0.1"}, {"external", false}}, false, false},
      {"primary on its own database", {{"host", "127.0.0.1"}, {"external", false}}, true, true},
  };
  for (const auto& c : cases) {
    // Clears the recorded calls so that the count below belongs to this case alone.
    fakes.log.clear();
    fakes.config.sections["postgres"] = c.postgres;
    fakes.node.primary_node_id = c.primary ? fakes.node.self_node_id : "someone-else";
    const Document r = collect({"replication_stat"});
    EXPECT_EQ(r["replication_stat"], c.asks_stat ? fakes.stat.stat_for_primary : Document(nullptr))
        << c.name;
    EXPECT_EQ(fakes.log.count("stat.get_stat_for_primary"), c.asks_stat ? 1U : 0U) << c.name;
  }
  // Relies on the loop ending with the primary on its own database, the one case that asks for the
  // statistics. The error leaves the collection here, whereas the same error type in the vacuum
  // section becomes that section's text.
  fakes.log.fail_on("stat.get_stat_for_primary",
                    [] { throw OperationalError("replication view unreadable"); });
  EXPECT_THROW(collect({"replication_stat"}), OperationalError);
}

TEST_F(CollectorTest, RemoteFromTheOtherNodesHealthOption) {
  module.NODE_ID_TO_NODE_NAME_MAP.set("node-2", "beta");
  fakes.cluster.other_nodes =
      Document::array({{{"nodeId", "node-2"}, {"status", "online"}, {"role", "secondary"}}});
  // The option brings just the id and the time last heard. The name comes from the map, status and
  // role from the cluster's list, and the delay from the clock: 1766000000 - 1765999940 = 60
  // seconds.
  const Document options = {
      {"monitor_heartbeat_miss", true},
      {"other_nodes_health", {{"node_id", "node-2"}, {"timestamp", 1766000000 - 60}}}};
  const Document remote = collect({"remote"}, options)["remote"];
  EXPECT_EQ(remote, Document::array({{{"node_id", "node-2"},
                                      {"node_name", "beta"},
                                      {"status", "online"},
                                      {"role", "secondary"},
                                      {"missed", false},
                                      {"delay", 60},
                                      {"last_known_timestamp", 1766000000 - 60}}}));
  EXPECT_TRUE(collect({"remote"}, {{"other_nodes_health", nullptr}})["remote"].is_null());
  // A node missing from the name map cannot be described: said in the section.
  const Document unknown =
      collect({"remote"}, {{"other_nodes_health", {{"node_id", "node-9"}, {"timestamp", 1}}}});
  EXPECT_NE(unknown["remote"]["error"].get<std::string>().find("node-9"), std::string::npos)
      << dumps(unknown);
}

TEST_F(CollectorTest, WorkflowQueuesAndVacuum) {
  fakes.stat.vacuum_status = {{"supported", true}, {"autovacuum", true}};
  const Document r = collect({"workflow", "mq", "vacuum"});
  EXPECT_EQ(r["workflow"]["mq"], (Document{{"total_size", nullptr},
                                           {"queues", Document::object()},
                                           {"error", "no message queue is configured"}}));
  EXPECT_EQ(r["workflow"]["vacuum"], fakes.stat.vacuum_status);
  EXPECT_EQ(r["mq"], r["workflow"]["mq"]);
  EXPECT_EQ(r["vacuum"], fakes.stat.vacuum_status);
  EXPECT_EQ(fakes.log.count("stat.get_vacuum_status"), 1U);  // once per collection

  // The vacuum status is shared between sections within one collection but not kept for the next,
  // so this new collection asks again and meets the failure.
  fakes.log.fail_on("stat.get_vacuum_status", [] { throw OperationalError("no database"); });
  EXPECT_EQ(collect({"vacuum"})["vacuum"], (Document{{"error", "no database"}}));
}

// A self-signed certificate that expires at `not_after` (seconds since the epoch).
void write_certificate(const std::string& path, std::time_t not_after) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // The fatal assertions need a function that returns void, and they leave this helper alone: the
  // calling test goes on after a failure here.
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Starts the validity 400 days before its end. For a certificate that expires 400 days from now
  // this is exactly now; for the shorter ones it lies in the past.
  ASN1_TIME_set(X509_getm_notBefore(cert), not_after - 400 * 86400);
  ASN1_TIME_set(X509_getm_notAfter(cert), not_after);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("appliance"), -1, -1, 0);
  // The issuer is the certificate's own subject, which with its own key makes it self-signed.
  // Signing has to come after all fields are set, because the signature covers them.
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  PEM_write_X509(f, cert);
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
}

TEST_F(CollectorTest, CertificateStatusFromThePem) {
  const std::string pem = (dir_ / "appliance.pem").string();
  const auto now = static_cast<std::time_t>(fakes.clock.now);  // Dec-17-2025 19:33:20 UTC
  struct Case {
    std::time_t not_after;
    Document settings;
    Document expected;
  };
  // The second and third case have the same expiry, 10 days ahead. With the configured 30 days it
  // is expiring soon, and with 5 days in the settings it is valid, so the setting wins over the
  // configuration. One second past the expiry is already expired.
  const std::vector<Case> cases = {
      {now + 400 * 86400,
       Document::object(),
       {{"expiry_status", "valid"}, {"expiry_date", "Jan-21-2027 19:33:20 UTC"}}},
      {now + 10 * 86400,
       Document::object(),
       {{"expiry_status", "expiring_soon"}, {"expiry_date", "Dec-27-2025 19:33:20 UTC"}}},
      {now + 10 * 86400,
       {{"certificate_expiring_days", 5}},
       {{"expiry_status", "valid"}, {"expiry_date", "Dec-27-2025 19:33:20 UTC"}}},
      {now - 1,
       Document::object(),
       {{"expiry_status", "expired"}, {"expiry_date", "Dec-17-2025 19:33:19 UTC"}}},
  };
  fakes.config.sections["certificate"] = {{"file", pem}, {"expiring_soon_days", 30}};
  for (const auto& c : cases) {
    write_certificate(pem, c.not_after);
    fakes.tunable.settings = c.settings;
    EXPECT_EQ(collect({"misc_stat"})["misc_stat"][consts::NODE_HEALTH_MISC_SME_CERT_STATUS],
              c.expected)
        << c.not_after;
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // collection reads it. The file can be read but holds no certificate, which must give another
  // reason than the removed file further down.
  std::ofstream(pem) << "not a certificate\n";
  const Document broken = collect({"misc_stat"})["misc_stat"]["sme_cert_status"];
  EXPECT_TRUE(broken["expiry_status"].is_null());
  EXPECT_NE(broken["error"].get<std::string>().find("holds no PEM certificate"), std::string::npos)
      << dumps(broken);
  fs::remove(pem);
  EXPECT_NE(collect({"misc_stat"})["misc_stat"]["sme_cert_status"]["error"].get<std::string>().find(
                "cannot read"),
            std::string::npos);
}

// A wait that the deadline of the unit of work ended is no measurement:
// whichever section it was in, it passes out of the collection rather than
// becoming the section's error text (what the collector does with the
// component's other errors, which the last case shows).
TEST_F(CollectorTest, ADeadlinePassedInAnySectionEndsTheCollection) {
  // A readable certificate is needed for misc_stat to get as far as asking for the settings, which
  // is the call made to fail in that case.
  const std::string pem = (dir_ / "appliance.pem").string();
  write_certificate(pem, static_cast<std::time_t>(fakes.clock.now) + 400 * 86400);
  fakes.config.sections["certificate"] = {{"file", pem}};
  fakes.config.sections["services"] =
      Document::array({{{"name", "broker"}, {"unit", "x.service"}}});
  const bool systemd = fs::exists("/run/systemd/system");
  const struct {
    const char* section;
    const char* call;
  } cases[] = {
      {"vacuum", "stat.get_vacuum_status"},
      {"workflow", "stat.get_vacuum_status"},
      {"space_requirement", "stat.get_vacuum_status"},
      {"misc_stat", "tunable.get_ha_settings"},
      {"connectivity", "mq.can_connect_to_mq"},
      {"services", "common_utils.execute_cmd"},
  };
  // The space requirement reads the vacuum status on the node's own PostgreSQL.
  fakes.config.sections["postgres"] = {{"host", "127.0.0.1"}};
  for (const auto& c : cases) {
    // Without systemd the unit check starts no command, so the prepared failure would never be
    // thrown and the expectation could not hold.
    if (std::string(c.section) == "services" && !systemd) continue;  // no unit is asked
    SCOPED_TRACE(c.section);
    fakes.log.fail_on(
        c.call, [] { throw DeadlineExceeded("the cycle's deadline passed"); }, 1);
    EXPECT_THROW(collect({c.section}), DeadlineExceeded);
  }
  fakes.log.fail_on(
      "stat.get_vacuum_status", [] { throw OperationalError("no database"); }, 1);
  EXPECT_EQ(collect({"vacuum"})["vacuum"], (Document{{"error", "no database"}}));
}

// A tcp check whose packets are dropped: its own time-out makes the service
// not running, as ever; the deadline of the unit of work cutting it raises,
// naming the service and the address.
TEST_F(CollectorTest, ATcpCheckCutByTheDeadlineRaises) {
  Ports ports;
  // Dropped packets leave the connection attempt waiting, where a closed port would be refused at
  // once. That wait is what the two time limits of this test compete to end.
  testing::DroppedPackets dropped(ports.open);
  ASSERT_TRUE(dropped.available()) << "no nftables rule (root and nftables): " << dropped.error();
  const std::string address = "127.0.0.1:" + std::to_string(ports.open);
  fakes.config.sections["services"] =
      Document::array({{{"name", "search"}, {"tcp", address}, {"timeout", 0.3}}});
  const Document down = collect({"services"})["services"];
  EXPECT_EQ(down["not_running"], Document{"search"});
  EXPECT_EQ(down["details"]["search"], "no connection to " + address + ": Connection timed out");

  Deadline deadline;
  StatUtils bound{
      {fakes.config, fakes.node, fakes.stat, fakes.tunable, fakes.common_utils, fakes.clock}};
  bound.bound_by(&deadline);
  // The check may now take 30 seconds while the deadline passes after 300 milliseconds, so the
  // deadline is sure to end the wait first.
  fakes.config.sections["services"] =
      Document::array({{{"name", "search"}, {"tcp", address}, {"timeout", 30}}});
  const ScopedDeadline scope(deadline, Deadline::Clock::now() + std::chrono::milliseconds(300),
                             "the test's deadline");
  const auto started = Deadline::Clock::now();
  try {
    bound.collect_stats({"services"}, Document::object());
    ADD_FAILURE() << "no DeadlineExceeded";
  } catch (const DeadlineExceeded& error) {
    EXPECT_EQ(std::string(error.what()),
              "the test's deadline passed while waiting for the tcp check of service search to "
              "connect to " +
                  address);
  }
  // The limit lies below the check's own 30 seconds, so a wait that ignored the deadline fails
  // here, and far above 300 milliseconds, so a slow host does not.
  EXPECT_LT(Deadline::Clock::now() - started, std::chrono::seconds(20));
}

TEST_F(CollectorTest, SpaceRequirementOfTheStateFolder) {
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir_.c_str(), &vfs), 0);
  // The stream is closed within the statement, so all 8192 bytes are written before the
  // collection. That size is the space required further down.
  std::ofstream(dir_ / "ha-health.db") << std::string(8192, 'x');
  const Document s = collect({"space_requirement"})["space_requirement"];
  EXPECT_EQ(s["state_dir"], dir_.string());
  // f_bavail leaves out the blocks reserved for root. Other processes write to the same disk
  // between the two readings, hence the tolerance of 64 MiB.
  EXPECT_NEAR(static_cast<double>(s["free"].get<std::uint64_t>()),
              static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize),
              64.0 * 1024 * 1024);
  EXPECT_EQ(s["required"], 8192);
  EXPECT_EQ(s["sufficient"], true);

  // On the node's PostgreSQL the health table's size decides, when known.
  fakes.config.sections["postgres"] = {{"host", "127.0.0.1"}};
  // 2 to the power of 60 bytes is far more than the disk has free, so the answer must be no. The
  // LL suffix is needed because shifting a plain int that far is undefined.
  fakes.stat.vacuum_status = {{"supported", true}, {"health_table", {{"total_bytes", 1LL << 60}}}};
  const Document pg = collect({"space_requirement"})["space_requirement"];
  EXPECT_EQ(pg["required"], 1LL << 60);
  EXPECT_EQ(pg["sufficient"], false);
  fakes.stat.vacuum_status = {{"supported", true}};
  const Document unknown = collect({"space_requirement"})["space_requirement"];
  // An unknown size leaves both answers null, with a note, so that it is not mistaken for enough
  // or for too little space.
  EXPECT_TRUE(unknown["required"].is_null());
  EXPECT_TRUE(unknown["sufficient"].is_null());
  EXPECT_EQ(unknown["note"], "the database does not report the health table's size");
}

// The host figures of a collector rooted on the captured /proc of tests/data
// (two process folders, no systemd): exact, whatever host runs the test.
TEST_F(CollectorTest, HostFiguresFromAFixtureTree) {
  StatUtils rooted(
      {fakes.config, fakes.node, fakes.stat, fakes.tunable, fakes.common_utils, fakes.clock},
      ProcReader(HA_TEST_DATA_DIR));
  fakes.config.sections["services"] =
      Document::array({{{"name", "broker"}, {"unit", "rabbitmq-server.service"}}});
  const std::vector<std::string> sections = {"cpu",  "memory",    "processes",
                                             "disk", "misc_stat", "services"};
  const Document r = rooted.collect_stats(sections, Document::object());
  EXPECT_EQ(r["cpu"], (Document{{"count", 2},
                                {"load_1", 0.52},
                                {"load_5", 1.25},
                                {"load_15", 2.0},
                                {"usage_pct", nullptr}}));
  // Compared as text, which also fixes the order of the keys and the rounding. Used memory is
  // total minus available, not minus free: 16696807424 - 10113576960 = 6583230464, which is 39.43
  // percent of the total. Swap has no available figure, so there it is total minus free.
  EXPECT_EQ(dumps(r["memory"]),
            R"({"ram": {"total": 16696807424, "used": 6583230464, "free": 1233215488, )"
            R"("available": 10113576960, "used_pct": 39.43}, "swap": {"total": 2147479552, )"
            R"("used": 536870912, "free": 1610608640, "used_pct": 25.0}})");
  // The thread states add up to the threads: 2 running and 0 blocked leave 812 - 2 = 810 others.
  EXPECT_EQ(r["processes"],
            (Document{{"total", 2},
                      {"threads", 812},
                      {"states", {{"running", 2}, {"blocked", 0}, {"other", 810}}}}));
  // Of the captured mounts only the root stores files on a disk and is there.
  ASSERT_TRUE(r["disk"].is_array()) << dumps(r["disk"]);
  ASSERT_EQ(r["disk"].size(), 1U) << dumps(r["disk"]);
  EXPECT_EQ(r["disk"][0]["mount"], "/");
  EXPECT_EQ(r["disk"][0]["device"], "overlay");
  // 273906 seconds are 3 days (259200) and 14706 seconds, which are 4 hours (14400), 5 minutes
  // (300) and 6 seconds.
  EXPECT_EQ(r["misc_stat"]["uptime"],
            (Document{{"seconds", 273906}, {"human_readable", "3 days, 04:05:06"}}));
  // No /run/systemd/system under the root: no command is started for a unit.
  EXPECT_EQ(r["services"]["details"]["broker"],
            "systemd is not running on this host, so unit rabbitmq-server.service cannot be "
            "checked");
  EXPECT_EQ(fakes.log.count("common_utils.execute_cmd"), 0U);
  // The same counters again: no tick has passed.
  EXPECT_TRUE(rooted.collect_stats({"cpu"}, Document::object())["cpu"]["usage_pct"].is_null());
}

TEST_F(CollectorTest, FilesMissingUnderTheRootAreRecordedInTheirSections) {
  // The root is put in front of the usual paths. The temporary directory holds no proc folder, so
  // the reads made through it fail, and the messages must name the path under the root.
  StatUtils rooted(
      {fakes.config, fakes.node, fakes.stat, fakes.tunable, fakes.common_utils, fakes.clock},
      ProcReader(dir_.string() + "/"));
  const Document r =
      rooted.collect_stats({"cpu", "ram", "disk", "processes", "misc_stat"}, Document::object());
  const std::string missing = ": No such file or directory";
  EXPECT_EQ(r["cpu"],
            (Document{{"error", "cannot read " + dir_.string() + "/proc/stat" + missing}}));
  EXPECT_EQ(r["ram"],
            (Document{{"error", "cannot read " + dir_.string() + "/proc/meminfo" + missing}}));
  EXPECT_EQ(r["disk"],
            (Document{{"error", "cannot read " + dir_.string() + "/proc/filesystems" + missing}}));
  // The process counts need /proc/stat as well, so both sections report the same file.
  EXPECT_EQ(r["processes"], r["cpu"]);
  // Here the error stays inside uptime and does not replace the section, because the other parts
  // of misc_stat do not depend on that file. The two figures are kept as null so the keys are
  // still there.
  EXPECT_EQ(r["misc_stat"]["uptime"],
            (Document{{"seconds", nullptr},
                      {"human_readable", nullptr},
                      {"error", "cannot read " + dir_.string() + "/proc/uptime" + missing}}));
}

TEST_F(CollectorTest, CallerFaults) {
  try {
    // Names are matched as they stand, without trimming, so the leading space makes this one
    // unknown. The message puts the name in quotes, which makes such a space visible.
    collect({"cpu", " disk"});
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("' disk'"), std::string::npos) << e.what();
  }
  EXPECT_THROW(collect({""}), ValueError);
  // Options must be an object even when there are none to give; an empty array is refused. An
  // empty list of sections, by contrast, is a valid request and gives an empty object.
  EXPECT_THROW(collector_.collect_stats({"cpu"}, Document::array()), TypeError);
  EXPECT_EQ(collect({}), Document::object());
}

}  // namespace
}  // namespace utilities::ha::stat_utils
