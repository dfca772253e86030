// The mailboxes of a recipients text, read the way mail programs write a
// list of recipients (RFC 5322 address-list): each one an address alone
// ("ops@example.com") or behind a display name, quoted or not ("Ops Team
// <ops@example.com>", "\"Ops, Team\" <ops@example.com>"), with comments,
// groups ("Ops: a@example.com, b@example.com;"), the obsolete forms that
// readers still accept (empty list elements, dots in a display name) and
// UTF-8 where the text allows it (RFC 6532).
//
// The settings check uses it to refuse only what holds no address, and the
// delivery to count the recipients it hands over. The recipients themselves
// always travel to the mail connector as they were stored.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace utilities::ha {

// The address (local part "@" domain, comments and blanks left out) of every
// mailbox in `text`, in order; an empty list when the text is a list without
// a mailbox (blank, a lone ",", an empty group). nullopt when the text is not
// a list of mailboxes: "ops", "ops@", "a@example.com; b@example.com", an
// unclosed quote or comment, and any control character but a tab (a line
// break would let a recipient text add lines to the mail's header).
std::optional<std::vector<std::string>> mailbox_addresses(std::string_view text);

}  // namespace utilities::ha
