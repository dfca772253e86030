/*
 * Runs get_connectivity_status() against fakes and checks how it sorts services into connected and
 * not_connected, what a probe receives when its config section is absent, and how an error ends
 * the run. The fakes write to one call log, so the tests assert the order and arguments of the
 * calls as well as the returned document. An added, dropped or reordered call therefore fails here
 * even if the result stays the same.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_siblings.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/health/collection.h"

namespace utilities::ha::health {
namespace {

using testing::SiblingsTest;

class ConnectivityTest : public SiblingsTest {
 protected:
  ConnectivityTest() {
    // The three sections differ in content, so handing a probe the wrong one fails the argument
    // check.
    fakes.config.sections = {{"postgres", {{"port", 5432}}},
                             {"elasticsearch", {{"url", "http://127.0.0.1:9200"}}},
                             {"rabbitmq", {{"port", 5672}}}};
  }
};

TEST_F(ConnectivityTest, ProbesSortTheServices) {
  struct Case {
    const char* name;
    bool passive, postgres, es, mq;
    Document expected;
  };
  // Array order counts in the expected documents: postgres, elasticsearch, rabbitmq. On a passive
  // node elasticsearch appears in neither list, even when its probe would report down.
  const std::vector<Case> cases = {
      {"all up", false, true, true, true,
       Document::parse(
           R"({"connected": ["postgres", "elasticsearch", "rabbitmq"], "not_connected": []})")},
      {"passive, all up", true, true, true, true,
       Document::parse(R"({"connected": ["postgres", "rabbitmq"], "not_connected": []})")},
      {"database down", false, false, true, true,
       Document::parse(
           R"({"connected": ["elasticsearch", "rabbitmq"], "not_connected": ["postgres"]})")},
      {"passive, all down", true, false, false, false,
       Document::parse(R"({"connected": [], "not_connected": ["postgres", "rabbitmq"]})")},
      {"all down", false, false, false, false,
       Document::parse(
           R"({"connected": [], "not_connected": ["postgres", "elasticsearch", "rabbitmq"]})")},
      {"search index down", false, true, false, true,
       Document::parse(
           R"({"connected": ["postgres", "rabbitmq"], "not_connected": ["elasticsearch"]})")},
  };
  for (const auto& c : cases) {
    // The fixture's fakes live through the whole loop, so the log and the passive set must be
    // emptied or one case would leak into the next.
    fakes.log.clear();
    fakes.node.passive.clear();
    if (c.passive) fakes.node.passive.insert(fakes.node.self_node_id);
    fakes.probes.postgres_up = c.postgres;
    fakes.probes.es_up = c.es;
    fakes.probes.mq_up = c.mq;
    const Document result = module.get_connectivity_status();
    EXPECT_EQ(dumps(result), dumps(c.expected)) << c.name;

    // Each section read right before its probe and handed to it untouched;
    // a passive node touches neither the search-index section nor its probe.
    std::vector<std::string> calls = {"config.get", "postgres.can_connect_to_postgresql",
                                      "node.is_passive"};
    // An active node gives seven calls, a passive one five.
    if (!c.passive) calls.insert(calls.end(), {"config.get", "es.check_connection"});
    calls.insert(calls.end(), {"config.get", "mq.can_connect_to_mq"});
    EXPECT_EQ(fakes.log.names(), calls) << c.name;
    EXPECT_EQ(fakes.log.args_of("node.is_passive"), Document::array()) << c.name;
    const std::vector<std::pair<const char*, const char*>> probes = {
        {"postgres", "postgres.can_connect_to_postgresql"},
        {"elasticsearch", "es.check_connection"},
        {"rabbitmq", "mq.can_connect_to_mq"}};
    // Counts only the reads that took place: rabbitmq's section is read 2 on an active node but
    // read 1 on a passive one, because the skip comes before the increment.
    std::size_t section_read = 0;
    for (const auto& [section, probe] : probes) {
      if (c.passive && std::string(section) == "elasticsearch") continue;
      EXPECT_EQ(fakes.log.args_of("config.get", section_read++), Document::array({section}))
          << c.name;
      EXPECT_EQ(fakes.log.args_of(probe), Document::array({fakes.config.sections.at(section)}))
          << c.name;
    }
  }
}

// The probe still runs when its section is missing, and gets a single null argument.
TEST_F(ConnectivityTest, AbsentSectionIsHandedOnAsNull) {
  fakes.config.sections.erase("rabbitmq");
  module.get_connectivity_status();
  EXPECT_EQ(fakes.log.args_of("mq.can_connect_to_mq"), Document::array({nullptr}));
}

TEST_F(ConnectivityTest, ErrorsPassAndStopTheLaterProbes) {
  struct Case {
    const char* failing;
    std::vector<std::string> calls;  // what ran, the failing call last
  };
  // Each list is a prefix of the active-node sequence. A failing config.get stops at the first
  // read, so the later reads never show.
  const std::vector<Case> cases = {
      {"config.get", {"config.get"}},
      {"postgres.can_connect_to_postgresql", {"config.get", "postgres.can_connect_to_postgresql"}},
      {"node.is_passive", {"config.get", "postgres.can_connect_to_postgresql", "node.is_passive"}},
      {"es.check_connection",
       {"config.get", "postgres.can_connect_to_postgresql", "node.is_passive", "config.get",
        "es.check_connection"}},
      {"mq.can_connect_to_mq",
       {"config.get", "postgres.can_connect_to_postgresql", "node.is_passive", "config.get",
        "es.check_connection", "config.get", "mq.can_connect_to_mq"}},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case keep an armed failure from carrying over to the next.
    testing::FakeSiblings f;
    Module own(f.bundle());
    const std::string message = std::string(c.failing) + " broke";
    f.log.fail_on(c.failing, [message] { throw OperationalError(message); });
    try {
      own.get_connectivity_status();
      ADD_FAILURE() << c.failing << ": no error";
    } catch (const OperationalError& e) {
      // An exact match shows that the error arrives with its message unaltered.
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(f.log.names(), c.calls) << c.failing;
  }
}

}  // namespace
}  // namespace utilities::ha::health
