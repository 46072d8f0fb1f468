#include "MailRequest.h"

#include <rapidjson/document.h>

namespace KoraService {

namespace {

constexpr int kMaxDepth = 32;

// rapidjson reads iteratively (kParseIterativeFlag); the depth is checked
// after, with a recursion bounded by the check itself.
bool DepthWithin(const rapidjson::Value& value, int depth) {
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

}  // namespace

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
