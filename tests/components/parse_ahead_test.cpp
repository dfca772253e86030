// Records parsed ahead of their reader: whatever order the reader takes
// them in, each comes out as a parse on the reader's thread gives it.
#include "utilities/ha/models/clusterhealth/parse_ahead.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/components/refused_thread_starts.h"

namespace utilities::ha::models::clusterhealth {
namespace {

// 600 texts: maps, a few that are not JSON, rows without a text, and one
// number out of range.
struct Texts {
  std::vector<std::optional<std::string>> values;
  std::vector<const std::optional<std::string>*> pointers() const {
    std::vector<const std::optional<std::string>*> p;
    for (const auto& v : values) p.push_back(&v);
    return p;
  }
};

Texts texts() {
  Texts t;
  for (int i = 0; i < 600; ++i) {
    if (i % 97 == 13) {
      t.values.emplace_back("{\"cut\": ");
    } else if (i % 101 == 7) {
      t.values.emplace_back(std::nullopt);
    } else if (i == 450) {
      t.values.emplace_back("{\"far\": 1e999}");
    } else {
      t.values.emplace_back("{\"n\": " + std::to_string(i) + ", \"name\": \"node-" +
                            std::to_string(i) + "\", \"disk\": [{\"used\": 1.5}]}");
    }
  }
  return t;
}

// What the reader's own thread makes of text `i`.
std::string expected(const Texts& t, std::size_t i) {
  if (!t.values[i]) return "none";
  try {
    const ParsedText parsed = ParsedText::of(*t.values[i]);
    if (parsed.failure) std::rethrow_exception(parsed.failure);
    return parsed.error ? "error: " + *parsed.error : dumps(parsed.document);
  } catch (const std::exception& e) {
    return std::string("raised: ") + e.what();
  }
}

std::string taken(ParseAhead& ahead, const Texts& t, std::size_t i) {
  try {
    const ParsedText parsed = ahead.take(i);
    if (!t.values[i]) return parsed.document.is_null() && !parsed.error ? "none" : "a value";
    return parsed.error ? "error: " + *parsed.error : dumps(parsed.document);
  } catch (const std::exception& e) {
    return std::string("raised: ") + e.what();
  }
}

TEST(ParseAheadTest, RecordsTakenInOrderComeOutAsTheyParse) {
  const Texts t = texts();
  ParseAhead ahead(t.pointers());
  for (std::size_t i = 0; i < t.values.size(); ++i)
    EXPECT_EQ(taken(ahead, t, i), expected(t, i)) << i;
  EXPECT_EQ(ahead.started(), std::thread::hardware_concurrency() > 1)
      << "a read of many records has workers parse ahead";
  // A second take parses again, on the reader's thread.
  EXPECT_EQ(taken(ahead, t, 5), expected(t, 5));
  EXPECT_EQ(taken(ahead, t, 450), expected(t, 450));
  EXPECT_EQ(expected(t, 450).rfind("raised: ", 0), 0u)
      << "an error of its own kind, not a parse error";
}

TEST(ParseAheadTest, ReadersOutOfTurnAndAReaderThatStopsEarly) {
  const Texts t = texts();
  {
    ParseAhead ahead(t.pointers());
    // In a row, then a jump back and forth across what the workers may hold.
    for (std::size_t i : {0, 1, 2, 3, 300, 4, 5, 599, 298, 299, 301, 302, 6}) {
      EXPECT_EQ(taken(ahead, t, i), expected(t, i)) << i;
    }
    // The object goes while workers may still be parsing: it waits for them.
  }
  // A read of a few records is parsed by its reader alone.
  const auto all = t.pointers();
  ParseAhead few(std::vector<const std::optional<std::string>*>(all.begin(), all.begin() + 20));
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(taken(few, t, i), expected(t, i)) << i;
  EXPECT_FALSE(few.started());
}

// Texts come in while workers parse and the reader takes the first ones.
TEST(ParseAheadTest, TextsAddedWhileTheReadStillArrives) {
  const Texts t = texts();
  const auto all = t.pointers();
  ParseAhead ahead;
  for (std::size_t i = 0; i < 300; ++i) ahead.add(all[i]);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(taken(ahead, t, i), expected(t, i)) << i;
  for (std::size_t i = 300; i < all.size(); ++i) ahead.add(all[i]);
  ahead.close();
  for (std::size_t i = 100; i < all.size(); ++i) EXPECT_EQ(taken(ahead, t, i), expected(t, i)) << i;
}

// Workers that cannot be started, none or some of them: what the others
// and the reader parse is the same, in any order of taking.
TEST(ParseAheadTest, WorkersThatCannotStartLeaveTheirTextsToTheReader) {
  using store_test::RefusedThreadStarts;
  const Texts t = texts();
  const struct {
    const char* name;
    int refused;
    int let_through;
    bool started;
  } cases[] = {
      {"no worker", RefusedThreadStarts::kEvery, 0, false},
      {"one worker of several", RefusedThreadStarts::kEvery, 1, true},
  };
  for (const auto& c : cases) {
    const RefusedThreadStarts refused(c.refused, c.let_through);
    ParseAhead ahead(t.pointers());
    for (std::size_t i : {0, 1, 2, 400, 3, 599}) EXPECT_EQ(taken(ahead, t, i), expected(t, i)) << i;
    for (std::size_t i = 4; i < t.values.size(); ++i)
      EXPECT_EQ(taken(ahead, t, i), expected(t, i)) << c.name << ": " << i;
    if (std::thread::hardware_concurrency() < 3) continue;  // fewer than two workers are tried
    EXPECT_EQ(ahead.started(), c.started) << c.name;
    EXPECT_EQ(refused.refused(), 1) << c.name << ": a start is tried again after it failed";
  }
}

}  // namespace
}  // namespace utilities::ha::models::clusterhealth
