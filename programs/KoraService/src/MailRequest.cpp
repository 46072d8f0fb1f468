/*
 * Reads a mail's JSON request and turns any request text into one journal field. Parse keeps the
 * tree in the Document behind the pointer and resets it to an empty object on every failure, so
 * Has, Int and Text then answer false instead of reading a partial tree. JournalField streams the
 * text through rapidjson's reader into CompactWriter, which stops at the depth and length limits.
 * When the text is not JSON or is too long, JournalField falls back to JsonQuoted of a head that
 * is cut at a UTF-8 character boundary.
 */
#include "MailRequest.h"

#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace KoraService {

namespace {

constexpr int kMaxDepth = 32;

// rapidjson reads iteratively (kParseIterativeFlag); the depth is checked
// after, with a recursion bounded by the check itself.
bool DepthWithin(const rapidjson::Value& value, int depth) {
  // Depth counts from 0 at the root, so a value 33 levels down fails; returning at the first
  // failure keeps the recursion at most kMaxDepth + 1 frames deep.
  if (depth > kMaxDepth) return false;
  if (value.IsObject()) {
    for (auto member = value.MemberBegin(); member != value.MemberEnd(); ++member) {
      if (!DepthWithin(member->value, depth + 1)) return false;
    }
  } else if (value.IsArray()) {
    for (auto item = value.Begin(); item != value.End(); ++item) {
      if (!DepthWithin(*item, depth + 1)) return false;
    }
  }
  return true;
}

// Writes what the reader reads, compactly, and gives up (false) past the
// journal's depth or length.
class CompactWriter {
 public:
  using Ch = char;
  bool Null() { return Fits() && m_writer.Null(); }
  bool Bool(bool b) { return Fits() && m_writer.Bool(b); }
  bool Int(int i) { return Fits() && m_writer.Int(i); }
  bool Uint(unsigned u) { return Fits() && m_writer.Uint(u); }
  bool Int64(int64_t i) { return Fits() && m_writer.Int64(i); }
  bool Uint64(uint64_t u) { return Fits() && m_writer.Uint64(u); }
  bool Double(double d) { return Fits() && m_writer.Double(d); }
  bool RawNumber(const Ch* text, rapidjson::SizeType length, bool copy) {
    return Fits() && m_writer.RawNumber(text, length, copy);
  }
  bool String(const Ch* text, rapidjson::SizeType length, bool copy) {
    return Fits() && m_writer.String(text, length, copy);
  }
  bool Key(const Ch* text, rapidjson::SizeType length, bool copy) { return Fits() && m_writer.Key(text, length, copy); }
  bool StartObject() { return Enter() && m_writer.StartObject(); }
  bool EndObject(rapidjson::SizeType members) { return Leave() && m_writer.EndObject(members); }
  bool StartArray() { return Enter() && m_writer.StartArray(); }
  bool EndArray(rapidjson::SizeType elements) { return Leave() && m_writer.EndArray(elements); }

  bool Complete() const { return m_writer.IsComplete(); }
  std::string Text() const { return std::string(m_buffer.GetString(), m_buffer.GetSize()); }

 private:
  // Stops once the text is longer than a field may be (JournalField then
  // sees that length).
  bool Fits() const { return m_buffer.GetSize() <= kMaxJournalFieldBytes; }
  // Enter counts the level before checking it, and Leave undoes it unconditionally; a false from
  // any handler ends rapidjson's parse, so the count is not used again.
  bool Enter() { return ++m_depth <= kMaxDepth && Fits(); }
  bool Leave() {
    --m_depth;
    return true;
  }

  rapidjson::StringBuffer m_buffer;
  rapidjson::Writer<rapidjson::StringBuffer> m_writer{m_buffer};
  int m_depth = 0;
};

// The first `maxBytes` of `text` or fewer, not cutting a UTF-8 sequence.
std::string Head(const std::string& text, size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the character the cut
  // would split: a 3-byte character at offsets 9 to 11 with maxBytes 10 gives a cut at 9.
  size_t end = maxBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::string JournalField(const std::string& utf8) {
  CompactWriter writer;
  rapidjson::MemoryStream memory(utf8.data(), utf8.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> input(memory);
  rapidjson::Reader reader;
  const bool read =
      !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(input, writer).IsError();
  std::string compact = writer.Text();
  // Complete is false when the reader stopped early, as at the depth limit, so only a whole,
  // in-limit compact form is used as it is.
  if (read && writer.Complete() && compact.size() <= kMaxJournalFieldBytes) return compact;
  // Too long: the start of the compact form; not JSON (or too deep): the text.
  const bool tooLong = compact.size() > kMaxJournalFieldBytes;
  // When the writer overran the length, the head of the compact form is quoted; otherwise the
  // original text is, so a 20000-byte non-JSON text gives its first 16384 bytes or fewer.
  return JsonQuoted(Head(tooLong ? compact : utf8, kMaxJournalFieldBytes));
}

struct MailRequest::Document {
  rapidjson::Document tree;
};

MailRequest::MailRequest() : m_document(new Document) {}
MailRequest::~MailRequest() = default;

bool MailRequest::Parse(const std::string& utf8) {
  rapidjson::Document& tree = m_document->tree;
  // rapidjson skips a cut byte-order mark ("\xEF\xBB") before the root; a
  // request starts with white space and then its object, nothing else.
  const size_t start = utf8.find_first_not_of(" \t\r\n");
  // Text that is only white space, or whose first token is not '{', is rejected before parsing,
  // leaving an empty object.
  if (start == std::string::npos || utf8[start] != '{') {
    tree.SetObject();
    return false;
  }
  // Anything but white space after the object is an error.
  tree.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag>(utf8.data(), utf8.size());
  if (tree.HasParseError() || !tree.IsObject()) {
    tree.SetObject();
    return false;
  }
  // The iterative parse does not limit nesting, so depth is checked on the finished tree.
  if (!DepthWithin(tree, 0)) {
    tree.SetObject();
    return false;
  }
  return true;
}

bool MailRequest::Has(const char* name) const {
  const rapidjson::Document& tree = m_document->tree;
  return tree.IsObject() && tree.HasMember(name);
}

bool MailRequest::Int(const char* name, int64_t minimum, int64_t maximum, int64_t& value) const {
  const rapidjson::Document& tree = m_document->tree;
  if (!tree.IsObject()) return false;
  const auto found = tree.FindMember(name);
  // IsInt64 is false for numbers read as doubles, such as 2.0 or 1e3, and for unsigned values
  // above INT64_MAX, so these fail like a missing member.
  if (found == tree.MemberEnd() || !found->value.IsInt64()) return false;
  const int64_t number = found->value.GetInt64();
  if (number < minimum || number > maximum) return false;
  value = number;
  return true;
}

bool MailRequest::Text(const char* name, size_t maxBytes, std::string& value) const {
  const rapidjson::Document& tree = m_document->tree;
  if (!tree.IsObject()) return false;
  const auto found = tree.FindMember(name);
  if (found == tree.MemberEnd() || !found->value.IsString()) return false;
  // The limit counts UTF-8 bytes, and assign uses the stored length, so embedded NUL characters
  // are kept.
  if (found->value.GetStringLength() > maxBytes) return false;
  value.assign(found->value.GetString(), found->value.GetStringLength());
  return true;
}

std::string JsonQuoted(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string quoted = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': quoted += "\\\""; break;
      case '\\': quoted += "\\\\"; break;
      case '\n': quoted += "\\n"; break;
      case '\r': quoted += "\\r"; break;
      case '\t': quoted += "\\t"; break;
      default:
        if (byte < 0x20) {
          quoted += "\\u00";
          quoted += kHex[byte >> 4];
          quoted += kHex[byte & 15];
        } else {
          quoted += c;
        }
    }
  }
  return quoted + "\"";
}

}  // namespace KoraService
