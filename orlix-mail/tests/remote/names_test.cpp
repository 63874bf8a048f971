// Folder names and roles, keywords and labels, and the sentences and kinds of IMAP errors.
#include <gtest/gtest.h>

#include "orlix_mail/capability.hpp"
#include "orlix_mail/remote.hpp"
#include "remote/session.hpp"

namespace orlix_mail::remote {
namespace {

// A run between & and - is base64 without padding, read as UTF-16 code units with the high byte
// first. "&APw-" is 18 bits: 16 make 0x00FC, which is ü, and the last two are zero. "&AGF-" also
// holds 0x0061, but its last two bits are 01, so the text is copied unchanged. "&Jerry-" has five
// characters, a length base64 can't have, and is copied too. An unpaired surrogate is still a
// readable run and becomes U+FFFD.
TEST(ModifiedUtf7, DecodesRunsAndCopiesWhatItCannotRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"Entw&APw-rfe", "Entw\xc3\xbcrfe"},
      {"&ZeVnLIqe-", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"lone & here", "lone & here"},
      {"&Jerry-", "&Jerry-"},
      {"&AGEA-", "a"},                   // three bytes: the odd last byte is dropped
      {"&2D0-", "\xef\xbf\xbd"},         // an unpaired high surrogate
      {"&2D3eAA-", "\xf0\x9f\x98\x80"},  // a surrogate pair (U+1F600)
      {"&AGF-", "&AGF-"},                // low bits that carry no data must be zero
  };
  // The encoded input is printed with a failure, since the decoded bytes alone don't show which
  // row broke.
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_utf7(in), out) << in;
}

// Lists folders with no namespaces given, for the tests in which nobody else's folders play a
// part. The role test that needs prefixes calls folders_from_list itself with a second argument.
std::vector<ListedFolder> listed(std::vector<wire::ListEntry> entries) {
  return folders_from_list(entries);
}

// A role goes to one folder of a listing. The expected triples are the server's name, the label
// shown and the role, in that order.
TEST(Roles, FromSpecialUseThenNameFirstFolderKeepsEachRole) {
  auto f = listed({
      {{"\\HasNoChildren"}, "/", "inbox"},
      {{}, "/", "Sent"},
      {{"\\Sent"}, "/", "Sent Items"},
      {{"\\Noselect"}, "/", "Parent"},
      {{"\\All", "\\Archive"}, "/", "All Mail"},
      {{}, ".", "INBOX.Spam"},
      {{}, "/", "Work/Entw&APw-rfe"},
      {{"\\Flagged"}, "/", "Starred"},
      {{"\\NonExistent"}, "/", "Gone"},
  });
  // Nine entries give eight folders: "Parent" is dropped because \Noselect means it can't be
  // opened, while "Gone" stays in spite of \NonExistent. The ASSERT ends the test before the
  // indexing below could run past the end.
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0], (ListedFolder{"inbox", "Inbox", "inbox"}));
  EXPECT_EQ(f[1], (ListedFolder{"Sent", "Sent", "sent"}));
  // "Sent Items" carries \Sent but still gets no role, because the top-level "Sent" before it has
  // already taken "sent" by its name.
  EXPECT_EQ(f[2], (ListedFolder{"Sent Items", "Sent Items", std::nullopt}));
  EXPECT_EQ(f[3],
            (ListedFolder{"All Mail", "All Mail", "archive"}));  // \All listed first, no archive
  EXPECT_EQ(f[4], (ListedFolder{"INBOX.Spam", "Spam", "junk"}));
  // The name stays exactly as the server wrote it, still encoded, and only the label is decoded
  // and cut down to its last part. Decoding the name as well would lose the text by which the
  // server knows the folder.
  EXPECT_EQ(f[5], (ListedFolder{"Work/Entw&APw-rfe", "Entw\xc3\xbcrfe", std::nullopt}));
  // \Flagged on "Starred" gives no role: an attribute with no matching role leaves the folder an
  // ordinary one.
  EXPECT_EQ(f[6].role, std::nullopt);
  EXPECT_EQ(f[7].name, "Gone");

  // With an archive elsewhere, the folder of all mail keeps "all".
  auto g = listed({{{"\\All"}, "/", "All"}, {{}, "/", "Archives"}});
  EXPECT_EQ(g[0].role, "all");
  EXPECT_EQ(g[1].role, "archive");
}

// Two folders of one listing with the same label each show their whole path instead; the
// inbox keeps "Inbox" and labels that stand alone stay as they are.
TEST(Labels, FoldersWithTheSameLabelShowTheirWholePath) {
  using Labels = std::vector<std::string>;
  // Labels are compared after decoding and a whole path is joined with " / " whatever the server's
  // separator, so "INBOX.Entw&APw-rfe" shows as "INBOX / Entwürfe". In the second row
  // "INBOX.Old.Inbox" would clash with the real inbox, and only the nested one gives way.
  // "INBOX.Old.Sent" has no rival and stays "Sent".
  const std::pair<std::vector<wire::ListEntry>, Labels> rows[] = {
      {{{{}, "/", "INBOX"},
        {{}, "/", "Clients/Acme"},
        {{}, "/", "Vendors/Acme"},
        {{}, "/", "Work"}},
       {"Inbox", "Clients / Acme", "Vendors / Acme", "Work"}},
      {{{{}, ".", "INBOX"}, {{}, ".", "INBOX.Old.Inbox"}, {{}, ".", "INBOX.Old.Sent"}},
       {"Inbox", "INBOX / Old / Inbox", "Sent"}},
      {{{{}, ".", "INBOX.Entw&APw-rfe"}, {{}, ".", "Archiv.Entw&APw-rfe"}, {{}, ".", "Archiv"}},
       {"INBOX / Entw\xc3\xbcrfe", "Archiv / Entw\xc3\xbcrfe", "Archiv"}},
      {{{{}, "/", "a/x"}, {{}, "/", "b/x"}, {{}, "/", "c/x"}}, {"a / x", "b / x", "c / x"}},
  };
  for (const auto& [entries, labels] : rows) {
    Labels got;
    for (const auto& f : listed(entries)) got.push_back(f.label);
    // The second entry's name marks the failing row, so every row needs at least two entries.
    EXPECT_EQ(got, labels) << entries[1].name;
  }
}

// Roles of whole listings in server order: other people's folders never take one, and a
// nested folder's name yields to a special-use attribute or a top-level or INBOX-child name.
// Shared folders listed at the top level (an empty shared prefix) take none either.
TEST(Roles, ListingsInServerOrderGiveEachRoleToTheRightFolder) {
  using Roles = std::vector<std::optional<std::string>>;
  // The first list holds the account's own prefixes, the second those of other users and shared
  // folders. With legacy, "INBOX.Trash" falls under the account's own "INBOX.", but "Deleted"
  // matches only the empty foreign prefix and gets no role, not even from \Trash. With all_empty
  // the prefixes can't tell whose a top-level folder is, so a name like "Trash" gives nothing
  // there, while an attribute still counts and so does the name of an INBOX child.
  const Namespaces dovecot_shared = {{""}, {"Other Users/"}};
  const Namespaces legacy = {{"INBOX."}, {"user.", ""}};
  const Namespaces all_empty = {{""}, {""}};
  struct Row {
    const char* what;
    std::vector<wire::ListEntry> entries;
    Namespaces namespaces;
    Roles roles;
  };
  // Roles line up with the folders that survive the listing, not with the entries: the first row
  // has five entries but three roles, since its two \Noselect parents are dropped. Without
  // namespaces, the order of entries settles a tie only between claims of equal rank. "Sent"
  // before "Sent Items" wins, and so does a top-level "Sent" before a later \Sent, but "Old/Sent"
  // loses to either one listed after it. A nested name with no rival keeps its role.
  const Row rows[] = {
      {"another user's shared Trash and Sent",
       {{{}, "/", "INBOX"},
        {{"\\Noselect"}, "/", "Other Users"},
        {{"\\Noselect"}, "/", "Other Users/bob"},
        {{}, "/", "Other Users/bob/Sent"},
        {{}, "/", "Other Users/bob/Trash"}},
       dovecot_shared,
       {"inbox", std::nullopt, std::nullopt}},
      {"shared folders with special-use attributes",
       {{{"\\Trash"}, "/", "Shared Folders/team/Trash"}, {{}, "/", "Trash"}},
       {{""}, {"Other Users/", "Shared Folders/"}},
       {std::nullopt, "trash"}},
      {"shared folders at the top level beside INBOX's own",
       {{{}, ".", "INBOX"}, {{}, ".", "INBOX.Trash"}, {{}, ".", "Archive"}, {{}, ".", "Deleted"}},
       legacy,
       {"inbox", "trash", std::nullopt, std::nullopt}},
      {"shared folders at the top level and no trash of the account's own",
       {{{}, ".", "INBOX"}, {{}, ".", "Archive"}, {{}, ".", "Deleted"}},
       legacy,
       {"inbox", std::nullopt, std::nullopt}},
      {"a special-use shared folder at the top level beside INBOX's own",
       {{{}, ".", "INBOX"}, {{"\\Trash"}, ".", "Deleted"}},
       legacy,
       {"inbox", std::nullopt}},
      {"both prefixes empty: names give no role",
       {{{}, "/", "INBOX"}, {{}, "/", "Trash"}, {{}, "/", "Sent"}, {{}, "/", "INBOX/Drafts"}},
       all_empty,
       {"inbox", std::nullopt, std::nullopt, "drafts"}},
      {"both prefixes empty: special-use attributes still give roles",
       {{{}, "/", "INBOX"}, {{"\\Trash"}, "/", "Trash"}, {{"\\Archive"}, "/", "Archive"}},
       all_empty,
       {"inbox", "trash", "archive"}},
      {"without NAMESPACE the name rule holds",
       {{{}, "/", "INBOX"}, {{}, "/", "Other Users/bob/Trash"}},
       {},
       {"inbox", "trash"}},
      {"a nested Trash listed before the special-use one",
       {{{}, "/", "Old/Trash"}, {{"\\Trash"}, "/", "Trash"}},
       {},
       {std::nullopt, "trash"}},
      {"a nested Sent before the special-use one, with \".\"",
       {{{}, ".", "INBOX.Old.Sent"}, {{"\\Sent"}, ".", "INBOX.Sent"}},
       {},
       {std::nullopt, "sent"}},
      {"a nested Sent before a plain top-level Sent",
       {{{}, "/", "Old/Sent"}, {{}, "/", "Sent"}},
       {},
       {std::nullopt, "sent"}},
      {"an INBOX child counts as top level",
       {{{}, "/", "Work/Junk"}, {{}, "/", "INBOX/Junk"}},
       {},
       {std::nullopt, "junk"}},
      {"a lone nested Sent keeps its role", {{{}, "/", "Work/Sent"}}, {}, {"sent"}},
      {"Sent before Sent Items",
       {{{}, "/", "Sent"}, {{}, "/", "Sent Items"}},
       {},
       {"sent", std::nullopt}},
      {"a plain Sent before the special-use one",
       {{{}, "/", "Sent"}, {{"\\Sent"}, "/", "Sent Messages"}},
       {},
       {"sent", std::nullopt}},
  };
  for (const auto& row : rows) {
    Roles got;
    // Comparing whole vectors also catches a folder that was dropped or kept wrongly, since the
    // lengths would then differ.
    for (const auto& f : folders_from_list(row.entries, row.namespaces)) got.push_back(f.role);
    EXPECT_EQ(got, row.roles) << row.what;
  }
}

// A NAMESPACE answer has three groups: personal, other users' and shared. In spite of its name,
// foreign_namespaces returns the personal prefixes too, as the first list, and joins the other two
// groups in order into the second. "user." followed by "shared." and "public." thus makes one list
// of three. NIL adds nothing, an empty prefix is kept as an entry because it matters for roles,
// and an answer that can't be parsed gives two empty lists.
TEST(Roles, NamespaceAnswersGiveThePersonalAndTheOtherUsersAndSharedPrefixes) {
  const std::pair<const char*, Namespaces> rows[] = {
      {"* NAMESPACE ((\"\" \"/\")) ((\"Other Users/\" \"/\")) NIL\r\n", {{""}, {"Other Users/"}}},
      {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"shared.\" \".\")(\"public.\" "
       "\".\"))\r\n",
       {{"INBOX."}, {"user.", "shared.", "public."}}},
      {"* NAMESPACE ((\"INBOX.\" \".\")) ((\"user.\" \".\")) ((\"\" \".\"))\r\n",
       {{"INBOX."}, {"user.", ""}}},
      {"* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", {{""}, {}}},
      {"* NAMESPACE (broken\r\n", {}},
  };
  for (const auto& [bytes, prefixes] : rows)
    EXPECT_EQ(foreign_namespaces(bytes, 40), prefixes) << bytes;
}

// Announced capabilities come in three spellings: bare, wrapped in ATOM("...") and wrapped in
// AUTH("..."). A wrapped AUTH("PLAIN") answers only to "AUTH=PLAIN", so plain "PLAIN" is false.
// Whole tokens are compared, which keeps "UID" from matching UIDPLUS and "IDLE" from matching
// XIDLE, and an empty word matches nothing.
TEST(Capabilities, WholeTokensCaseInsensitiveAuthAware) {
  const std::vector<std::string> announced = {"IMAP4REV1", "ATOM(\"XIDLE\")", "AUTH(\"PLAIN\")",
                                              "ATOM(\"UIDPLUS\")", "NAMESPACE"};
  const std::pair<const char*, bool> rows[] = {
      {"IDLE", false},      {"XIDLE", true},      {"xidle", true},         {"PLAIN", false},
      {"AUTH=PLAIN", true}, {"auth=plain", true}, {"AUTH=XOAUTH2", false}, {"UIDPLUS", true},
      {"UID", false},       {"MOVE", false},      {"imap4rev1", true},     {"NAMESPACE", true},
      {"", false},
  };
  for (const auto& [word, expected] : rows) EXPECT_EQ(announces(announced, word), expected) << word;
}

TEST(Keywords, LabelsBecomeAtomsAndKeywordsBecomeLabels) {
  EXPECT_EQ(keyword("Read later"), "Read_later");
  // Ü is two bytes in UTF-8 but turns into a single underscore, so replacement goes by character
  // and not by byte. The literal is split because "\x9cber" would otherwise take "be" as more hex
  // digits.
  EXPECT_EQ(keyword("\xc3\x9c"
                    "ber"),
            "_ber");
  EXPECT_EQ(keyword("a\"b\\c(d)"), "a_b_c_d_");
  EXPECT_EQ(keyword("$x-y.z_1"), "$x-y.z_1");
  // The booleans stand for seen, flagged, answered and draft, in that order. Of the nine words
  // only "work" and "Work" end up as labels: they differ in case, so both stay, and they come back
  // in byte order with the capital first. "$Forwarded", "NotJunk", "OLD" and the backslash flags
  // without a field here are left out.
  auto f = flags_of({"\\Seen", "\\Answered", "work", "$Forwarded", "\\Important", "NotJunk", "Work",
                     "OLD", "\\Recent"});
  EXPECT_EQ(f, (RemoteFlags{true, false, true, false, {"Work", "work"}}));
  // True when each UID of the first list is also in the second. Order doesn't matter, an empty
  // first list passes, and one UID from elsewhere, such as 4 against {1, 2, 3}, is enough to fail.
  EXPECT_TRUE(only_ours({}, {1}));
  EXPECT_TRUE(only_ours({2, 1}, {1, 2, 3}));
  EXPECT_FALSE(only_ours({4}, {1, 2, 3}));
}

// Builds a NO answer. The response code is a separate argument, so a row can put a bracketed code
// in the text alone or pass it as a parsed code too, and the two are judged differently.
Error no(std::string text, std::optional<std::string> code = std::nullopt) {
  return Error{Error::Kind::No, IoKind::Other, std::move(text), std::move(code)};
}

// The kind tells whether trying again makes sense. A NO is Temporary when its text holds a code
// such as [UNAVAILABLE] or words such as "try again", "busy" or "quota", in either case. A parsed
// code like TRYCREATE or READ-ONLY outweighs those words, so "[TRYCREATE] Quota root missing" is
// Refused. A BAD stays Refused even when it says "Busy, try again", because the same command would
// fail the same way. Timeouts, lost connections and answers that can't be parsed are Connection.
TEST(Errors, SentencesAndKinds) {
  struct Case {
    Error e;
    std::string sentence;
    FailureKind kind;
  };
  // A NO with only blanks and a BAD with no text both fall back to "The server refused the
  // request.", so the user doesn't see a sentence that breaks off after "The server said:".
  const Case cases[] = {
      {no("[UNAVAILABLE] Back soon"), "The server said: [UNAVAILABLE] Back soon",
       FailureKind::Temporary},
      {no("[overquota] Quota exceeded"), "The server said: [overquota] Quota exceeded",
       FailureKind::Temporary},
      {no("Please try again later"), "The server said: Please try again later",
       FailureKind::Temporary},
      {no("[TRYCREATE] No such folder, try again", "TRYCREATE"),
       "The server said: [TRYCREATE] No such folder, try again", FailureKind::Refused},
      {no("Permission denied"), "The server said: Permission denied", FailureKind::Refused},
      {no("  "), "The server refused the request.", FailureKind::Refused},
      {Error{Error::Kind::Bad, IoKind::Other, "Error in IMAP command", {}},
       "The server said: Error in IMAP command", FailureKind::Refused},
      {Error{Error::Kind::Io, IoKind::WouldBlock, "timed out", {}},
       "The server stopped answering. Mail will try again.", FailureKind::Connection},
      {Error{Error::Kind::Io, IoKind::ConnectionReset, "reset", {}},
       "The connection to the server was lost. Mail will try again.", FailureKind::Connection},
      {Error{Error::Kind::ConnectionLost, IoKind::Other, {}, {}},
       "The connection to the server was lost. Mail will try again.", FailureKind::Connection},
      {Error{Error::Kind::Io, IoKind::InvalidData, "bad certificate", {}},
       "The secure connection failed: bad certificate", FailureKind::Connection},
      {Error{Error::Kind::Bye, IoKind::Other, "Shutting down", {}}, "Bye Response: Shutting down",
       FailureKind::Connection},
      {Error{Error::Kind::ParseStatus, IoKind::Other, {}, {}}, "Unable to parse status response",
       FailureKind::Connection},
      {no("[READ-ONLY] Mailbox is read-only, try again", "READ-ONLY"),
       "The server said: [READ-ONLY] Mailbox is read-only, try again", FailureKind::Refused},
      {no("[InUse] Mailbox is locked"), "The server said: [InUse] Mailbox is locked",
       FailureKind::Temporary},
      {no("Server busy"), "The server said: Server busy", FailureKind::Temporary},
      {no("Temporarily unavailable"), "The server said: Temporarily unavailable",
       FailureKind::Temporary},
      {no("Too many connections"), "The server said: Too many connections", FailureKind::Temporary},
      {no("Quota [OVERQUOTA] exceeded"), "The server said: Quota [OVERQUOTA] exceeded",
       FailureKind::Temporary},
      {no("Over quota"), "The server said: Over quota", FailureKind::Temporary},
      {no("Mailbox is over QUOTA"), "The server said: Mailbox is over QUOTA",
       FailureKind::Temporary},
      {no("[TRYCREATE] Quota root missing", "TRYCREATE"),
       "The server said: [TRYCREATE] Quota root missing", FailureKind::Refused},
      {Error{Error::Kind::Bad, IoKind::Other, "Busy, try again", {}},
       "The server said: Busy, try again", FailureKind::Refused},
      {Error{Error::Kind::Bad, IoKind::Other, "", {}}, "The server refused the request.",
       FailureKind::Refused},
      {Error{Error::Kind::Io, IoKind::TimedOut, "timed out", {}},
       "The server stopped answering. Mail will try again.", FailureKind::Connection},
      {Error{Error::Kind::Io, IoKind::BrokenPipe, "pipe", {}},
       "The connection to the server was lost. Mail will try again.", FailureKind::Connection},
      {Error{Error::Kind::Io, IoKind::UnexpectedEof, "eof", {}},
       "The connection to the server was lost. Mail will try again.", FailureKind::Connection},
      {Error{Error::Kind::Io, IoKind::Other, "Network is unreachable", {}},
       "Network is unreachable", FailureKind::Connection},
      {Error{Error::Kind::ParseAuth, IoKind::Other, {}, {}},
       "Unable to parse authentication response", FailureKind::Connection},
      {Error{Error::Kind::ParseUtf8, IoKind::Other, {}, {}}, "Unable to parse data as UTF-8 text",
       FailureKind::Connection},
      {Error{Error::Kind::AppendFailed, IoKind::Other, {}, {}}, "Could not append mail to mailbox",
       FailureKind::Connection},
      {Error{Error::Kind::Unexpected, IoKind::Other, "* CAPABILITY IMAP4rev1", {}},
       "Unexpected Response: * CAPABILITY IMAP4rev1", FailureKind::Connection},
      {Error{Error::Kind::MissingStatus, IoKind::Other, {}, {}}, "Missing STATUS Response",
       FailureKind::Connection},
      {Error{Error::Kind::TagMismatch, IoKind::Other, "expected A3, received A2", {}},
       "Mismatched Tag: expected A3, received A2", FailureKind::Connection},
      // A command this client will not send is dropped, not retried on a new connection.
      {Error{Error::Kind::InvalidArgument,
             IoKind::Other,
             "Invalid character '\\0' in argument 'a' of command 'X'",
             {}},
       "Invalid character '\\0' in argument 'a' of command 'X'", FailureKind::Refused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(friendly(c.e), c.sentence);
    // The failure must carry the same sentence friendly gives, so both paths tell the user the
    // same thing.
    EXPECT_EQ(failure(c.e), (Failure{c.kind, c.sentence}));
  }
}

// Only the exact texts "tls", "starttls" and "none" count, and they win over the port: "none" on
// 993 stays "none". Other text, even " tls" with a blank or "TLS", is ignored and the port
// decides: 993 and 465 give "tls", the other ports here "starttls". A misspelt "NONE" on 143
// therefore still gets encryption.
TEST(Security, ModeFromTheTextByteForByteElseFromThePort) {
  struct Case {
    const char* security;
    std::uint16_t port;
    const char* mode;
  };
  const Case cases[] = {
      {"tls", 143, "tls"},       {"starttls", 993, "starttls"},
      {"none", 993, "none"},     {"", 993, "tls"},
      {"", 143, "starttls"},     {"", 587, "starttls"},
      {"", 25, "starttls"},      {"", 465, "tls"},
      {"TLS", 143, "starttls"},  {"TLS", 993, "tls"},
      {"NONE", 143, "starttls"}, {" tls", 143, "starttls"},
      {"ssl", 993, "tls"},
  };
  for (const auto& c : cases) {
    // The quotes around the text make a leading blank or an empty value visible in the failure
    // message.
    EXPECT_EQ(security_mode(c.security, c.port), c.mode) << '"' << c.security << "\" " << c.port;
  }
}

TEST(Commands, ArgumentsTravelQuotedOrAsLiteralsNeverRaw) {
  Command c("LOGIN ");
  // The first argument fits a quoted string once its quote and backslash are escaped. The second
  // holds CR LF, which a quoted string can't carry, so it becomes a literal in a chunk of its own.
  // Sent raw, its second line would reach the server as a separate DELETE command.
  c.string("al\"i\\ce").raw(" ").string("pa ss\r\nA2 DELETE INBOX");
  ASSERT_EQ(c.chunks().size(), 3u);
  // Text around a quoted argument gathers in one chunk; it ends only where a literal begins.
  EXPECT_EQ(c.chunks()[0].bytes, "LOGIN \"al\\\"i\\\\ce\" ");
  EXPECT_TRUE(c.chunks()[1].literal);
  EXPECT_EQ(c.chunks()[1].bytes, "pa ss\r\nA2 DELETE INBOX");
  Command eight("SELECT ");
  // Bytes above 0x7F also force a literal, even without any line break.
  eight.string("Re\xc3\xa7u");
  EXPECT_TRUE(eight.chunks()[1].literal);
  Command nul("LOGIN ");
  // The length of 7 is needed because a std::string made from the bare literal would stop at the
  // NUL and hold just "se". NUL can't be sent quoted or as a plain literal, so the command is
  // marked invalid. The final true keeps the argument out of the error, which says '(hidden)'
  // instead.
  nul.string("alice").raw(" ").string(std::string("se\0cret", 7), true);
  ASSERT_TRUE(nul.invalid());
  EXPECT_EQ(friendly(*nul.invalid()),
            "Invalid character '\\0' in argument '(hidden)' of command 'LOGIN'");
}

}  // namespace
}  // namespace orlix_mail::remote
