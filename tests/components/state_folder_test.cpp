// What the monitor keeps in the state folder: each file read back as it was
// written, with bits 0600, holding nothing but what it is for; a damaged or
// absent file reads as nothing kept.
#include "utilities/ha/state/state_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Gives the permission bits of the file, or 0 when stat fails, so a missing file fails a
// comparison with 0600 instead of passing unnoticed. The mask 07777 keeps setuid, setgid and
// sticky as well, so 0600 means that none of those is set either. stat follows links: for a link
// these are the bits of its target.
mode_t bits_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(StateFolderTest, WhatIsKeptReadsBackAsItWasWrittenWithBits0600) {
  TempDir dir;
  const StateFolder folder(dir.path());
  // Before the first save each reader gives nullopt, not a default-made value, so a caller can
  // tell "nothing kept" from a kept state.
  EXPECT_EQ(folder.node_state(), std::nullopt);
  EXPECT_EQ(folder.cpu_sample(), std::nullopt);
  EXPECT_EQ(folder.notification_settings(), std::nullopt);

  const NodeStateSeen seen{"node-b", false, true, 1798072618.5};
  folder.save_node_state(seen);
  EXPECT_EQ(folder.node_state(), seen);
  // Both flags are the reverse of the first state's, and the time is whole instead of fractional.
  // A mix-up of the two flags, or a save that left the earlier state in place, would show here.
  const NodeStateSeen primary{"node-a", true, false, 1798072619};
  folder.save_node_state(primary);
  EXPECT_EQ(folder.node_state(), primary);

  // Both counters are beyond 32 bits (98765432101 > 4294967295), so narrowing them on the way out
  // or back would break the equality. The .25 is exact in binary, which lets the time be compared
  // with ==.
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
  // The keys come in another order than they are kept in, and one delivery key is null: null is a
  // value that is kept, not the same as an absent key.
  const Document ha_settings = Document::parse(R"({
      "heartbeat_interval": 5,
      "notification_email": ["ops@example.com", "oncall@example.com"],
      "smtp_password": "s3cret-never-kept",
      "notification_enabled": null,
      "notification_service": "Exchange"})");
  folder.save_notification_settings(ha_settings);
  const auto kept = folder.notification_settings();
  ASSERT_TRUE(kept.has_value());
  // Compared as text, so the order of the keys counts too: enabled, email, service, whatever order
  // the settings had.
  EXPECT_EQ(utilities::ha::dumps(*kept),
            R"({"notification_enabled": null, )"
            R"("notification_email": ["ops@example.com", "oncall@example.com"], )"
            R"("notification_service": "Exchange"})");
  const std::string path = dir.path() + "/" + StateFolder::NOTIFICATION_SETTINGS_FILE;
  // Looks at the raw file, because a reader that dropped foreign keys on the way in would hide a
  // password that had been written.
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
  // Each row damages one file: no text, text cut short, a wrong type at the top, an unknown role,
  // 0 where a boolean belongs, a missing key, a negative counter, or settings that lack the
  // "settings" map around them. The paths are references to the strings above, which must outlive
  // the table.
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
    // All three readers are asked for every row: the damaged file must read as nullopt without an
    // exception, and the two absent ones must stay nullopt beside it.
    EXPECT_EQ(folder.node_state(), std::nullopt) << c.text;
    EXPECT_EQ(folder.cpu_sample(), std::nullopt) << c.text;
    EXPECT_EQ(folder.notification_settings(), std::nullopt) << c.text;
    // Leaves the folder empty, so that the next row is judged on its own file alone.
    std::remove(c.path.c_str());
  }
}

// A cycle mostly keeps what it kept before: such a write must not cost a
// synced rewrite, and must still leave exactly the text and bits it asks for.
TEST(StateFolderTest, AWriteThatChangesNothingLeavesTheFileAsItIs) {
  TempDir dir;
  const StateFolder folder(dir.path());
  const Document settings = {{"notification_enabled", true}};
  const std::string path = dir.path() + "/" + StateFolder::NOTIFICATION_SETTINGS_FILE;
  // The exact bytes of the file, with the "settings" map around the keys and the newline at the
  // end; the first row counts as unchanged only if this matches to the byte.
  const std::string kept = R"({"settings": {"notification_enabled": true}})"
                           "\n";
  // The inode tells a replaced file from an untouched one even when the text is equal. lstat takes
  // the link itself, not its target, so putting a regular file in the link's place shows as a
  // change.
  const auto inode_of = [](const std::string& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const struct {
    const char* name;
    std::string before;  // the text there before; "link" for a link to it
    mode_t bits;
    bool rewritten;
  } cases[] = {
      {"the same text and bits", kept, 0600, false},
      {"the same text with other bits", kept, 0644, true},
      {"another text",
       R"({"settings": {"notification_enabled": false}})"
       "\n",
       0600, true},
      {"one byte more", kept + " ", 0600, true},
      {"a link to the same text", "link", 0600, true},
  };
  for (const auto& c : cases) {
    const std::string target = dir.path() + "/target";
    if (c.before == "link") {
      // The target gets the right text and the bits 0600, so seen through the link nothing
      // differs: being a link is the one reason left to rewrite.
      write_file(target, kept);
      ::chmod(target.c_str(), c.bits);
      ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << c.name;
    } else {
      write_file(path, c.before);
      ::chmod(path.c_str(), c.bits);
    }
    // A writer killed mid-write left this; it goes whether or not the file changes.
    const std::string leftover = path + ".AbC123";
    write_file(leftover, "{\"sett");
    const auto inode = inode_of(path);

    folder.save_notification_settings(settings);
    // Checks both directions: an unchanged file keeps its inode, and a changed one must be a new
    // file, so overwriting the old one in place would fail the rewritten rows.
    EXPECT_EQ(inode_of(path) != inode, c.rewritten) << c.name;
    EXPECT_EQ(read_file(path), kept) << c.name;
    EXPECT_EQ(bits_of(path), 0600u) << c.name;
    struct stat st {};
    // read_file and bits_of could be answered through a link; lstat shows that the path itself is
    // now a regular file.
    EXPECT_TRUE(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) << c.name;
    EXPECT_NE(::access(leftover.c_str(), F_OK), 0) << c.name << ": the leftover is removed";
    if (c.before == "link") {
      EXPECT_EQ(read_file(target), kept) << c.name << ": not followed";
    }
    // The path must be free before the next row, since symlink fails on an existing name. Rows
    // without a link have no target, and that failed remove is ignored.
    std::remove(path.c_str());
    std::remove(target.c_str());
  }
}

TEST(StateFolderTest, AWriteIntoAMissingFolderFailsNamingThePath) {
  TempDir dir;
  // Made outside the try: constructing on an absent folder must not throw, and the failure belongs
  // to the write, which does not create the folder.
  const StateFolder folder(dir.path() + "/absent");
  try {
    folder.save_node_state(NodeStateSeen{"node-b", false, false, 1});
    ADD_FAILURE() << "the write succeeded";
  } catch (const utilities::ha::HaError& error) {
    // The message must hold the full path down to the file name, not just the folder.
    EXPECT_NE(std::string(error.what()).find(dir.path() + "/absent/node_state.json"),
              std::string::npos)
        << error.what();
  }
}

}  // namespace
