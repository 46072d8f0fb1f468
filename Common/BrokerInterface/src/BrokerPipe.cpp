#include "BrokerInterface/BrokerPipe.h"

#include <cstring>

namespace BrokerPipe {

namespace {

void PutU32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void PutUnits(std::vector<uint8_t>& out, const std::u16string& text) {
  for (char16_t unit : text) {
    out.push_back(static_cast<uint8_t>(unit));
    out.push_back(static_cast<uint8_t>(unit >> 8));
  }
}

// Reads forward through a message; every read is checked against its end.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size) : m_bytes(bytes), m_left(size) {}
  size_t Left() const { return m_left; }
  bool U32(uint32_t* value) {
    if (m_left < 4) return false;
    *value = static_cast<uint32_t>(m_bytes[0]) | static_cast<uint32_t>(m_bytes[1]) << 8 |
             static_cast<uint32_t>(m_bytes[2]) << 16 | static_cast<uint32_t>(m_bytes[3]) << 24;
    Skip(4);
    return true;
  }
  template <size_t N>
  bool Bytes(std::array<uint8_t, N>* out) {
    if (m_left < N) return false;
    std::memcpy(out->data(), m_bytes, N);
    Skip(N);
    return true;
  }
  // `units` was checked against the bytes left.
  void Units(uint32_t units, std::u16string* text) {
    text->resize(units);
    for (uint32_t i = 0; i < units; ++i) {
      (*text)[i] = static_cast<char16_t>(m_bytes[2 * i] | m_bytes[2 * i + 1] << 8);
    }
    Skip(2 * size_t{units});
  }

 private:
  void Skip(size_t count) {
    m_bytes += count;
    m_left -= count;
  }
  const uint8_t* m_bytes;
  size_t m_left;
};

// Checks that exactly `units` UTF-16 units follow.
ParseError CheckUnits(const Reader& reader, uint64_t units) {
  if (reader.Left() < 2 * units) return ParseError::kTruncated;
  if (reader.Left() > 2 * units) return ParseError::kSizeMismatch;
  return ParseError::kNone;
}

}  // namespace

std::string PipeName(uint32_t processId, const Nonce& nonce) {
  static const char kHex[] = "0123456789abcdef";
  std::string name = "\\\\.\\pipe\\TessalyBroker." + std::to_string(processId) + ".";
  for (uint8_t byte : nonce) {
    name += kHex[byte >> 4];
    name += kHex[byte & 15];
  }
  return name;
}

std::vector<uint8_t> EncodeMarshalData(const MarshalData& data) {
  std::vector<uint8_t> out;
  out.reserve(kMarshalDataBytes);
  PutU32(out, kMarshalMagic);
  PutU32(out, data.processId);
  out.insert(out.end(), data.nonce.begin(), data.nonce.end());
  out.insert(out.end(), data.token.begin(), data.token.end());
  return out;
}

ParseError ParseMarshalData(const uint8_t* bytes, size_t size, MarshalData* data) {
  if (size < kMarshalDataBytes) return ParseError::kTruncated;
  if (size > kMarshalDataBytes) return ParseError::kSizeMismatch;
  Reader reader(bytes, size);
  uint32_t magic = 0;
  MarshalData read;
  reader.U32(&magic);
  if (magic != kMarshalMagic) return ParseError::kBadMagic;
  reader.U32(&read.processId);
  reader.Bytes(&read.nonce);
  reader.Bytes(&read.token);
  *data = read;
  return ParseError::kNone;
}

bool EncodeRequest(const Request& request, std::vector<uint8_t>* message) {
  const std::u16string& path = request.path;
  const std::u16string& text = request.text;
  if (path.size() > kMaxPathUnits || text.size() > kMaxRequestUnits) return false;
  if (request.method != kDispatch && (request.method != kClaim || !path.empty() || !text.empty())) return false;
  std::vector<uint8_t> out;
  out.reserve(kRequestHeaderBytes + 2 * (path.size() + text.size()));
  PutU32(out, kRequestMagic);
  PutU32(out, request.method);
  out.insert(out.end(), request.token.begin(), request.token.end());
  PutU32(out, static_cast<uint32_t>(path.size()));
  PutU32(out, static_cast<uint32_t>(text.size()));
  PutUnits(out, path);
  PutUnits(out, text);
  message->swap(out);
  return true;
}

ParseError ParseRequest(const uint8_t* bytes, size_t size, Request* request) {
  Reader reader(bytes, size);
  uint32_t magic = 0, method = 0, pathUnits = 0, textUnits = 0;
  Token token;
  if (!reader.U32(&magic)) return ParseError::kTruncated;
  if (magic != kRequestMagic) return ParseError::kBadMagic;
  if (!reader.U32(&method)) return ParseError::kTruncated;
  if (method != kDispatch && method != kClaim) return ParseError::kBadMethod;
  if (!reader.Bytes(&token) || !reader.U32(&pathUnits) || !reader.U32(&textUnits)) return ParseError::kTruncated;
  if (pathUnits > kMaxPathUnits || textUnits > kMaxRequestUnits) return ParseError::kTooLong;
  if (method == kClaim && (pathUnits != 0 || textUnits != 0)) return ParseError::kBadMethod;
  const ParseError error = CheckUnits(reader, uint64_t{pathUnits} + textUnits);
  if (error != ParseError::kNone) return error;
  request->method = method;
  request->token = token;
  reader.Units(pathUnits, &request->path);
  reader.Units(textUnits, &request->text);
  return ParseError::kNone;
}

bool EncodeReply(const Reply& reply, std::vector<uint8_t>* message) {
  if (reply.text.size() > kMaxReplyUnits || (!reply.hasReply && !reply.text.empty()) ||
      (reply.notRun && reply.hasReply)) {
    return false;
  }
  std::vector<uint8_t> out;
  out.reserve(kReplyHeaderBytes + 2 * reply.text.size());
  PutU32(out, kReplyMagic);
  PutU32(out, static_cast<uint32_t>(reply.result));
  PutU32(out, (reply.hasReply ? kHasReply : 0) | (reply.notRun ? kNotRun : 0));
  PutU32(out, static_cast<uint32_t>(reply.text.size()));
  PutUnits(out, reply.text);
  message->swap(out);
  return true;
}

ParseError ParseReply(const uint8_t* bytes, size_t size, Reply* reply) {
  Reader reader(bytes, size);
  uint32_t magic = 0, result = 0, flags = 0, units = 0;
  if (!reader.U32(&magic)) return ParseError::kTruncated;
  if (magic != kReplyMagic) return ParseError::kBadMagic;
  if (!reader.U32(&result) || !reader.U32(&flags) || !reader.U32(&units)) return ParseError::kTruncated;
  if ((flags & ~(kHasReply | kNotRun)) != 0 || (!(flags & kHasReply) && units != 0) ||
      flags == (kHasReply | kNotRun)) {
    return ParseError::kBadFlags;
  }
  if (units > kMaxReplyUnits) return ParseError::kTooLong;
  const ParseError error = CheckUnits(reader, units);
  if (error != ParseError::kNone) return error;
  reply->result = static_cast<int32_t>(result);
  reply->hasReply = (flags & kHasReply) != 0;
  reply->notRun = (flags & kNotRun) != 0;
  reader.Units(units, &reply->text);
  return ParseError::kNone;
}

const char* ParseErrorText(ParseError error) {
  switch (error) {
    case ParseError::kNone: return "well formed";
    case ParseError::kTruncated: return "truncated";
    case ParseError::kBadMagic: return "not a broker pipe message";
    case ParseError::kBadMethod: return "unknown method";
    case ParseError::kTooLong: return "a length over its bound";
    case ParseError::kSizeMismatch: return "longer than its header says";
    case ParseError::kBadFlags: return "bad flags";
  }
  return "unknown error";
}

}  // namespace BrokerPipe
