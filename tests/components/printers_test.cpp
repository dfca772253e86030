// The command runner's neighbours: the report's two printers, golden texts,
// and list_of_dict_to_dict.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/common_utils/common_utils.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/reporting.h"
#include "utilities/util/util.h"

namespace utilities::ha::common_utils {
namespace {

// The width of the rules is that of the longest line, so in the second case the 18 characters of
// "Node ID: node-1234" decide. A text that already ends in a newline gets no second one before the
// closing rule, while "RAM" has one added. An empty text gives three bare newlines: an empty rule,
// an empty line and an empty rule.
TEST(Printers, DashBlockIsAsWideAsTheLongestLine) {
  struct Case {
    std::string text, block;
  };
  const std::vector<Case> cases = {
      {"RAM", "---\nRAM\n---\n"},
      {"Node Name: a\nNode ID: node-1234\n",
       "------------------\nNode Name: a\nNode ID: node-1234\n------------------\n"},
      {"ab\nlonger line", "-----------\nab\nlonger line\n-----------\n"},
      {"Größe", "-----\nGröße\n-----\n"},  // counted in characters, not bytes
      {"", "\n\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(dash_block(c.text), c.block) << c.text;
}

// The shape of the dataset picks the layout. A map prints its keys in their own order, padded to
// the longest, with a nested value as JSON on one line. A list of scalars takes one line per item,
// and an empty map or list prints nothing, not even a newline.
TEST(Printers, DatasetLayouts) {
  struct Case {
    const char* name;
    Document dataset;
    std::string text;
  };
  // For a list of maps the columns are the keys in the order first met, so fstype, found in the
  // second row alone, comes last. A column is as wide as its widest cell or header: 100000 makes
  // "total" six wide. A missing cell stays blank, and blanks at the end of a row are cut.
  const std::vector<Case> cases = {
      {"map",
       Document{{"total", 1024}, {"used_pct", 12.5}, {"available", nullptr}, {"mount", "/srv"}},
       "total     : 1024\n"
       "used_pct  : 12.5\n"
       "available : null\n"
       "mount     : /srv\n"},
      {"map with a nested value", Document{{"states", {{"running", 2}}}, {"total", 3}},
       "states : {\"running\": 2}\n"
       "total  : 3\n"},
      {"list of maps",
       Document::array({{{"mount", "/"}, {"total", 100000}, {"used_pct", 3.5}},
                        {{"mount", "/srv/data"}, {"total", 5}, {"fstype", "xfs"}}}),
       "mount      total   used_pct  fstype\n"
       "---------  ------  --------  ------\n"
       "/          100000  3.5\n"
       "/srv/data  5                 xfs\n"},
      {"list of scalars", Document::array({"a", 1, true}), "a\n1\ntrue\n"},
      {"scalar text", "just text", "just text\n"},
      {"number", 42, "42\n"},
      {"null", nullptr, "null\n"},
      {"empty map", Document::object(), ""},
      {"empty list", Document::array(), ""},
  };
  // The name is shown on a failure because the empty map and the empty list expect the same text.
  for (const auto& c : cases) EXPECT_EQ(format_dataset(c.dataset), c.text) << c.name;
}

class PrintersToOutput : public testing::SiblingsTest {};

TEST_F(PrintersToOutput, PrintGoesToTheOutputOrTheLogger) {
  std::ostringstream out;
  CommonUtils utils(fakes.qvlog, std::chrono::seconds(5));
  utils.print_in_dash_string(out, "Disk");
  utils.print_dataset(out, Document{{"a", 1}});
  EXPECT_EQ(out.str(), "----\nDisk\n----\na : 1\n");
  // No logger was even asked for while the text went to the stream. This has to be checked before
  // the call below that does log.
  EXPECT_TRUE(fakes.qvlog.loggers.empty());

  utils.print_in_dash_string(out, "to the log", true);
  EXPECT_EQ(out.str(), "----\nDisk\n----\na : 1\n");  // nothing more on the output
  const auto& entries = fakes.qvlog.loggers["utilities.ha.common_utils"].entries;
  // Stops the test here if nothing was logged, since entries[0] would then be out of range.
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0].level, "info");
  // The whole block is one entry, without the newline that ends it on a stream.
  EXPECT_EQ(entries[0].text, "----------\nto the log\n----------");
}

// The report through the real printers: rendered into a string it is the
// same text as printed, dash blocks and datasets included.
TEST_F(PrintersToOutput, ReportRenderedIntoAStringIsThePrintedReport) {
  CommonUtils utils(fakes.qvlog, std::chrono::seconds(5));
  contracts::Siblings bundle = fakes.bundle();
  // Set before the module is built from the bundle. The bundle holds a mere address, and `utils`,
  // declared before `own`, is destroyed after it.
  bundle.common_utils = &utils;
  health::Module own(bundle);
  // One record in a list: the outer braces hold the elements of the array, the inner ones the keys
  // and values of the record.
  const Document records = Document::array({{
      {"node_id", "node-1"},
      {"status", "green"},
      {"services", {{"not_running", Document::array()}}},
      {"connectivity", {{"not_connected", {"rabbitmq"}}}},
      {"cpu", {{"count", 4}}},
      {"memory", {{"ram", {{"total", "15.6 GB"}}}, {"swap", {{"total", "2.0 GB"}}}}},
      {"disk", Document::array({{{"mount", "/"}, {"used_percent", 40}}})},
      {"misc_stat", {{"uptime", nullptr}}},
      {"workflow", {{"mq", {{"total_size", 0}}}}},
      {"node_name", "alpha"},
      {"health_details_collect_time", "Dec-17-2025 19:33:19 UTC"},
  }});
  // Standard output is captured while the report is rendered, so text that went past the stream
  // would show up in `leaked`.
  std::ostringstream rendered;
  ::testing::internal::CaptureStdout();
  own.write_cluster_health(rendered, records, false, false, false);
  const std::string leaked = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(leaked, "");
  ::testing::internal::CaptureStdout();
  // The same records and flags again, so a difference can come from the way of output alone.
  own.print_cluster_health(records, false, false, false);
  const std::string on_stdout = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rendered.str(), on_stdout);
  // Two equal but empty reports would pass the comparison above, so parts of the text are looked
  // for as well.
  EXPECT_NE(rendered.str().find("Disconnected Services         : rabbitmq\n"), std::string::npos)
      << rendered.str();
  EXPECT_NE(rendered.str().find("mount  used_percent\n-----  ------------\n/      40\n"),
            std::string::npos)
      << rendered.str();
}

// A later map replaces an earlier one under the same key but keeps its place: "a" ends with n 3
// and still stands before "b". The number 7 becomes the key "7", while the map under it keeps the
// number.
TEST(ListOfDictToDict, KeysByValueLaterWins) {
  const Document list = Document::array({{{"node_id", "a"}, {"n", 1}},
                                         {{"node_id", "b"}, {"n", 2}},
                                         {{"node_id", "a"}, {"n", 3}},
                                         {{"node_id", 7}, {"n", 4}}});
  EXPECT_EQ(
      dumps(util::list_of_dict_to_dict(list, "node_id")),
      R"({"a": {"node_id": "a", "n": 3}, "b": {"node_id": "b", "n": 2}, "7": {"node_id": 7, "n": 4}})");
  EXPECT_EQ(util::list_of_dict_to_dict(Document::array(), "node_id"), Document::object());
  util::Util u;
  // The values of "n" are 1 to 4, all different, so no map is replaced here, whereas "node_id"
  // leaves three.
  EXPECT_EQ(u.list_of_dict_to_dict(list, "n").size(), 4U);
}

TEST(ListOfDictToDict, Faults) {
  // Caught by hand, because the test also reads which key the error names.
  try {
    util::list_of_dict_to_dict(Document::array({{{"node_id", "a"}}, {{"id", "b"}}}), "node_id");
    ADD_FAILURE() << "no KeyError";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "node_id");
  }
  // Three wrong shapes: the argument is no list, an element is no map, and the value to be used as
  // key is itself a list.
  EXPECT_THROW(util::list_of_dict_to_dict(Document::object(), "k"), TypeError);
  EXPECT_THROW(util::list_of_dict_to_dict(Document::array({"text"}), "k"), TypeError);
  EXPECT_THROW(util::list_of_dict_to_dict(Document::array({{{"k", {1, 2}}}}), "k"), TypeError);
}

}  // namespace
}  // namespace utilities::ha::common_utils
