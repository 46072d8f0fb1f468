// The request of a toolbar mail, read as one JSON object. Portable (no
// windows.h): it reads text a client sent, so the native sanitizer build
// tests it. The text arrives as UTF-8; the service converts the mail's
// UTF-16 before it gets here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace KoraService {

class MailRequest {
 public:
  MailRequest();
  ~MailRequest();
  MailRequest(const MailRequest&) = delete;
  MailRequest& operator=(const MailRequest&) = delete;

  // False when `utf8` is not exactly one JSON object (bad text, another
  // kind of value, nesting deeper than 32 levels).
  bool Parse(const std::string& utf8);
  // An integral number member within [minimum, maximum]; false when the
  // member is missing, of another kind, fractional or out of range.
  bool Int(const char* name, int64_t minimum, int64_t maximum, int64_t& value) const;
  // A string member of at most `maxBytes` UTF-8 bytes; false otherwise.
  bool Text(const char* name, size_t maxBytes, std::string& value) const;
  bool Has(const char* name) const;

 private:
  struct Document;
  std::unique_ptr<Document> m_document;
};

// `text` (UTF-8) as a JSON string literal, quotes included.
std::string JsonQuoted(const std::string& text);

// A mail's request (`utf8`) as one field of the mail journal: one line
// whatever it holds. A JSON text (at most 32 levels deep) is written again
// compactly: no white space between tokens, control characters in strings
// escaped. Anything else is written as a JSON string of its text. A field
// longer than kMaxJournalFieldBytes is a JSON string of the first
// kMaxJournalFieldBytes bytes of the compact form (cut at a character).
constexpr size_t kMaxJournalFieldBytes = 16 * 1024;
std::string JournalField(const std::string& utf8);

}  // namespace KoraService
