/*
 * Grades a node's health record in two ways: a colour for its overall status, and a verdict
 * whether it failed and why. The table builds each record from a list of stopped services and a
 * list of unreachable components and puts it to both functions. Malformed records then show which
 * parts each function reads, and in which order.
 */
#include "utilities/ha/health/health_model.h"

#include <gtest/gtest.h>

#include "utilities/ha/contracts/consts.h"
#include "utilities/ha/contracts/errors.h"

namespace utilities::ha::health {
namespace {

Document record(const Document& not_running, const Document& not_connected) {
  Document r = {{"services", Document::object()}, {"connectivity", Document::object()}};
  // A discarded value means that the key is not written at all, which is different from an empty
  // list. Both sections exist either way.
  if (!not_running.is_discarded()) r["services"]["not_running"] = not_running;
  if (!not_connected.is_discarded()) r["connectivity"]["not_connected"] = not_connected;
  return r;
}

// The library's marker for no value; null would not do, as it could itself be stored in a record.
const Document kAbsent = Document(Document::value_t::discarded);

struct Case {
  const char* name;
  Document not_running;
  Document not_connected;
  const char* colour;
  FailureVerdict verdict;
};

TEST(HealthModel, StatusColourAndFailureVerdict) {
  using consts::NODE_HEALTH_GREEN, consts::NODE_HEALTH_YELLOW, consts::NODE_HEALTH_RED;
  // elasticsearch alone gives yellow, and another name beside it or instead of it gives red.
  // Yellow is still a failed node in the verdict. When both lists have entries the reason names
  // the stopped services only, and a name listed twice appears twice in it.
  const std::vector<Case> cases = {
      {"all well", Document::array(), Document::array(), NODE_HEALTH_GREEN, {false, std::nullopt}},
      {"both lists absent", kAbsent, kAbsent, NODE_HEALTH_GREEN, {false, std::nullopt}},
      {"search index not running",
       {"elasticsearch"},
       Document::array(),
       NODE_HEALTH_YELLOW,
       {true, "elasticsearch service(s) not running."}},
      {"search index listed twice",
       {"elasticsearch", "elasticsearch"},
       Document::array(),
       NODE_HEALTH_YELLOW,
       {true, "elasticsearch,elasticsearch service(s) not running."}},
      {"search index unreachable",
       Document::array(),
       {"elasticsearch"},
       NODE_HEALTH_YELLOW,
       {true, "connectivity to elasticsearch down."}},
      {"search index down both ways",
       {"elasticsearch"},
       {"elasticsearch"},
       NODE_HEALTH_YELLOW,
       {true, "elasticsearch service(s) not running."}},
      {"search index and another service",
       {"elasticsearch", "rabbitmq"},
       Document::array(),
       NODE_HEALTH_RED,
       {true, "elasticsearch,rabbitmq service(s) not running."}},
      {"database and queue unreachable",
       Document::array(),
       {"postgres", "rabbitmq"},
       NODE_HEALTH_RED,
       {true, "connectivity to postgres,rabbitmq down."}},
      {"services down and components unreachable",
       {"postgresql"},
       {"rabbitmq"},
       NODE_HEALTH_RED,
       {true, "postgresql service(s) not running."}},
      {"critical service down, connectivity list absent",
       {"postgresql"},
       kAbsent,
       NODE_HEALTH_RED,
       {true, "postgresql service(s) not running."}},
  };
  for (const auto& c : cases) {
    const Document r = record(c.not_running, c.not_connected);
    EXPECT_EQ(_get_node_overall_status(r), c.colour) << c.name;
    EXPECT_EQ(_is_node_failed(r), c.verdict) << c.name;
  }
}

TEST(HealthModel, MalformedRecordsRaise) {
  // A missing section is a KeyError, while a list missing inside a section that exists counts as
  // empty in the table above.
  EXPECT_THROW(_get_node_overall_status(Document{{"connectivity", Document::object()}}), KeyError);
  EXPECT_THROW(_is_node_failed(Document{{"connectivity", Document::object()}}), KeyError);
  EXPECT_THROW(_get_node_overall_status(Document{{"services", Document::object()}}), KeyError);
  // No service down: the verdict needs the connectivity section.
  EXPECT_THROW(_is_node_failed(Document{{"services", {{"not_running", Document::array()}}}}),
               KeyError);
  // A service down: the connectivity section is not looked at.
  EXPECT_TRUE(_is_node_failed(Document{{"services", {{"not_running", {"x"}}}}}).node_failed);
  // The non-critical service down while the other list is missing: the
  // subset test reaches the missing list.
  EXPECT_THROW(_get_node_overall_status(record({"elasticsearch"}, kAbsent)), TypeError);
  // Names must be texts.
  EXPECT_THROW(_is_node_failed(record({1}, Document::array())), TypeError);
}

TEST(HealthModel, TheModuleListsNameTheSearchIndexOnly) {
  // Compared as whole lists: one more name here would turn red nodes yellow when that service
  // stops.
  EXPECT_EQ(NON_CRITICAL_SERVICES, std::vector<std::string>{"elasticsearch"});
  EXPECT_EQ(NON_CRITICAL_CONNECTIVITY, std::vector<std::string>{"elasticsearch"});
}

}  // namespace
}  // namespace utilities::ha::health
