/*
 * Holds mailbox_addresses() to two tables: texts that read as a list of mailboxes, with the bare
 * addresses expected in order, and texts refused as a whole. The two outcomes differ even when no
 * address comes back: a well-formed list that names nobody gives an empty vector, a malformed text
 * gives nullopt.
 */
#include "utilities/ha/contracts/mailboxes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace utilities::ha {
namespace {

using Addresses = std::vector<std::string>;

// Recipients as mail programs write them, with the addresses they name.
TEST(MailboxesTest, ListsOfMailboxesGiveTheirAddressesInOrder) {
  const struct {
    std::string text;
    Addresses addresses;
  } cases[] = {
      {"ops@example.com", {"ops@example.com"}},
      {"  ops@example.com\t", {"ops@example.com"}},
      {"first.last+tag@mail.example.com", {"first.last+tag@mail.example.com"}},
      {"ops@localhost", {"ops@localhost"}},
      {"Ops Team <ops@example.com>", {"ops@example.com"}},
      {"<ops@example.com>", {"ops@example.com"}},
      {"\"Ops, Team\" <ops@example.com>", {"ops@example.com"}},
      {"\"Ops \\\"On Call\\\" Team\" <ops@example.com>", {"ops@example.com"}},
      {"J. Smith <j@example.com>", {"j@example.com"}},
      {"Zo\xc3\xab Dupr\xc3\xa9 <zoe@example.com>", {"zoe@example.com"}},
      {"ops@example.com (Ops Team)", {"ops@example.com"}},
      {"Ops (the (nested) pager) <ops@example.com>", {"ops@example.com"}},
      {"\"ops team\"@example.com", {"\"ops team\"@example.com"}},
      {"ops@[192.0.2.1]", {"ops@[192.0.2.1]"}},
      {"ops@example.com, dev@example.org", {"ops@example.com", "dev@example.org"}},
      {"\"Ops, Team\" <ops@example.com>, Dev <dev@example.org>",
       {"ops@example.com", "dev@example.org"}},
      {"Ops: a@example.com, B <b@example.com>;, c@example.com",
       {"a@example.com", "b@example.com", "c@example.com"}},
      // Empty elements, which readers skip.
      {"ops@example.com, , dev@example.org,", {"ops@example.com", "dev@example.org"}},
      // Lists that name no mailbox at all.
      {"", {}},
      {"   ", {}},
      {",", {}},
      {"undisclosed-recipients:;", {}},
  };
  for (const auto& c : cases) {
    // Stops the test here, because reading an empty optional in the next check would be undefined.
    const std::optional<Addresses> read = mailbox_addresses(c.text);
    ASSERT_TRUE(read.has_value()) << c.text;
    EXPECT_EQ(*read, c.addresses) << c.text;
  }
}

TEST(MailboxesTest, TextsThatAreNoListOfMailboxesAreRefused) {
  // One bad part refuses the whole text, even beside a good address. The last entry gives its
  // length, 15 characters plus the NUL, since without it the string would end before the NUL and
  // be a valid address.
  const std::string refused[] = {
      "ops",
      "Ops Team",
      "ops@",
      "@example.com",
      "ops@example.",
      "ops@@example.com",
      "ops@example.com dev@example.org",
      // A comma outside quotes ends a display name: "Ops" alone is no address.
      "Ops, Team <ops@example.com>",
      "ops@example.com; dev@example.org",
      "Ops Team <ops@example.com",
      "Ops Team ops@example.com>",
      "Ops <ops>",
      "\"Ops Team <ops@example.com>",
      "Ops (pager <ops@example.com>",
      "ops@[192.0.2.1",
      "Ops: a@example.com",
      // A line break would add a header line to the mail.
      "ops@example.com\r\nBcc: eve@example.org",
      "Ops\n <ops@example.com>",
      std::string("ops@example.com\0", 16),
  };
  for (const auto& text : refused) {
    // An empty list would fail here as well; only nullopt counts as a refusal.
    EXPECT_EQ(mailbox_addresses(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace utilities::ha
