/*
 * Exercises the JSON document helpers from truth tests and key reads to the writers, the reader,
 * base64 and message templates. Writers are held against stored texts, and the reader against the
 * library's own parser, on fixed texts and on seeded random documents. Big documents are fixtures
 * repeated in one list, and deeply nested ones are walked on a thread with a small stack. The
 * tests share helpers but no changing state, so they can run in any order.
 */
#include "utilities/ha/contracts/document.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "tests/support/files.h"
#include "utilities/ha/contracts/errors.h"
#include "utilities/ha/contracts/message_constants.h"

namespace utilities::ha {
namespace {

using testing::read_file;

TEST(TruthTest, FalseLikeAndTrueLikeValues) {
  // Emptiness decides for texts, lists and maps, not what they hold: "0" and a list with one null
  // in it are true. For numbers it is equality with zero, so -0.0 is false.
  const std::vector<std::pair<Document, bool>> cases = {
      {nullptr, false},
      {false, false},
      {true, true},
      {0, false},
      {0u, false},
      {0.0, false},
      {-0.0, false},
      {1, true},
      {-1, true},
      {0.5, true},
      {"", false},
      {" ", true},
      {"0", true},
      {Document::array(), false},
      {Document::array({nullptr}), true},
      {Document::object(), false},
      {Document::object({{"a", nullptr}}), true},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_true_like(value), expected) << dumps(value);
  }
}

TEST(EntryReads, StrictReadOfAbsentKeyNamesTheKey) {
  const Document doc = {{"present", 1}};
  EXPECT_EQ(get_strict(doc, "present"), 1);
  // The error is caught by hand because its key is checked as well as its type; FAIL ends the test
  // if the read returns instead of throwing.
  try {
    get_strict(doc, "nodeName");
    FAIL() << "no error";
  } catch (const KeyError& e) {
    EXPECT_EQ(e.key(), "nodeName");
    EXPECT_NE(std::string(e.what()).find("nodeName"), std::string::npos);
  }
  // A list and a null have no names to look up, so the strict read reports a wrong type instead of
  // an absent key.
  EXPECT_THROW(get_strict(Document::array(), "x"), TypeError);
  EXPECT_THROW(get_strict(Document(nullptr), "x"), TypeError);
}

TEST(EntryReads, LenientReadGivesNullOrTheFallback) {
  const Document doc = {{"present", nullptr}};
  EXPECT_TRUE(get_lenient(doc, "absent").is_null());
  EXPECT_EQ(get_lenient(doc, "absent", 5), 5);
  // A present null is a value, not an absent key.
  EXPECT_TRUE(get_lenient(doc, "present", 5).is_null());
  // Null in place of the map reads like a map without the key and gives the fallback, where the
  // strict read throws. A text is still a TypeError.
  EXPECT_EQ(get_lenient(Document(nullptr), "x", "fb"), "fb");
  EXPECT_THROW(get_lenient(Document("text"), "x"), TypeError);
}

TEST(WholeNumber, Conversions) {
  // Numbers lose their fraction towards zero, so -9.99 gives -9 and not -10. Texts may have a sign
  // and blanks around them, and the largest signed 64-bit number must pass unchanged.
  const std::vector<std::pair<Document, std::int64_t>> good = {
      {7, 7},
      {-7, -7},
      {9223372036854775807LL, 9223372036854775807LL},
      {9.99, 9},
      {-9.99, -9},
      {0.5, 0},
      {1766000000.75, 1766000000},
      {"42", 42},
      {"-42", -42},
      {"+5", 5},
      {" 12 ", 12},
      {"0", 0},
  };
  for (const auto& [value, expected] : good) {
    EXPECT_EQ(to_whole_number(value), expected) << dumps(value);
  }
  // A text with a fraction is refused although the number 9.99 is taken, and true does not count
  // as 1. "99999999999999999999" and 1e300 are whole but do not fit in 64 bits.
  const std::vector<Document> bad = {nullptr,
                                     true,
                                     "",
                                     "1.5",
                                     "abc",
                                     "1 2",
                                     "-",
                                     "99999999999999999999",
                                     1e300,
                                     Document::array({1}),
                                     Document::object()};
  for (const auto& value : bad) {
    EXPECT_THROW(to_whole_number(value), HaError) << dumps(value);
  }
}

// The bytes were written by Python's json module (tests/data/make_json_writer_cases.py).
TEST(JsonWriters, MatchPythonByteForByte) {
  // The fixtures are read with the library's parser and not with loads, so this test depends on
  // the writers alone.
  const Document cases =
      Document::parse(read_file(std::string(HA_TEST_DATA_DIR) + "/json_writer_cases.json"));
  // An empty fixture list would let the loop below pass with nothing compared.
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    const std::string name = c.at("name").get<std::string>();
    EXPECT_EQ(dumps(c.at("doc")), c.at("compact").get<std::string>()) << name;
    EXPECT_EQ(dumps_indented(c.at("doc")), c.at("indented").get<std::string>()) << name;
  }
}

// A list of the fixture documents, repeated until the text runs to megabytes:
// its expected bytes are the fixtures' own, joined as a list is written.
struct BigCase {
  // The document and its two expected texts grow together in big_case, which also adds the closing
  // brackets; until then both texts are unfinished JSON.
  Document doc = Document::array();
  std::string compact = "[";
  std::string indented = "[";
};

// Adds pad after each newline, which moves the later lines of a document to the depth they have
// inside an outer list. The first line gets no pad, so the caller writes it: with four blanks,
// "[\n    1\n]" becomes "[\n        1\n    ]".
std::string indent_lines(const std::string& text, const std::string& pad) {
  std::string out;
  for (char c : text) {
    out.push_back(c);
    if (c == '\n') out += pad;
  }
  return out;
}

BigCase big_case(std::size_t copies) {
  const Document cases =
      Document::parse(read_file(std::string(HA_TEST_DATA_DIR) + "/json_writer_cases.json"));
  BigCase big;
  // Declared outside both loops, because a comma is left out before the very first element only
  // and not at the start of each copy.
  bool first = true;
  for (std::size_t i = 0; i < copies; ++i) {
    for (const auto& c : cases) {
      big.doc.push_back(c.at("doc"));
      // The separators are those of the two formats: a comma and a blank in the compact text, a
      // comma, a newline and four blanks in the indented one.
      big.compact += (first ? "" : ", ") + c.at("compact").get<std::string>();
      big.indented += std::string(first ? "" : ",") + "\n    " +
                      indent_lines(c.at("indented").get<std::string>(), "    ");
      first = false;
    }
  }
  big.compact += "]";
  big.indented += "\n]";
  return big;
}

TEST(JsonWriters, MegabyteDocumentsAndDocumentsInARow) {
  const BigCase big = big_case(3000);
  // 2u << 20 is 2097152 bytes. The check keeps the test honest if the fixtures shrink, since small
  // texts would no longer cover large output.
  ASSERT_GT(big.compact.size(), 2u << 20);
  EXPECT_EQ(dumps(big.doc), big.compact);
  EXPECT_EQ(dumps_indented(big.doc), big.indented);
  // Small after large and large after small: nothing of one text stays in the next.
  const Document small = {{"a", "ü"}};
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(dumps(small), "{\"a\": \"\\u00fc\"}");
    // The full text was compared above, so the size is enough here to show that a small text
    // written in between changed nothing.
    EXPECT_EQ(dumps(big.doc).size(), big.compact.size());
    EXPECT_EQ(dumps_indented(small), "{\n    \"a\": \"\\u00fc\"\n}");
  }
}

TEST(JsonWriters, ThreadsWriteAtTheSameTime) {
  const BigCase big = big_case(200);
  std::vector<std::thread> threads;
  // One counter for each thread, sized before the threads start, so no two threads write the same
  // element and the vector never moves its storage.
  std::vector<int> mismatches(6, 0);
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // The index is captured by value because the loop goes on changing t while the thread runs.
    // The big document is captured by reference, as the threads only read it.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const Document own = {{"thread", t}, {"i", i}};
        if (dumps(own) !=
            "{\"thread\": " + std::to_string(t) + ", \"i\": " + std::to_string(i) + "}")
          ++mismatches[t];
        if (dumps(big.doc) != big.compact) ++mismatches[t];
      }
    });
  }
  // The counters may be read only after the joins. A thread object destroyed while still joinable
  // would also end the process.
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < mismatches.size(); ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

TEST(JsonWriters, OutputIsAsciiAndReadsBack) {
  const Document doc = {{"name", "Zürich 😀"}, {"n", -3}, {"list", {1.5, nullptr, "\x01"}}};
  for (const std::string& text : {dumps(doc), dumps_indented(doc)}) {
    // With a signed char, bytes from 0x80 up would be negative and pass the comparison, so the
    // loop takes them as unsigned.
    for (unsigned char ch : text) EXPECT_LT(ch, 0x80);
    EXPECT_EQ(Document::parse(text), doc);
  }
  // A character above U+FFFF needs two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
  // bits 0x3D give d83d and whose lower ten bits 0x200 give de00.
  EXPECT_EQ(dumps(Document("😀")), "\"\\ud83d\\ude00\"");
}

TEST(JsonWriters, RejectInvalidUtf8) {
  // Three ways to break UTF-8: a byte that never occurs in it, a three-byte character cut after
  // two bytes, and an encoded surrogate (U+D800), which has the right shape but is not allowed.
  EXPECT_THROW(dumps(Document(std::string("bad \xff byte"))), ValueError);
  EXPECT_THROW(dumps(Document(std::string("cut \xe2\x82"))), ValueError);
  EXPECT_THROW(dumps(Document(std::string("surrogate \xed\xa0\x80"))), ValueError);
}

// The same document to the bit: the same type at every place (the library
// compares 1 and 1u and 1.0 equal), names in the same order, the same bits of
// every double.
void expect_same_exactly(const Document& read, const Document& expected, const std::string& at) {
  // A failed ASSERT leaves this call alone: the walk stops below the place that differs, while the
  // caller goes on with its next entry.
  ASSERT_EQ(read.type(), expected.type()) << at << ": " << dumps(read) << " / " << dumps(expected);
  switch (expected.type()) {
    case Document::value_t::object: {
      ASSERT_EQ(read.size(), expected.size()) << at;
      // Both maps are walked side by side, so equal names in a different order fail. The size
      // check above keeps this second iterator from running past the end.
      auto r = read.items().begin();
      for (const auto& [name, value] : expected.items()) {
        ASSERT_EQ(r.key(), name) << at;
        // The path grows with each level, as in "/a/z/0", and tells in a failure message where the
        // two documents part.
        expect_same_exactly(r.value(), value, at + "/" + name);
        ++r;
      }
      return;
    }
    case Document::value_t::array:
      ASSERT_EQ(read.size(), expected.size()) << at;
      for (std::size_t i = 0; i < expected.size(); ++i)
        expect_same_exactly(read[i], expected[i], at + "/" + std::to_string(i));
      return;
    case Document::value_t::number_float: {
      const double a = read.get<double>();
      const double b = expected.get<double>();
      // Comparing bytes tells -0.0 from 0.0, which == calls equal, and catches a difference in the
      // last bit that the printed numbers may not show.
      EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << at << ": " << a << " / " << b;
      return;
    }
    default:
      // The types are known to match here, so the library's own comparison is strict enough for
      // null, booleans, whole numbers and texts.
      EXPECT_EQ(read, expected) << at;
  }
}

// The reader gives what the library's own parser gives: the same values of
// the same types in the same order, and for a bad text an error of the same
// type with the same message.
TEST(JsonReader, ReadsAsTheLibraryParserDoes) {
  // Many numbers sit at an edge: 18446744073709551615 is the largest unsigned 64-bit value and one
  // more has to become a double, as does one below the smallest signed value.
  // 4.9406564584124654e-324 is the smallest double above zero, and 1e-400 underflows to zero.
  const std::vector<std::string> texts = {
      "null",
      "true",
      "false",
      "0",
      "-0",
      "-12",
      "7",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "1.5e3",
      "1E+2",
      "2e-3",
      "-0.0",
      "0.1",
      "123456789012345678901234567890.5",
      "0.30000000000000004",
      "4.9406564584124654e-324",
      "2.2250738585072011e-308",
      "1e-400",
      "1.7976931348623157e308",
      "\"x\"",
      "\"\"",
      "\"\\u00e9\\ud83d\\ude00\\n\"",
      "\"\\u00E9\\uD83D\\uDE00 \\\" \\\\ \\/ \\b \\f \\r \\t\"",
      std::string("\"nul \\u0000 inside\""),
      // Outside ASCII as it is, and a byte order mark: the library's own.
      "\"n\xc5\x93ud\"",
      "\xef\xbb\xbf{\"bom\": 1}",
      "[]",
      "{}",
      "[[], {}, [[1, [2]]]]",
      R"({"b": 1, "a": {"z": [1, {"y": null}], "c": "d"}, "e": []})",
      "{\"a\":1,\"b\":[true,false,null],\"c\":{}}",
      // A name given twice: its first place, its last value.
      R"({"a": 1, "b": 2, "a": {"x": 3}})",
      R"({"a": {"k": 1, "k": 2}, "b": [{"c": 1, "c": 3}]})",
      " \n\t{\"padded\": true} \n",
      "\r\n[ 1 ,\t2 ]\r\n",
      // Keys that are long enough to live on the heap, and a map that grows
      // past several reallocations.
      R"({"a_name_longer_than_the_small_buffer": "and a value that is longer still, too"})",
      [] {
        // Builds {"k0": [0], "k1": [1], ...} up to k99, with a comma before each name but the
        // first.
        std::string t = "{";
        for (int i = 0; i < 100; ++i)
          t += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": [" + std::to_string(i) + "]";
        return t + "}";
      }(),
  };
  for (const std::string& text : texts) {
    // Adds the text to any failure below, since the comparison itself reports only a path and
    // values.
    SCOPED_TRACE(text);
    expect_same_exactly(loads(text), Document::parse(text), "");
  }
  // Beside broken syntax there are lone surrogates, a raw control character, invalid UTF-8, half a
  // byte order mark, and numbers such as 1e999 that are well formed but too large for a double.
  const std::vector<std::string> bad = {"",
                                        "{",
                                        "[1,]",
                                        "[1,,2]",
                                        "{\"a\" 1}",
                                        "{\"a\":}",
                                        "{\"a\": 1,}",
                                        "{1: 2}",
                                        "{\"a\": 1} x",
                                        "\"\\ud800\"",
                                        "\"\\ud800\\u0041\"",
                                        "\"\\udc00\"",
                                        "\"\\u12\"",
                                        "\"\\x\"",
                                        "\"open",
                                        "1e999",
                                        "-1e999",
                                        "-",
                                        "01",
                                        "1.",
                                        ".5",
                                        "1e",
                                        "+1",
                                        "nul",
                                        "tru",
                                        "[1] [2]",
                                        "{\"a\": [1, 2}",
                                        "\"\x01\"",
                                        "\"\xff\"",
                                        "\xef\xbb"};
  for (const std::string& text : bad) {
    std::string expected;
    try {
      const Document taken = Document::parse(text);
      // ADD_FAILURE does not end the test, so loads is still tried on this text and the remaining
      // texts are still checked.
      ADD_FAILURE() << "the library parser took " << dumps(taken);
    } catch (const nlohmann::json::exception& e) {
      // typeid on a reference gives the type that was really thrown, so a parse_error and an
      // out_of_range error differ even though both are caught as the common base.
      expected = std::string(typeid(e).name()) + ": " + e.what();
    }
    try {
      const Document taken = loads(text);
      ADD_FAILURE() << "loads took " << dumps(taken);
    } catch (const nlohmann::json::exception& e) {
      EXPECT_EQ(std::string(typeid(e).name()) + ": " + e.what(), expected) << text;
    }
  }
}

// A random document: every type, doubles of any finite bits, whole numbers
// near the limits, names and texts with escapes and characters outside ASCII.
Document random_document(std::mt19937_64& random, int depth) {
  // Gives 0 to n - 1, so n must be above zero.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto random_text = [&] {
    // The pieces are whole characters, so any joining of them is valid UTF-8 that the writers
    // accept. The last one is built by length, because a literal "\0" would turn into an empty
    // string.
    static const std::vector<std::string> pieces = {"a",
                                                    "Z",
                                                    " ",
                                                    "\"",
                                                    "\\",
                                                    "/",
                                                    "\n",
                                                    "\t",
                                                    "\x01",
                                                    "\x1f",
                                                    "\xc3\xa9",
                                                    "\xe2\x82\xac",
                                                    "\xf0\x9f\x98\x80",
                                                    "node-",
                                                    "0",
                                                    std::string(1, '\0')};
    std::string t;
    // Joins up to five pieces. The 16 is the number of entries in the list above and has to change
    // with it.
    for (int i = pick(6); i > 0; --i) t += pieces[static_cast<std::size_t>(pick(16))];
    return t;
  };
  // Cases 0 to 5 are plain values, and 6 and 7 are a list and a map. Below depth 3 only plain
  // values are drawn, which ends the recursion after four nested levels at most.
  switch (depth > 3 ? pick(6) : pick(8)) {
    case 0:
      return nullptr;
    case 1:
      return pick(2) == 0;
    case 2: {
      const std::uint64_t bits = random();
      double d = 0;
      std::memcpy(&d, &bits, sizeof d);
      // JSON has no form for infinity or NaN, so those bits are replaced by a finite number: the
      // upper 53 bits, which a double holds exactly, divided by a million.
      return std::isfinite(d) ? Document(d) : Document(static_cast<double>(bits >> 11) / 1e6);
    }
    case 3:
      // The shift of 0 to 63 bits spreads the unsigned numbers over short and long lengths;
      // without it nearly all would have 19 or 20 digits.
      return pick(2) == 0 ? Document(static_cast<std::int64_t>(random()))
                          : Document(static_cast<std::uint64_t>(random() >> pick(64)));
    case 4:
      // Gives eighths from 0 to 124.875, or whole values from -50 to 49 kept as doubles, which a
      // reader has to tell from whole numbers.
      return Document(pick(2) == 0 ? static_cast<double>(pick(1000)) / 8 : pick(100) - 50.0);
    case 5:
      return random_text();
    case 6: {
      Document list = Document::array();
      for (int i = pick(5); i > 0; --i) list.push_back(random_document(random, depth + 1));
      return list;
    }
    default: {
      Document map = Document::object();
      // Up to five names are drawn. A name drawn twice overwrites its value, so the map can be
      // smaller.
      for (int i = pick(6); i > 0; --i) map[random_text()] = random_document(random, depth + 1);
      return map;
    }
  }
}

// Texts of random documents as this module writes them (dumps, pure ASCII)
// and as the library writes them (characters outside ASCII as they are).
TEST(JsonReader, ReadsRandomDocumentsAsTheLibraryParserDoes) {
  // The fixed seed makes a failure repeatable. The generator's sequence is set by the standard,
  // and pick avoids the library distributions, whose results may differ between implementations.
  std::mt19937_64 random(20261226);
  for (int i = 0; i < 3000; ++i) {
    const Document doc = random_document(random, 0);
    for (const std::string& text : {dumps(doc), doc.dump(), dumps_indented(doc, 2)}) {
      SCOPED_TRACE(text);
      // The yardstick is the library's reading of the text and not doc itself: a positive number
      // stored as signed comes back from the parser as unsigned, so its type would not match.
      expect_same_exactly(loads(text), Document::parse(text), "");
      // Stops at the first text that differs, which the trace names, instead of reporting
      // thousands more.
      if (::testing::Test::HasFailure()) return;
    }
  }
}

// Runs `work` on a thread whose stack is `stack_bytes` large: a walk of a
// document that recurses too deep ends the test process there.
void on_small_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, stack_bytes), 0);
  pthread_t thread;
  // The thread takes one untyped pointer, so the work is copied to the heap. The thread function
  // owns that copy and deletes it after the run.
  auto* task = new std::function<void()>(work);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* f = static_cast<std::function<void()>*>(arg);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                task),
            0);
  // The attributes are read when the thread is created, so they can go while it still runs.
  pthread_attr_destroy(&attr);
  // Waiting here keeps whatever the work refers to alive until it is done, and has its failures
  // recorded before the test goes on.
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// A quarter of `ulimit -s 1024`; AddressSanitizer's frames are several times
// larger, so that build gives the walks the stack it needs for the same depth.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t SMALL_STACK = std::size_t{8} * 1024 * 1024;
#else
// At the 512 levels named by the reader's error, this leaves about 512 bytes of stack for each
// level of a recursive walk.
constexpr std::size_t SMALL_STACK = std::size_t{256} * 1024;
#endif

// Depth 2 gives "[[1]]" or "{"k": {"k": 1}}". The blank after the colon follows the compact
// writer, so the text can be compared with what dumps returns.
std::string nested(std::size_t depth, bool maps) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += maps ? "{\"k\": " : "[";
  text += "1";
  for (std::size_t i = 0; i < depth; ++i) text += maps ? "}" : "]";
  return text;
}

// Lists and maps nested up to the bound are read, copied, compared and
// written on a stack of 256 KiB (a quarter of `ulimit -s 1024`); one level
// more, or the 70 000 levels of a hostile record, is a parse error like any
// other bad text, never a stack overflow.
TEST(JsonReader, NestingIsBoundedBeforeAnyWalkCanOverflowTheStack) {
  for (const bool maps : {false, true}) {
    on_small_stack(SMALL_STACK, [maps] {
      const std::string deepest = nested(MAX_JSON_DEPTH, maps);
      const Document read = loads(deepest);
      // The copy is wanted, as copying is one of the walks that must fit on the small stack.
      const Document copy = read;  // NOLINT(performance-unnecessary-copy-initialization)
      EXPECT_EQ(copy, read);
      EXPECT_EQ(dumps(copy), deepest);
      EXPECT_FALSE(dumps_indented(copy, 1).empty());
      // The first depth beyond the bound shows that the limit is exact, and 70000 that the reader
      // stops while reading instead of descending to the end.
      for (const std::size_t depth : {MAX_JSON_DEPTH + 1, std::size_t{70000}}) {
        try {
          const Document taken = loads(nested(depth, maps));
          ADD_FAILURE() << "loads took a text nested " << depth << " deep";
        } catch (const Document::parse_error& e) {
          EXPECT_NE(std::string(e.what()).find("lists and maps nested deeper than 512 levels"),
                    std::string::npos)
              << e.what();
        }
      }
    });
  }
}

TEST(Base64, Rfc4648Vectors) {
  // The lengths 0 to 6 cover each remainder of a division by three: one byte left over gives two
  // padding signs, two give one, and none gives no padding.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, out] : vectors) EXPECT_EQ(base64_encode(in), out) << in;
  // Long input: no line breaks anywhere.
  const std::string encoded = base64_encode(std::string(1000, 'x'));
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // 1000 bytes are 333 groups of three and one byte more, so 334 groups of four characters: 1336.
  EXPECT_EQ(encoded.size(), 1336u);
}

TEST(MessageTemplates, FillInOrder) {
  EXPECT_EQ(message_constants::fill_template("Node {} failed: {}", {"a", "b"}), "Node a failed: b");
  // Values beyond the placeholders are ignored, whereas a placeholder without a value is an error.
  EXPECT_EQ(message_constants::fill_template("no holes", {"unused"}), "no holes");
  EXPECT_THROW(message_constants::fill_template("{} and {}", {"one"}), ValueError);
}

}  // namespace
}  // namespace utilities::ha
