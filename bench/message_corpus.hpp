// A generated corpus of mail messages of mixed shapes for the parse benchmark: plain, HTML
// only, alternative, related with pictures, mixed with files, Latin-1 quoted-printable, digests
// and attached messages. Deterministic, so every run measures the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "orlix_base/base64.hpp"

namespace bench {

// Builds a list of mail messages in its constructor and afterwards only hands them out. One
// generator state feeds each random choice, from header lines to text lengths and attachment
// bytes, so the order of the draws is part of the result. The shape of a message follows from its
// index alone, while its length and words come from the draws.
class Corpus {
 public:
  // Each message continues from the state the one before left, so the same seed with a larger
  // count keeps the earlier messages and appends more. The seed must not be zero: shifts and xors
  // keep a zero state at zero, and every draw would be zero.
  explicit Corpus(std::size_t count, std::uint64_t seed = 42) : state_(seed) {
    for (std::size_t i = 0; i < count; ++i) messages_.push_back(make(i));
  }
  const std::vector<std::string>& messages() const { return messages_; }
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& m : messages_) n += m.size();
    return n;
  }

 private:
  // The multiplication scrambles only the returned value; the state keeps the unmultiplied bits
  // for the next step.
  std::uint64_t next() {  // xorshift64*
    state_ ^= state_ >> 12;
    state_ ^= state_ << 25;
    state_ ^= state_ >> 27;
    return state_ * 2685821657736338717ULL;
  }
  // Gives 0 to n - 1; n must not be zero, since it is the divisor.
  std::size_t pick(std::size_t n) { return static_cast<std::size_t>(next() % n); }

  std::string words(std::size_t n) {
    // The last word is split in two literals because a hex escape takes in every hex digit after
    // it, and the "e" would join the \x9F.
    static const char* kWords[] = {"meeting",
                                   "tomorrow",
                                   "the",
                                   "report",
                                   "is",
                                   "ready",
                                   "please",
                                   "review",
                                   "and",
                                   "send",
                                   "notes",
                                   "budget",
                                   "caf\xC3\xA9",
                                   "na\xC3\xAFve",
                                   "Gr\xC3\xBC\xC3\x9F"
                                   "e",
                                   "thanks"};
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      // Breaks the line before every twelfth word: 25 words give lines of 12, 12 and 1.
      if (i) out += (i % 12 == 0) ? "\r\n" : " ";
      out += kWords[pick(std::size(kWords))];
    }
    // The closing line break lets callers append a boundary directly, as a delimiter must start
    // its own line.
    return out + "\r\n";
  }

  std::string headers(std::size_t i) {
    std::string h = "From: \"Sender " + std::to_string(i) + "\" <sender" + std::to_string(i % 97) +
                    "@example.com>\r\n";
    h += "To: Ann <ann@example.org>, bob@example.org\r\n";
    if (pick(3) == 0) h += "Cc: =?utf-8?q?J=C3=B6rg?= <joerg@example.net>\r\n";
    h += "Subject: =?utf-8?q?Re=3A_caf=C3=A9?= report " + std::to_string(i) + "\r\n";
    // The minute runs from 10 to 59, so it has two digits without padding.
    h += "Date: Tue, 15 Dec 2026 10:" + std::to_string(10 + i % 50) + ":00 +0100\r\n";
    h += "Message-ID: <m" + std::to_string(i) + "@example.com>\r\n";
    h += "References: <a" + std::to_string(i) + "@example.com> <b" + std::to_string(i) +
         "@example.com>\r\n";
    if (pick(4) == 0) h += "List-Id: <news.example.com>\r\n";
    h += "MIME-Version: 1.0\r\n";
    return h;
  }

  std::string html(std::size_t n) {
    return "<html><head><style>p{margin:0}</style></head><body><p>" + words(n) +
           "</p><p>&nbsp;&amp; more</p><br></body></html>\r\n";
  }

  std::string blob(std::size_t bytes) {
    std::string raw(bytes, '\0');
    for (char& c : raw) c = static_cast<char>(next());
    std::string b64 = orlix_base::base64::encode(raw), out;
    // Cuts at 76 characters, the MIME limit for an encoded line: 2000 raw bytes make 35 full lines
    // and a short one.
    for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
    return out;
  }

  std::string make(std::size_t i) {
    std::string m = headers(i);
    // From 20 to 419 words. The draw happens for every shape, even the one that ignores it.
    const std::size_t len = 20 + pick(400);
    switch (i % 7) {
      case 0:
        return m + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + words(len) +
               "> quoted\r\n-- \r\nsig\r\n";
      case 1:
        return m + "Content-Type: text/html; charset=utf-8\r\n\r\n" + html(len);
      case 2:
        return m +
               "Content-Type: multipart/alternative; boundary=\"alt\"\r\n\r\n--alt\r\n"
               "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
               words(len) + "--alt\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html(len) +
               "--alt--\r\n";
      case 3:
        return m +
               "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\n"
               "Content-Type: text/html; charset=utf-8\r\n\r\n" +
               html(len) +
               "--rel\r\nContent-Type: image/png\r\nContent-ID: "
               "<logo>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
               blob(2000 + pick(8000)) + "--rel--\r\n";
      case 4:
        return m +
               "Content-Type: multipart/mixed; boundary=\"mix\"\r\n\r\n--mix\r\n"
               "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
               "quoted-printable\r\n\r\n"
               "caf=E9 " +
               std::to_string(i) +
               "\r\n--mix\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
               "Content-Disposition: attachment; filename=\"r.pdf\"\r\nContent-Transfer-Encoding: "
               "base64\r\n\r\n" +
               blob(5000 + pick(30000)) + "--mix--\r\n";
      case 5:
        // The blank line right after each delimiter leaves the part without headers; in a digest
        // such a part defaults to message/rfc822.
        return m +
               "Content-Type: multipart/digest; boundary=\"dig\"\r\n\r\n--dig\r\n\r\nFrom: "
               "a@example.com\r\n"
               "Subject: one\r\n\r\n" +
               words(len) + "--dig\r\n\r\nFrom: b@example.com\r\n\r\n" + words(len) + "--dig--\r\n";
      default:
        // The attached message takes the headers of index i + 1, so it shares its Message-ID with
        // the next message in the corpus.
        return m +
               "Content-Type: multipart/mixed; boundary=\"out\"\r\n\r\n--out\r\nContent-Type: "
               "text/plain\r\n\r\n" +
               words(len) + "--out\r\nContent-Type: message/rfc822\r\n\r\n" + headers(i + 1) +
               "Content-Type: text/plain\r\n\r\n" + words(len) + "--out--\r\n";
    }
  }

  std::uint64_t state_;
  std::vector<std::string> messages_;
};

}  // namespace bench
