// ha-health status as a whole process: verdict and exit status, the three
// renderings, colour on and off a terminal, the watch loop and its ends.
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "tests/cli/pg_pair.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/health/human_units.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::contracts::CommandResult;

constexpr const char* NODE_ID = "status-node-1";
// The longest that a wait may take, not a delay: the loops poll and go on as soon as their
// condition holds.
constexpr auto LIMIT = std::chrono::seconds(60);

std::string describe(const CommandResult& r) {
  return "exit " + std::to_string(r.ret) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

// The defaults describe a run that did not end by itself, so a caller that checks exited and
// status fails on a run that had to be killed.
struct ExitedRun {
  bool exited = false;  // ended by itself, not by a signal
  int status = -1;
  std::string out;
};

// Waits for `pid` at most LIMIT, killing it after that.
void reap(pid_t pid, ExitedRun& run) {
  const auto deadline = std::chrono::steady_clock::now() + LIMIT;
  int wstatus = 0;
  // With WNOHANG, waitpid() returns 0 while the child still runs, which lets the loop look at the
  // deadline between two polls.
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      // Leaves exited false and status -1: the SIGKILL sent here must not pass for an end of the
      // program's own.
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  run.exited = WIFEXITED(wstatus);
  run.status = run.exited ? WEXITSTATUS(wstatus) : -1;
}

// The pointers lead into the caller's strings, so argv must outlive the result and stay unchanged
// until execv() has run. execv() finds the end of the list by the null pointer.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
  std::vector<char*> out;
  for (auto& arg : argv) out.push_back(arg.data());
  out.push_back(nullptr);
  return out;
}

// Gives each test a node of its own: a fresh folder holds the configuration and the state, and the
// variables that could redirect the program are set or cleared. The constructor can write the file
// because config_ is already initialised when its body runs.
class StatusCliTest : public ::testing::Test {
 protected:
  StatusCliTest() { use_name("status-test-node"); }

  void use_name(const std::string& toml_name) {
    write_file(config_, std::string("[node]\nid = \"") + NODE_ID + "\"\nname = \"" + toml_name +
                            "\"\n\n[logging]\nlevel = \"warning\"\nstderr = true\n");
  }

  // The program's path comes first because on_terminal() and the pipe test hand this list to
  // execv() as it is. Callers that start the program through the harness drop that first element.
  std::vector<std::string> args(const std::vector<std::string>& more) const {
    std::vector<std::string> all{HA_HEALTH_BIN, "--config", config_};
    all.insert(all.end(), more.begin(), more.end());
    return all;
  }

  CommandResult ha(const std::vector<std::string>& more) {
    std::vector<std::string> all = args(more);
    all.erase(all.begin());
    return run_ha_health(all);
  }

  // Standard output on a pseudo-terminal, read to its end.
  ExitedRun on_terminal(const std::vector<std::string>& more) {
    // The argument list is built before the fork, so that the child has nothing left to do but
    // execv().
    std::vector<std::string> argv = args(more);
    std::vector<char*> cargv = c_argv(argv);
    int master = -1;
    // forkpty() puts the child's standard input, output and error on the new terminal, so run.out
    // holds error messages as well as the normal output.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execv(cargv[0], cargv.data());
      ::_exit(127);
    }
    ExitedRun run;
    if (pid < 0) {
      ADD_FAILURE() << "forkpty failed";
      return run;
    }
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n <= 0) break;  // EIO once the child has closed the terminal
      run.out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(master);
    // Comes after the output has been read to its end: a child that fills the terminal's buffer
    // blocks in write(), and waiting for it first would run into the limit.
    reap(pid, run);
    return run;
  }

  TempDir dir_;
  std::string config_ = dir_.path() + "/node.toml";
  ScopedEnv state_env_{"HA_HEALTH_STATE_DIR", dir_.path() + "/state"};
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
  // NO_COLOR is cleared and TERM fixed, so that the choice of colour does not depend on the shell
  // that started the tests.
  ScopedEnv no_colour_{"NO_COLOR", std::nullopt};
  ScopedEnv term_{"TERM", std::string("xterm")};
};

TEST_F(StatusCliTest, VerdictExitStatusAndRenderings) {
  // A registered node without a record: CRITICAL.
  const CommandResult table = ha({"status"});
  // The exit status follows the convention of monitoring plugins: 0 OK, 1 WARNING, 2 CRITICAL, 3
  // UNKNOWN.
  EXPECT_EQ(table.ret, 2) << describe(table);
  EXPECT_NE(table.out.find("status-test-node  primary  active"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("\nCRITICAL - status-test-node: no record\n"), std::string::npos)
      << table.out;

  // After the bar each entry reads value;warning;critical;minimum. So "U;;900;0" is an unknown age
  // without a warning bound, critical over 900 seconds and with 0 as its minimum.
  const CommandResult plugin = ha({"status", "--nagios"});
  EXPECT_EQ(plugin.ret, 2) << describe(plugin);
  // Every value with its bounds; the age of a record that is not there is U.
  EXPECT_EQ(plugin.out,
            "HA-HEALTH CRITICAL - status-test-node: no record | nodes=1;;;0 stale=0;;0;0 "
            "critical=1;;0;0 warning=0;0;;0 age_status-test-node=U;;900;0\n");

  // No monitor has run on this node: its row tells of no cycle.
  EXPECT_EQ(Document::parse(ha({"status", "--json"}).out).at("nodes")[0].at("last_cycle"), nullptr);

  // From here on the node has a record; the checks above need it to have none, so the order of the
  // two halves matters.
  ASSERT_EQ(ha({"monitor", "--no-notify"}).ret, 0);
  const CommandResult json = ha({"status", "--json"});
  const Document doc = Document::parse(json.out);
  // The cycle that just ran, kept by the monitor in the state folder.
  const Document& own_cycle = doc.at("nodes")[0].at("last_cycle");
  EXPECT_EQ(own_cycle.at("kind"), "succeeded") << json.out;
  EXPECT_EQ(own_cycle.at("running"), true) << json.out;
  EXPECT_GE(own_cycle.at("age_seconds").get<std::int64_t>(), 0);
  EXPECT_LE(own_cycle.at("age_seconds").get<std::int64_t>(), 60);
  EXPECT_EQ(doc.at("schema"), 1);
  // Compared with the real exit status and not with a fixed number: the document and the process
  // must agree whatever the verdict is.
  EXPECT_EQ(doc.at("exit_status"), json.ret);
  ASSERT_EQ(doc.at("nodes").size(), 1u);
  EXPECT_EQ(doc.at("nodes")[0].at("node_id"), NODE_ID);
  EXPECT_EQ(doc.at("nodes")[0].at("record"), true);
  EXPECT_EQ(doc.at("nodes")[0].at("age_seconds").is_number_integer(), true);

  // The harness captures these outputs, so standard output is no terminal and the automatic choice
  // of colour must be off in the three renderings.
  for (const auto* out : {&table.out, &plugin.out, &json.out}) {
    EXPECT_EQ(out->find('\x1b'), std::string::npos) << "no escape codes off a terminal";
  }
}

TEST_F(StatusCliTest, UsageAndConfigurationErrorsAreUnknown) {
  const std::vector<std::vector<std::string>> cases = {
      {"status", "--bogus"},
      {"status", "--color=sometimes"},
      {"status", "--watch", "0"},
      {"status", "--watch", "soon"},
      {"status", "--nagios", "--json"},
      {"status", "no-such-node"},
      // A bound is one upper bound with a unit this program knows.
      {"status", "--nagios", "--warning-lag", "10:20"},
      {"status", "--critical-lag", "@5MB"},
      {"status", "--warning-lag", "-1"},
      {"status", "--warning-lag", "5m"},
      {"status", "--critical-lag", ""},
      {"status", "--warning-age", "1.5"},
      {"status", "--critical-age", "5m"},
      {"status", "--warning-age", "99999999999999999999"},
  };
  // For status, 2 means CRITICAL, so a mistyped option has to end with 3 or it would look like a
  // broken cluster. show, which has no such convention, answers the same mistake with 2. The last
  // argument labels the case in a failure message.
  for (const auto& c : cases) {
    const CommandResult r = ha(c);
    EXPECT_EQ(r.ret, 3) << c.back() << "\n" << describe(r);
    EXPECT_FALSE(r.err.empty()) << c.back();
  }
  // Calls the harness directly because ha() would put the fixture's valid configuration in front.
  const CommandResult missing = run_ha_health({"--config", dir_.path() + "/absent.toml", "status"});
  EXPECT_EQ(missing.ret, 3) << describe(missing);
  // Other commands keep their own usage status.
  EXPECT_EQ(ha({"show", "--bogus"}).ret, 2);
}

TEST_F(StatusCliTest, TheCheckJudgesTheRecordAgeByItsOwnBounds) {
  // The bare node is CRITICAL (failed: nothing it connects to is there); the
  // age bounds add their own finding beside that.
  ASSERT_EQ(ha({"monitor", "--no-notify"}).ret, 0);
  // Whole seconds: after this the record is at least 2 s old.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const struct {
    std::vector<std::string> bounds;
    std::string age_finding;  // the severity of the record_age finding, "" for none
    std::string perfdata;     // the age's bounds: ";warn;crit;0"
  } cases[] = {
      {{}, "", ";;900;0"},
      {{"--warning-age", "1"}, "WARNING", ";1;900;0"},
      {{"--warning-age", "1s", "--critical-age", "1"}, "CRITICAL", ";1;1;0"},
      {{"--warning-age", "1h", "--critical-age", "2min"}, "", ";3600;120;0"},
      // A missed heartbeat is CRITICAL whatever the bound says: the limit shows.
      {{"--critical-age", "1h"}, "", ";;900;0"},
      // Bytes judge no lag here (no secondary), and change nothing else.
      {{"--warning-lag", "16MB", "--critical-lag", "1073741824"}, "", ";;900;0"},
  };
  // The record is at least 2 s old, so a bound of 1 is exceeded, and with both bounds at 1 the
  // graver one wins. Neither 2min nor 1h is reached; they appear as 120 and 3600 because the
  // bounds are printed in seconds.
  for (const auto& c : cases) {
    std::vector<std::string> more{"status", "--nagios"};
    more.insert(more.end(), c.bounds.begin(), c.bounds.end());
    const CommandResult r = ha(more);
    // The same in every row, because the bare node is CRITICAL already. The exit status therefore
    // cannot show the effect of an age bound; the text and the JSON below do.
    EXPECT_EQ(r.ret, 2) << describe(r);
    std::smatch age;
    // The first group is the age in seconds, the second its bounds from the first semicolon on.
    // The end anchor also demands that the age is the last value on the line.
    ASSERT_TRUE(
        std::regex_search(r.out, age, std::regex(" age_status-test-node=([0-9]+)s(;[^ ]*)\n$")))
        << r.out;
    EXPECT_GE(std::stoi(age[1]), 2) << r.out;
    EXPECT_EQ(age[2], c.perfdata) << r.out;
    // Both rows that expect a finding exceed a bound of 1 s, so one text serves for them. The bar
    // in it shows that the finding stands last, directly before the values.
    EXPECT_EQ(r.out.find(" s old, over 1 s |") != std::string::npos, !c.age_finding.empty())
        << r.out;

    // The JSON follows the same bounds.
    more[1] = "--json";
    const Document doc = Document::parse(ha(more).out);
    // Stays empty when the node has no record_age finding, which is what the rows with an empty
    // age_finding expect.
    std::string found;
    for (const auto& finding : doc.at("nodes")[0].at("findings")) {
      if (finding.at("kind") == "record_age") found = finding.at("severity").get<std::string>();
    }
    EXPECT_EQ(found, c.age_finding) << doc.at("summary");
  }
  // A bound in time judges the secondaries' time lag; this lone node has
  // none, so the bound changes nothing.
  const CommandResult time = ha({"status", "--nagios", "--warning-lag", "30s"});
  const CommandResult plain = ha({"status", "--nagios"});
  EXPECT_EQ(time.ret, plain.ret) << describe(time);
  // Cut off before the age, which can grow by a second between the two runs; what stands before it
  // must be identical.
  EXPECT_EQ(time.out.substr(0, time.out.find(" age_")),
            plain.out.substr(0, plain.out.find(" age_")))
      << describe(time);
}

TEST_F(StatusCliTest, AStoreThatCannotBeReadIsUnknown) {
  write_file(config_, std::string("[node]\nid = \"") + NODE_ID +
                          "\"\n\n[logging]\nlevel = \"warning\"\nstderr = true\n\n[postgres]\n"
                          "host = \"127.0.0.1\"\nport = " +
                          std::to_string(closed_loopback_port()) +
                          "\ndbname = \"ha_health\"\nuser = \"ha_health\"\npassword = "
                          "\"pw-that-must-not-leak\"\nconnect_timeout = 2\n");
  const CommandResult plugin = ha({"status", "--nagios"});
  EXPECT_EQ(plugin.ret, 3) << describe(plugin);
  // rfind() with position 0 tests for a beginning. The reason that follows comes from the failed
  // connection and is left open here.
  EXPECT_EQ(plugin.out.rfind("HA-HEALTH UNKNOWN - the cluster store cannot be read: ", 0), 0u)
      << plugin.out;
  const CommandResult json = ha({"status", "--json"});
  EXPECT_EQ(json.ret, 3);
  const Document doc = Document::parse(json.out);
  EXPECT_EQ(doc.at("verdict"), "UNKNOWN");
  // An empty list and not a missing key, so that a reader of the document can loop over the nodes
  // even when the store gave none.
  EXPECT_EQ(doc.at("nodes"), Document::array());
  // Nothing was reached, and nothing was read that an age could be told of.
  EXPECT_EQ(doc.at("primary_database_reachable"), false);
  EXPECT_EQ(doc.at("snapshot_age_seconds"), nullptr);
  EXPECT_EQ(doc.at("snapshot_stale"), true);
  // Standard output and standard error are both searched, because the reason for the failed
  // connection may be reported on either.
  for (const auto* r : {&plugin, &json}) {
    EXPECT_EQ((r->out + r->err).find("pw-that-must-not-leak"), std::string::npos);
  }
}

TEST_F(StatusCliTest, NodeNamedByIdOrName) {
  // The id and the name must lead to the same node, and the answer carries the id in both rounds.
  for (const char* given : {NODE_ID, "status-test-node"}) {
    const CommandResult r = ha({"status", "--json", given});
    ASSERT_EQ(r.ret, 2) << describe(r);
    const Document doc = Document::parse(r.out);
    ASSERT_EQ(doc.at("nodes").size(), 1u) << given;
    EXPECT_EQ(doc.at("nodes")[0].at("node_id"), NODE_ID) << given;
  }
  // The cluster commands take names too.
  const CommandResult passive = ha({"cluster", "set-passive", "status-test-node", "on"});
  ASSERT_EQ(passive.ret, 0) << describe(passive);
  // The command was given the name but reports the id, which shows that the name was resolved
  // before the change was made.
  EXPECT_EQ(passive.out, std::string("node ") + NODE_ID + " is passive\n");
  EXPECT_EQ(Document::parse(ha({"status", "--json"}).out).at("nodes")[0].at("passive"), true);
  // The cluster command ends with 1 for an unknown node, where status ends with 3.
  const CommandResult unknown = ha({"cluster", "set-primary", "nobody"});
  EXPECT_EQ(unknown.ret, 1);
  EXPECT_NE(unknown.err.find("no registered node has the id or name 'nobody'"), std::string::npos)
      << describe(unknown);
}

TEST_F(StatusCliTest, StoredControlCharactersAreShownEscaped) {
  use_name("evil\\u001b]0;owned\\u0007");
  const CommandResult r = ha({"status"});
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("evil\\x1b]0;owned\\x07: no record"), std::string::npos) << r.out;
}

TEST_F(StatusCliTest, ColourOnATerminalUnlessNoColour) {
  struct ColourCase {
    std::vector<std::string> options;
    const char* no_colour;  // NO_COLOR, or null for unset
    bool painted;
  };
  const std::vector<ColourCase> cases = {
      {{}, nullptr, true},
      {{}, "1", false},
      {{}, "", true},  // set but empty: not honoured
      {{"--color=never"}, nullptr, false},
      {{"--color=always"}, "1", true},  // the command line overrides the environment
  };
  for (const auto& c : cases) {
    // Lies over the fixture's cleared NO_COLOR for one case. Null becomes nullopt, which unsets
    // the variable, while an empty string stays a variable that is set.
    ScopedEnv no_colour("NO_COLOR",
                        c.no_colour ? std::optional<std::string>(c.no_colour) : std::nullopt);
    std::vector<std::string> more{"status"};
    more.insert(more.end(), c.options.begin(), c.options.end());
    const ExitedRun run = on_terminal(more);
    EXPECT_TRUE(run.exited);
    EXPECT_EQ(run.status, 2) << run.out;
    // 1;31 is bold red and 0 resets it. Looking for the reset directly after the word shows that
    // the colour does not run on into the rest of the line.
    EXPECT_EQ(run.out.find("\x1b[1;31mCRITICAL\x1b[0m") != std::string::npos, c.painted)
        << (c.no_colour ? c.no_colour : "(unset)") << "\n"
        << run.out;
  }
  // Off a terminal only when asked for.
  EXPECT_NE(ha({"status", "--color=always"}).out.find("\x1b[1;31mCRITICAL"), std::string::npos);
}

TEST_F(StatusCliTest, WatchEndsCleanlyOnInterruptAndOnAClosedPipe) {
  ASSERT_EQ(ha({"status"}).ret, 2);  // registers the node first

  {
    std::vector<std::string> more = args({"status", "--watch", "1", "--nagios"});
    more.erase(more.begin());
    RunningHaHealth watch(more, dir_.path());
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    // Two frames prove that the program repeats itself; one could come from a plain run without
    // --watch.
    while (count_of(watch.out(), "HA-HEALTH CRITICAL") < 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(count_of(watch.out(), "HA-HEALTH CRITICAL"), 2u) << watch.err();
    watch.send(SIGINT);
    int wstatus = 0;
    ASSERT_TRUE(watch.wait_for_exit(LIMIT, wstatus));
    // SIGINT must lead to a normal exit: a process killed by the signal would have no exit status
    // to carry the last verdict.
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 2) << "the last verdict";
    EXPECT_EQ(watch.err(), "");
  }

  // The pipe is made by hand because the test has to close its reading end while the program is
  // still writing.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<std::string> argv = args({"status", "--watch", "1"});
  std::vector<char*> cargv = c_argv(argv);
  const pid_t pid = ::fork();
  // The child must give up its copy of the reading end, or the pipe would still have a reader
  // after the test closes its own and the write would not fail. SIGPIPE goes back to its default
  // because an ignored signal stays ignored across execv(), and the program has to cope without
  // that help.
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::signal(SIGPIPE, SIG_DFL);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  ::close(fds[1]);
  char buffer[256];
  // Waits for the first output, so that the pipe breaks under a watch that is already running and
  // has a verdict to end with.
  EXPECT_GT(::read(fds[0], buffer, sizeof buffer), 0);
  ::close(fds[0]);  // the reader goes away
  ExitedRun run;
  // The watch notices the closed pipe when it writes its next frame, about a second later, and
  // must then leave with the status of its last verdict.
  reap(pid, run);
  EXPECT_TRUE(run.exited) << "ended by itself, not by SIGPIPE";
  EXPECT_EQ(run.status, 2);
}

TEST_F(StatusCliTest, AWatchWhoseStoreGoesAwayIsUnknownAndSaysSinceWhen) {
  // A server of its own, since the test stops and freezes it. Declared before the watch, it is
  // destroyed after it, so the watch is gone by the time the folder and the server are removed.
  PgPair store;
  ASSERT_TRUE(store.ok()) << store.output();
  // The timeouts of 2 s decide how long a read of the frozen server can hang. They must stay well
  // below LIMIT, or UNKNOWN would not appear before wait_for() gives up.
  write_file(config_, std::string("[node]\nid = \"") + NODE_ID +
                          "\"\nname = \"status-test-node\"\n\n[postgres]\nhost = \"127.0.0.1\"\n"
                          "port = " +
                          std::to_string(store.primary_port()) +
                          "\ndbname = \"postgres\"\nuser = \"postgres\"\npassword = \"\"\n"
                          "connect_timeout = 2\nstatement_timeout = 2\n\n[logging]\n"
                          "level = \"warning\"\nstderr = true\n");
  ASSERT_EQ(ha({"cluster", "init"}).ret, 0);
  std::vector<std::string> more = args({"status", "--watch", "1", "--json"});
  more.erase(more.begin());
  RunningHaHealth watch(more, dir_.path());
  // One compact document per frame, a line each.
  const auto frames = [&watch] {
    std::vector<Document> docs;
    std::istringstream lines(watch.out());
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) docs.push_back(Document::parse(line));
    }
    return docs;
  };
  // Judges only the newest frame, so a state that passes between two polls can be missed; the
  // conditions used here are ones that last. It returns false at the deadline and leaves the
  // failure message to the caller.
  const auto wait_for = [&](const std::function<bool(const Document&)>& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + LIMIT;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto docs = frames();
      if (!docs.empty() && wanted(docs.back())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // CRITICAL is the verdict on a node without a record, so reaching it proves that the store was
  // read before it is taken away.
  ASSERT_TRUE(wait_for([](const Document& d) { return d.at("verdict") == "CRITICAL"; }))
      << watch.out() << watch.err();
  const Document read = frames().back();
  EXPECT_EQ(read.at("snapshot_stale"), false);
  EXPECT_EQ(read.at("primary_database_reachable"), true);

  // Stopped, then frozen (its reads end at the store's own bounds): UNKNOWN
  // each time, since the last view, and a fresh view again once it answers.
  const auto unknown_since_the_last_view = [&](const char* how) {
    ASSERT_TRUE(wait_for([](const Document& d) {
      return d.at("verdict") == "UNKNOWN" && d.at("snapshot_age_seconds").is_number() &&
             d.at("snapshot_age_seconds").get<double>() >= 1.0;
    })) << how
        << "\n"
        << watch.out();
    const Document unknown = frames().back();
    EXPECT_EQ(unknown.at("snapshot_stale"), true) << how;
    EXPECT_EQ(unknown.at("primary_database_reachable"), false) << how;
    const std::string summary = unknown.at("summary").get<std::string>();
    EXPECT_EQ(summary.rfind("no view of the cluster since ", 0), 0u) << how << ": " << summary;
    EXPECT_NE(summary.find("the cluster store cannot be read: "), std::string::npos)
        << how << ": " << summary;
  };
  const auto fresh_again = [&](const char* how) {
    EXPECT_TRUE(wait_for([](const Document& d) { return d.at("snapshot_stale") == false; }))
        << how << "\n"
        << watch.out();
  };
  // A stopped server refuses connections at once. The frozen one further down keeps its sockets
  // open and simply does not answer, so there the watch depends on its timeouts.
  ASSERT_TRUE(store.stop_primary()) << store.output();
  unknown_since_the_last_view("stopped");
  ASSERT_TRUE(store.start_primary()) << store.output();
  // The same watch process must recover by itself; it is not started again between the steps.
  fresh_again("started again");
  store.freeze_primary();
  unknown_since_the_last_view("frozen");
  store.thaw_primary();
  fresh_again("thawed");
  watch.send(SIGINT);
  int wstatus = 0;
  EXPECT_TRUE(watch.wait_for_exit(LIMIT, wstatus));
}

}  // namespace
}  // namespace tools::ha_health::testing

namespace tools::ha_health::testing {
namespace {

// Every single run of monitor is a process of its own: the incidents live in
// the state folder between them.
TEST_F(StatusCliTest, IncidentsOutliveEachRunAndCloseWhenOver) {
  // Returns nothing, as ASSERT_EQ needs: it leaves the function with a bare return when the check
  // fails.
  auto set = [&](const std::string& key, const std::string& value) {
    const CommandResult r = ha({"settings", "set", key, value});
    ASSERT_EQ(r.ret, 0) << describe(r);
  };
  set("notification_policy", "on_change");
  set("disk_usage_threshold_pct", "0");  // every disk is over it
  // Three processes meet the same condition. They must share one incident, and only the first may
  // send a mail about it, which is the count of 1 checked below.
  for (int run = 0; run < 3; ++run) ASSERT_EQ(ha({"monitor"}).ret, 0);

  Document listed = Document::parse(ha({"incidents", "--json"}).out);
  ASSERT_EQ(listed.at("incidents").size(), 1u) << listed.dump();
  const Document incident = listed.at("incidents")[0];
  EXPECT_EQ(incident.at("node_id"), NODE_ID);
  EXPECT_EQ(incident.at("kind"), "self_monitoring");
  EXPECT_EQ(incident.at("closed_at"), nullptr);
  EXPECT_EQ(incident.at("closed_at_iso"), nullptr);
  // The readable time must be the same instant as the number beside it, so it is computed from
  // that number.
  EXPECT_EQ(incident.at("opened_at_iso"),
            utilities::ha::health::iso8601_utc(incident.at("opened_at").get<std::int64_t>()));
  EXPECT_EQ(incident.at("notifications"), 1) << "listed in one mail only, across three runs";

  // status has to show the stored incident itself: an equal opening time rules out one made up
  // afresh for this call.
  const Document status = Document::parse(ha({"status", "--json"}).out);
  ASSERT_EQ(status.at("incidents").size(), 1u);
  EXPECT_EQ(status.at("incidents")[0].at("opened_at"), incident.at("opened_at"));
  EXPECT_NE(ha({"status"})
                .out.find("Open incidents:\n  status-test-node: self-monitoring finding since "),
            std::string::npos);

  set("disk_usage_threshold_pct", "100");
  set("load_per_cpu_threshold", "100000");
  set("memory_usage_threshold_pct", "100");
  set("swap_usage_threshold_pct", "100");
  // The four limits above are raised together, because a finding about load, memory or swap would
  // be self-monitoring too and could keep the incident open after the disk is within its limit.
  ASSERT_EQ(ha({"monitor"}).ret, 0);
  listed = Document::parse(ha({"incidents", "--json"}).out);
  ASSERT_EQ(listed.at("incidents").size(), 1u);
  EXPECT_NE(listed.at("incidents")[0].at("closed_at"), nullptr) << listed.dump();
  EXPECT_EQ(listed.at("incidents")[0].at("closed_at_iso"),
            utilities::ha::health::iso8601_utc(
                listed.at("incidents")[0].at("closed_at").get<std::int64_t>()));
  // incidents still lists the closed incident, while status shows open ones and so has an empty
  // list now.
  EXPECT_EQ(Document::parse(ha({"status", "--json"}).out).at("incidents"), Document::array());
  const CommandResult table = ha({"incidents"});
  EXPECT_NE(table.out.find("status-test-node  closed  "), std::string::npos) << table.out;
}

// The primary's cycle keeps the history that `history` prints: one sample
// of this node per run, in human units or as the history document.
TEST_F(StatusCliTest, HistoryPrintsWhatThePrimarysCyclesKept) {
  ASSERT_EQ(ha({"monitor"}).ret, 0);
  const CommandResult json = ha({"history", "--json"});
  ASSERT_EQ(json.ret, 0) << describe(json);
  const Document doc = Document::parse(json.out);
  EXPECT_EQ(doc.at("schema"), 1);
  // Without --since the history reaches back one day, 24 * 3600 = 86400 seconds. The exact
  // difference holds only if both ends are taken from one reading of the clock.
  EXPECT_EQ(doc.at("generated_at").get<std::int64_t>() - doc.at("since").get<std::int64_t>(),
            86400);
  ASSERT_EQ(doc.at("nodes").size(), 1u);
  const Document& node = doc.at("nodes")[0];
  EXPECT_EQ(node.at("node_id"), NODE_ID);
  // One run of monitor leaves one sample; calling history adds none.
  ASSERT_EQ(node.at("samples").size(), 1u) << json.out;
  const Document& sample = node.at("samples")[0];
  EXPECT_EQ(sample.at("at_iso"),
            utilities::ha::health::iso8601_utc(sample.at("at").get<std::int64_t>()));
  EXPECT_TRUE(sample.at("disk_percent").is_number()) << json.out;
  EXPECT_TRUE(sample.at("memory_percent").is_number()) << json.out;

  const CommandResult text = ha({"history", NODE_ID, "--since", "1h"});
  ASSERT_EQ(text.ret, 0) << describe(text);
  EXPECT_NE(text.out.find("Health history since "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("(1 h)"), std::string::npos) << text.out;
  // Checks the singular for a count of one and that the table's heading follows on the next line.
  EXPECT_NE(text.out.find("1 sample\n  TIME"), std::string::npos) << text.out;

  // A span needs a unit that history knows: "24" has none and "3w" has an unknown one, although a
  // bare number is accepted as seconds for the age bounds of status. An unknown node ends with 2
  // here as well.
  const struct {
    std::vector<std::string> args;
    std::string message;
  } refused[] = {
      {{"history", "--since", "3w"}, "'3w' is no time to look back"},
      {{"history", "--since", "24"}, "'24' is no time to look back"},
      {{"history", "no-such-node"}, "no registered node has the id or name 'no-such-node'"},
  };
  for (const auto& c : refused) {
    const CommandResult r = ha(c.args);
    EXPECT_EQ(r.ret, 2) << describe(r);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << describe(r);
    // The message belongs on standard error alone, so that a script reading the output does not
    // take it for a history.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace tools::ha_health::testing
