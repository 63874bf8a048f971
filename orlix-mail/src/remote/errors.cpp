// From an IMAP error to the user's sentence and the queue's kind.
#include <string>

#include <fmt/format.h>

#include "orlix_base/ascii.hpp"
#include "orlix_mail/remote.hpp"
#include "session.hpp"

namespace orlix_mail::remote {

namespace ascii = orlix_base::ascii;

namespace {

// Empty text counts as blank too, since the loop then finds nothing to reject.
bool blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

using ascii::lower;

// Matching ignores case because the text is lowercased first, so every code and word in these
// lists must be written in lower case or it can never match.
bool temporary_text(std::string_view text) {
  const std::string t = lower(text);
  for (const char* code :
       {"[unavailable]", "[inuse]", "[limit]", "[overquota]", "[serverbug]", "[throttled]"}) {
    // Searching backwards from position 0 makes this a prefix test: "[INUSE] Mailbox locked"
    // matches, while the same code later in the sentence does not.
    if (t.rfind(code, 0) == 0) return true;
  }
  // A full quota passes once the user makes room, with or without [OVERQUOTA] (Cyrus sends
  // a bare "NO Over quota").
  for (const char* word :
       {"try again", "temporar", "throttl", "too many", "server unavailable", "busy", "quota"}) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

Error io_failure(const net::IoError& e) {
  Error out;
  out.kind = Error::Kind::Io;
  out.io = e.kind;
  out.text = e.description;
  return out;
}

std::string friendly(const Error& e) {
  using K = Error::Kind;
  switch (e.kind) {
    case K::Bad:
    case K::No:
      // Without this test a refusal with no text would show the user a label with nothing after
      // it.
      if (!blank(e.text)) return "The server said: " + e.text;
      return "The server refused the request.";
    case K::Io:
      switch (e.io) {
        case IoKind::InvalidData:
          return "The secure connection failed: " + e.text;
        case IoKind::WouldBlock:
        case IoKind::TimedOut:
          return "The server stopped answering. Mail will try again.";
        case IoKind::ConnectionReset:
        case IoKind::ConnectionAborted:
        case IoKind::BrokenPipe:
        case IoKind::UnexpectedEof:
          return "The connection to the server was lost. Mail will try again.";
        // Kinds without a sentence of their own show the description that io_failure stored in
        // text.
        default:
          return e.text;
      }
    case K::ConnectionLost:
      return "The connection to the server was lost. Mail will try again.";
    case K::Bye:
      return "Bye Response: " + e.text;
    case K::ParseStatus:
      return "Unable to parse status response";
    case K::ParseAuth:
      return "Unable to parse authentication response";
    case K::ParseUtf8:
      return "Unable to parse data as UTF-8 text";
    case K::AppendFailed:
      return "Could not append mail to mailbox";
    case K::Unexpected:
      return "Unexpected Response: " + e.text;
    case K::MissingStatus:
      return "Missing STATUS Response";
    case K::TagMismatch:
      return "Mismatched Tag: " + e.text;
    case K::Parse:
    case K::InvalidArgument:
    case K::TooLarge:
      return e.text;
  }
  return e.text;
}

// The message and the kind are worked out separately, so rewording a sentence in friendly never
// changes the kind. Remote::store_checked relies on the kind: while removing the keywords it sends
// one by one, it gives up on Connection and otherwise logs and goes on.
Failure failure(const Error& e) {
  Failure f;
  f.message = friendly(e);
  switch (e.kind) {
    case Error::Kind::Bad:
      f.kind = FailureKind::Refused;
      break;
    case Error::Kind::No:
      // The response code outranks the wording: a NO with TRYCREATE is Refused even if its text
      // says "try again".
      if (e.code && (*e.code == "READ-ONLY" || *e.code == "TRYCREATE")) {
        f.kind = FailureKind::Refused;
      } else {
        f.kind = temporary_text(e.text) ? FailureKind::Temporary : FailureKind::Refused;
      }
      break;
    // The client itself would not send these: retrying with a new connection cannot help.
    case Error::Kind::InvalidArgument:
    case Error::Kind::TooLarge:
      f.kind = FailureKind::Refused;
      break;
    // Besides I/O errors, a lost connection and BYE, this takes in replies that could not be
    // parsed, mismatched tags and any kind added later without a case here.
    default:
      f.kind = FailureKind::Connection;
      break;
  }
  return f;
}

}  // namespace orlix_mail::remote
