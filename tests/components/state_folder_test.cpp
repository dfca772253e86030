// What the monitor keeps in the state folder: each file read back as it was
// written, with bits 0600, holding nothing but what it is for; a damaged or
// absent file reads as nothing kept.
#include "utilities/ha/state/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "utilities/ha/contracts/errors.h"

namespace {

using utilities::ha::Document;
using utilities::ha::state::CpuSample;
using utilities::ha::state::NodeStateSeen;
using utilities::ha::state::StateFolder;
using utilities::ha::testing::read_file;
using utilities::ha::testing::TempDir;
using utilities::ha::testing::write_file;

mode_t bits_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StateFolderTest, WhatIsKeptReadsBackAsItWasWrittenWithBits0600) {
  TempDir dir;
  const StateFolder folder(dir.path());
  EXPECT_EQ(folder.node_state(), std::nullopt);
  EXPECT_EQ(folder.cpu_sample(), std::nullopt);
  EXPECT_EQ(folder.notification_settings(), std::nullopt);

  const NodeStateSeen seen{"node-b", false, true, 1798072618.5};
  folder.save_node_state(seen);
  EXPECT_EQ(folder.node_state(), seen);
  const NodeStateSeen primary{"node-a", true, false, 1798072619};
  folder.save_node_state(primary);
  EXPECT_EQ(folder.node_state(), primary);

  const CpuSample sample{"0f1e-boot", 1798072618.25, 123456789012ULL, 98765432101ULL};
  folder.save_cpu_sample(sample);
  EXPECT_EQ(folder.cpu_sample(), sample);

  for (const char* file : {StateFolder::NODE_STATE_FILE, StateFolder::CPU_SAMPLE_FILE}) {
    EXPECT_EQ(bits_of(dir.path() + "/" + file), 0600u) << file;
  }
}

TEST(StateFolderTest, TheNotificationSettingsKeepOnlyTheDeliveryKeys) {
  TempDir dir;
  const StateFolder folder(dir.path());
  const Document ha_settings = Document::parse(R"({
      "heartbeat_interval": 5,
      "notification_email": ["ops@example.com", "oncall@example.com"],
      "smtp_password": "s3cret-never-kept",
      "notification_enabled": null,
      "notification_service": "Exchange"})");
  folder.save_notification_settings(ha_settings);
  const auto kept = folder.notification_settings();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(utilities::ha::dumps(*kept),
            R"({"notification_enabled": null, )"
            R"("notification_email": ["ops@example.com", "oncall@example.com"], )"
            R"("notification_service": "Exchange"})");
  const std::string path = dir.path() + "/" + StateFolder::NOTIFICATION_SETTINGS_FILE;
  EXPECT_EQ(read_file(path).find("s3cret"), std::string::npos);
  EXPECT_EQ(bits_of(path), 0600u);

  // Settings without any delivery key are kept as an empty map: what was
  // read is that nothing is set.
  folder.save_notification_settings(Document::object());
  EXPECT_EQ(folder.notification_settings(), Document::object());
}

TEST(StateFolderTest, ADamagedFileReadsAsNothingKept) {
  TempDir dir;
  const StateFolder folder(dir.path());
  const std::string node_state = dir.path() + "/" + StateFolder::NODE_STATE_FILE;
  const std::string cpu = dir.path() + "/" + StateFolder::CPU_SAMPLE_FILE;
  const std::string settings = dir.path() + "/" + StateFolder::NOTIFICATION_SETTINGS_FILE;
  const struct {
    const std::string& path;
    const char* text;
  } cases[] = {
      {node_state, ""},
      {node_state, "{\"node_id\": \"node-b\", \"role\": \"primary\", \"passive\": fals"},
      {node_state, "[1, 2]"},
      {node_state, R"({"node_id": "node-b", "role": "leader", "passive": false, "seen_at": 1})"},
      {node_state, R"({"node_id": "node-b", "role": "primary", "passive": 0, "seen_at": 1})"},
      {node_state, R"({"role": "primary", "passive": false, "seen_at": 1})"},
      {cpu, R"({"boot_id": "b", "taken_at": 1, "total": -5, "idle": 1})"},
      {cpu, R"({"boot_id": "b", "taken_at": "now", "total": 5, "idle": 1})"},
      {cpu, R"({"taken_at": 1, "total": 5, "idle": 1})"},
      {settings, R"({"settings": ["notification_email"]})"},
      {settings, R"({"notification_email": "ops@example.com"})"},
  };
  for (const auto& c : cases) {
    write_file(c.path, c.text);
    EXPECT_EQ(folder.node_state(), std::nullopt) << c.text;
    EXPECT_EQ(folder.cpu_sample(), std::nullopt) << c.text;
    EXPECT_EQ(folder.notification_settings(), std::nullopt) << c.text;
    std::remove(c.path.c_str());
  }
}

TEST(StateFolderTest, AWriteIntoAMissingFolderFailsNamingThePath) {
  TempDir dir;
  const StateFolder folder(dir.path() + "/absent");
  try {
    folder.save_node_state(NodeStateSeen{"node-b", false, false, 1});
    ADD_FAILURE() << "the write succeeded";
  } catch (const utilities::ha::HaError& error) {
    EXPECT_NE(std::string(error.what()).find(dir.path() + "/absent/node_state.json"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
