// The commands that only read, run by a real user without privileges
// (nobody) against the embedded store of root's monitor: a user who may read
// the state folder gets the owner's answers and changes nothing there; one
// who may not is told so, never shown an empty store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "tests/cli/cli_harness.h"
#include "utilities/ha/contracts/document.h"
#include "utilities/ha/contracts/message_constants.h"

namespace tools::ha_health::testing {
namespace {

using utilities::ha::Document;
using utilities::ha::contracts::CommandResult;

constexpr auto JOB_LIMIT = std::chrono::seconds(60);

std::string describe(const CommandResult& r) {
  return "exit " + std::to_string(r.ret) + "\n--- stdout:\n" + r.out + "\n--- stderr:\n" + r.err;
}

// What a folder holds, entry by entry: size, change time, bits and owner.
using FolderState =
    std::map<std::string, std::tuple<std::uintmax_t, std::int64_t, mode_t, uid_t, gid_t>>;

FolderState state_of(const std::string& folder) {
  FolderState state;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    state[entry.path().filename().string()] = {
        static_cast<std::uintmax_t>(info.st_size),
        static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
        info.st_mode, info.st_uid, info.st_gid};
  }
  return state;
}

// The folder and everything in it handed to `gid`, the bits left as they are.
void give_group(const std::string& folder, gid_t gid) {
  ASSERT_EQ(::chown(folder.c_str(), static_cast<uid_t>(-1), gid), 0) << folder;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    ASSERT_EQ(::lchown(entry.path().c_str(), static_cast<uid_t>(-1), gid), 0) << entry.path();
}

class ReadOnlyUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto user = unprivileged_user();
    if (!user) GTEST_SKIP() << "cannot run commands as an unprivileged user here";
    reader_ = *user;
    // The user reaches the configuration and the state folder through the
    // test's own folder.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    use_config("");
  }

  void use_config(const std::string& more) {
    write_file(config_,
               "[node]\nid = \"ro-node\"\nname = \"ro\"\n\n[logging]\nlevel = \"info\"\n" + more);
    ::chmod(config_.c_str(), 0644);
  }

  CommandResult as_owner(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return run_ha_health(all);
  }

  CommandResult as_reader(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--config", config_};
    all.insert(all.end(), args.begin(), args.end());
    return run_ha_health_as(reader_, all);
  }

  // A stored record, a setting and an incident-free ledger, all root's; the
  // state folder then belongs to the reader's group (bits 0750, the store
  // 0640, the monitor's own files 0600).
  void store_as_owner() {
    ASSERT_EQ(as_owner({"monitor", "--no-notify"}).ret, 0);
    ASSERT_EQ(as_owner({"settings", "set", "heartbeat_interval", "4"}).ret, 0);
  }

  UnprivilegedUser reader_;
  TempDir dir_;
  std::string state_dir_ = dir_.path() + "/state";
  std::string store_ = state_dir_ + "/ha-health.db";
  std::string config_ = dir_.path() + "/node.toml";
  ScopedEnv state_env_{"HA_HEALTH_STATE_DIR", state_dir_};
  ScopedEnv config_env_{"HA_HEALTH_CONFIG", std::nullopt};
};

// Every command that only reads answers the reader as it answers the owner,
// while the store is at rest and while the periodic job holds it open (its
// shared-memory file beside it), and not a file of the state folder is
// created or changed.
TEST_F(ReadOnlyUserTest, AReaderOfTheStateFolderGetsTheOwnersAnswersAndChangesNothing) {
  store_as_owner();
  give_group(state_dir_, reader_.gid);
  // Answers that do not move between two runs, compared whole (the text
  // report says the time it is printed).
  const std::vector<std::vector<std::string>> exact = {
      {"show", "--json"},
      {"show", "--all-nodes", "--json"},
      {"heartbeats"},
      {"cluster", "list"},
      {"settings", "list"},
      {"settings", "list", "--json"},
      {"settings", "get", "heartbeat_interval"},
      {"settings", "get", "missed_heartbeat_count"},
      {"incidents", "--json"},
      {"config", "check"},
  };
  // The reader first: the owner's own reads may leave the store's
  // shared-memory file behind, and at rest there is none.
  const auto compare = [&](const std::string& when) {
    const FolderState before = state_of(state_dir_);
    std::vector<CommandResult> readers;
    for (const auto& command : exact) readers.push_back(as_reader(command));
    const CommandResult status = as_reader({"status", "--json"});
    const CommandResult info = as_reader({"info"});
    std::vector<CommandResult> others;
    for (const auto& command :
         std::vector<std::vector<std::string>>{{"show"},
                                               {"connectivity"},
                                               {"collect", "--sections", "cpu"},
                                               {"status", "--nagios"}}) {
      others.push_back(as_reader(command));
      EXPECT_NE(others.back().ret, 1) << when << ": " << command[0] << "\n"
                                      << describe(others.back());
      EXPECT_FALSE(others.back().out.empty()) << when << ": " << command[0];
    }
    EXPECT_EQ(state_of(state_dir_), before) << when << ": the reader changed the state folder";

    for (std::size_t i = 0; i < exact.size(); ++i) {
      const CommandResult owner = as_owner(exact[i]);
      EXPECT_EQ(readers[i].ret, owner.ret) << when << ": " << exact[i][0] << "\n"
                                           << describe(readers[i]);
      EXPECT_EQ(readers[i].out, owner.out) << when << ": " << exact[i][0];
    }
    // The cluster information says when it was made.
    Document reader_info = Document::parse(info.out);
    Document owner_info = Document::parse(as_owner({"info"}).out);
    reader_info.erase("timestamp");
    owner_info.erase("timestamp");
    EXPECT_EQ(reader_info, owner_info) << when;
    const CommandResult owner_status = as_owner({"status", "--json"});
    EXPECT_EQ(status.ret, owner_status.ret) << when << "\n" << describe(status);
    const Document view = Document::parse(status.out);
    EXPECT_EQ(view.at("verdict"), Document::parse(owner_status.out).at("verdict"));
    EXPECT_EQ(view.at("nodes").at(0).at("node_id"), "ro-node");
    EXPECT_EQ(view.at("snapshot_stale"), false);
  };
  compare("at rest");

  // The job keeps its store connection between cycles: the store is then
  // read through the shared-memory file the job keeps.
  RunningHaHealth job({"--config", config_, "-v", "monitor", "--interval", "3600", "--no-notify"},
                      dir_.path());
  ASSERT_TRUE(job.wait_for_err("monitor cycle done", 1, JOB_LIMIT)) << job.err();
  ASSERT_TRUE(std::filesystem::exists(store_ + "-shm"));
  give_group(state_dir_, reader_.gid);
  compare("beside the running job");
}

// A [logging] file that the reader may not open does not stop the command:
// one warning on standard error, then the answer. So does a log in a folder
// that the reader may not look into, which the configuration does not take
// for a folder that is not there.
TEST_F(ReadOnlyUserTest, ALogFileTheReaderCannotOpenLeavesOneWarningAndTheAnswer) {
  const std::string closed_folder = dir_.path() + "/private";
  std::filesystem::create_directory(closed_folder);
  ::chmod(closed_folder.c_str(), 0700);
  // A log file's folder must be there before the configuration loads.
  std::filesystem::create_directory(state_dir_);
  ::chmod(state_dir_.c_str(), 0750);
  for (const std::string& log : {state_dir_ + "/ha-health.log", closed_folder + "/ha-health.log"}) {
    use_config("file = \"" + log + "\"\n");
    store_as_owner();
    give_group(state_dir_, reader_.gid);
    const CommandResult owner = as_owner({"show", "--json"});
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"show", "--json"}, {"settings", "get", "heartbeat_interval"}, {"config", "check"}}) {
      const CommandResult r = as_reader(command);
      EXPECT_EQ(r.ret, 0) << log << ": " << command[0] << "\n" << describe(r);
      EXPECT_EQ(count_of(r.err, "[warning] qvlog: cannot open the log file '" + log + "': "), 1u)
          << r.err;
      EXPECT_EQ(count_of(r.err, "; this command goes on without it\n"), 1u) << r.err;
    }
    EXPECT_EQ(as_reader({"show", "--json"}).out, owner.out);
    EXPECT_EQ(as_reader({"settings", "get", "heartbeat_interval"}).out, "4\n");
    // config check names it among its warnings.
    const Document checked = Document::parse(as_reader({"config", "check"}).out);
    ASSERT_EQ(checked.at("warnings").size(), 1u) << checked.dump();
    EXPECT_EQ(checked.at("warnings")
                  .at(0)
                  .get<std::string>()
                  .rfind("cannot open the log file '" + log + "': ", 0),
              0u);
    // A command that writes needs its log.
    const CommandResult set = as_reader({"settings", "set", "heartbeat_interval", "5"});
    EXPECT_EQ(set.ret, 1) << describe(set);
    EXPECT_EQ(set.err.rfind("ha-health: cannot open the log file '" + log + "': ", 0), 0u)
        << set.err;
  }
}

// A store that the reader may not read (the folder closed to it, or the file
// itself) is no empty store: show takes its database-unreachable path and
// status is UNKNOWN, each naming the file and the permission.
TEST_F(ReadOnlyUserTest, AStoreTheReaderMayNotReadIsUnreachableNeverEmpty) {
  store_as_owner();
  const std::string denied = "SQLite store " + store_ + " cannot be read: Permission denied";
  const struct {
    std::string what;
    mode_t folder_bits, store_bits;
  } cases[] = {
      {"a state folder closed to the reader", 0750, 0640},
      {"a store file closed to the reader", 0755, 0600},
  };
  for (const auto& c : cases) {
    ::chmod(state_dir_.c_str(), c.folder_bits);
    ::chmod(store_.c_str(), c.store_bits);
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"show"}, {"show", "--json"}, {"show", "--all-nodes", "--json"}}) {
      const CommandResult r = as_reader(command);
      EXPECT_EQ(r.ret, 1) << c.what << "\n" << describe(r);
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(count_of(r.err, utilities::ha::message_constants::MSG_UNABLE_TO_CONNECT_DB), 1u)
          << r.err;
      EXPECT_NE(r.err.find("ha-health: the embedded store: " + denied + "\n"), std::string::npos)
          << c.what << "\n"
          << r.err;
      EXPECT_EQ(r.err.find("no health record"), std::string::npos) << r.err;
    }
    const CommandResult status = as_reader({"status"});
    EXPECT_EQ(status.ret, 3) << c.what << "\n" << describe(status);
    EXPECT_EQ(status.out, "UNKNOWN - the cluster store cannot be read: " + denied + "\n") << c.what;
    const CommandResult nagios = as_reader({"status", "--nagios"});
    EXPECT_EQ(nagios.ret, 3) << describe(nagios);
    EXPECT_NE(nagios.out.find(denied), std::string::npos) << nagios.out;
    const CommandResult info = as_reader({"info"});
    EXPECT_EQ(info.ret, 1) << describe(info);
    EXPECT_EQ(info.err, "ha-health: " + denied + "\n");
  }
}

// A configuration file that the reader may not read is refused like any
// other configuration that does not load.
TEST_F(ReadOnlyUserTest, AConfigurationTheReaderMayNotReadIsRefused) {
  ::chmod(config_.c_str(), 0600);
  const std::string refused =
      "ha-health: " + config_ + ": cannot read the node configuration: Permission denied\n";
  const struct {
    std::vector<std::string> command;
    int ret;
  } cases[] = {{{"show"}, 2}, {{"settings", "list"}, 2}, {{"config", "check"}, 2}, {{"status"}, 3}};
  for (const auto& c : cases) {
    const CommandResult r = as_reader(c.command);
    EXPECT_EQ(r.ret, c.ret) << c.command[0] << "\n" << describe(r);
    EXPECT_EQ(r.err, refused) << c.command[0];
    EXPECT_EQ(r.out, "") << c.command[0];
  }
  EXPECT_FALSE(std::filesystem::exists(state_dir_));
}

}  // namespace
}  // namespace tools::ha_health::testing
