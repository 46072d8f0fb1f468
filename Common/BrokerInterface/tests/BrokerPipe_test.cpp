// The broker pipe's messages: what each side writes, the other reads back,
// and every malformed message is refused with its reason. Runs natively
// under the sanitizers and under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BrokerInterface/BrokerPipe.h"

using namespace BrokerPipe;

namespace {

Token SomeToken() {
  Token token;
  for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0xA0 + i);
  return token;
}

void PutU32At(std::vector<uint8_t>& message, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) message[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(BrokerPipe, RequestsAndRepliesReadBackAsWritten) {
  const std::u16string path = u"C:\\Program Files\\Tessaly\\UIFramework\\Tessaly.dll";
  const std::u16string text = u"{\"type\":256,\"mail\":\"\u00e9\u4e2d\U0001F600\"}";
  std::vector<uint8_t> message;
  for (const Request& sent : {Request{kDispatch, SomeToken(), path, text}, Request{kClaim, SomeToken(), u"", u""}}) {
    ASSERT_TRUE(EncodeRequest(sent, &message));
    Request request;
    ASSERT_EQ(ParseError::kNone, ParseRequest(message.data(), message.size(), &request));
    EXPECT_EQ(sent.method, request.method);
    EXPECT_EQ(SomeToken(), request.token);
    EXPECT_EQ(sent.path, request.path);
    EXPECT_EQ(sent.text, request.text);
  }

  for (const Reply& sent : {Reply{0, true, u"{\"ret\":0}"}, Reply{-2147024809, false, u""}, Reply{1, true, u""},
                            Reply{-2147417848, false, u"", true}}) {
    ASSERT_TRUE(EncodeReply(sent, &message));
    Reply read;
    ASSERT_EQ(ParseError::kNone, ParseReply(message.data(), message.size(), &read));
    EXPECT_EQ(sent.result, read.result);
    EXPECT_EQ(sent.hasReply, read.hasReply);
    EXPECT_EQ(sent.text, read.text);
    EXPECT_EQ(sent.notRun, read.notRun);
  }

  MarshalData data;
  data.processId = 0x1234;
  data.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
  data.token = SomeToken();
  const std::vector<uint8_t> bytes = EncodeMarshalData(data);
  MarshalData readData;
  ASSERT_EQ(ParseError::kNone, ParseMarshalData(bytes.data(), bytes.size(), &readData));
  EXPECT_EQ(data.processId, readData.processId);
  EXPECT_EQ(data.nonce, readData.nonce);
  EXPECT_EQ(data.token, readData.token);
  EXPECT_EQ("\\\\.\\pipe\\TessalyBroker.4660.0102030405060708090a0b0c0d0e0fff", PipeName(data.processId, data.nonce));
}

TEST(BrokerPipe, MalformedRequestsAreRefusedWithTheirReason) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(EncodeRequest(Request{kDispatch, SomeToken(), u"p", u"{}"}, &good));
  const size_t kPathUnitsAt = 8 + kTokenBytes, kTextUnitsAt = kPathUnitsAt + 4;
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    ParseError expected;
  };
  std::vector<Case> cases = {
      {"empty", {}, ParseError::kTruncated},
      {"a header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 20), ParseError::kTruncated},
      {"text cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), ParseError::kTruncated},
      {"a byte too many", good, ParseError::kSizeMismatch},
      {"another protocol", good, ParseError::kBadMagic},
      {"an unknown method", good, ParseError::kBadMethod},
      {"a path over its bound", good, ParseError::kTooLong},
      {"a request over its bound", good, ParseError::kTooLong},
      {"lengths that overflow 32 bits together", good, ParseError::kTruncated},
      {"a claim with text", good, ParseError::kBadMethod},
  };
  cases[3].message.push_back(0);
  PutU32At(cases[4].message, 0, kReplyMagic);
  PutU32At(cases[5].message, 4, 2);
  PutU32At(cases[6].message, kPathUnitsAt, kMaxPathUnits + 1);
  PutU32At(cases[7].message, kTextUnitsAt, kMaxRequestUnits + 1);
  PutU32At(cases[8].message, kPathUnitsAt, kMaxPathUnits);
  PutU32At(cases[8].message, kTextUnitsAt, kMaxRequestUnits);
  PutU32At(cases[9].message, 4, kClaim);
  for (const Case& c : cases) {
    Request request;
    request.path = u"untouched";
    EXPECT_EQ(c.expected, ParseRequest(c.message.data(), c.message.size(), &request)) << c.what;
    EXPECT_EQ(u"untouched", request.path) << c.what;
  }
  std::vector<uint8_t> message;
  EXPECT_FALSE(EncodeRequest(Request{kDispatch, SomeToken(), std::u16string(kMaxPathUnits + 1, u'a'), u""}, &message));
  EXPECT_FALSE(EncodeRequest(Request{kDispatch, SomeToken(), u"", std::u16string(kMaxRequestUnits + 1, u'a')}, &message));
  EXPECT_FALSE(EncodeRequest(Request{kClaim, SomeToken(), u"", u"{}"}, &message));
  EXPECT_FALSE(EncodeRequest(Request{7, SomeToken(), u"", u""}, &message));
  EXPECT_TRUE(message.empty());
}

TEST(BrokerPipe, MalformedRepliesAndMarshalDataAreRefused) {
  std::vector<uint8_t> good;
  ASSERT_TRUE(EncodeReply(Reply{0, true, u"{}"}, &good));
  struct Case {
    const char* what;
    std::vector<uint8_t> message;
    ParseError expected;
  };
  std::vector<Case> cases = {
      {"a header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 12), ParseError::kTruncated},
      {"text cut short", std::vector<uint8_t>(good.begin(), good.end() - 2), ParseError::kTruncated},
      {"a byte too many", good, ParseError::kSizeMismatch},
      {"another protocol", good, ParseError::kBadMagic},
      {"unknown flags", good, ParseError::kBadFlags},
      {"text without a reply", good, ParseError::kBadFlags},
      {"a reply over its bound", good, ParseError::kTooLong},
      {"a reply that was not run", good, ParseError::kBadFlags},
      {"text with nothing run", good, ParseError::kBadFlags},
  };
  cases[2].message.push_back(0);
  PutU32At(cases[3].message, 0, kRequestMagic);
  PutU32At(cases[4].message, 8, 4);
  PutU32At(cases[5].message, 8, 0);
  PutU32At(cases[6].message, 12, kMaxReplyUnits + 1);
  PutU32At(cases[7].message, 8, kHasReply | kNotRun);
  PutU32At(cases[8].message, 8, kNotRun);
  for (const Case& c : cases) {
    Reply reply;
    EXPECT_EQ(c.expected, ParseReply(c.message.data(), c.message.size(), &reply)) << c.what;
    EXPECT_FALSE(reply.hasReply) << c.what;
  }
  std::vector<uint8_t> message;
  EXPECT_FALSE(EncodeReply(Reply{0, false, u"text"}, &message));
  EXPECT_FALSE(EncodeReply(Reply{0, true, u"", true}, &message));

  std::vector<uint8_t> data = EncodeMarshalData(MarshalData());
  MarshalData read;
  EXPECT_EQ(ParseError::kTruncated, ParseMarshalData(data.data(), data.size() - 1, &read));
  data.push_back(0);
  EXPECT_EQ(ParseError::kSizeMismatch, ParseMarshalData(data.data(), data.size(), &read));
  data.pop_back();
  data[0] ^= 1;
  EXPECT_EQ(ParseError::kBadMagic, ParseMarshalData(data.data(), data.size(), &read));
}

}  // namespace
