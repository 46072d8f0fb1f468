// The toolbar mail request reader: portable, run natively under the
// sanitizers too. Only one JSON object is a request; members are taken only
// of their own kind and within their bounds.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "MailRequest.h"

#ifndef TESSALY_TESTDATA_DIR
#error "TESSALY_TESTDATA_DIR must name the shared test data folder"
#endif

using KoraService::JournalField;
using KoraService::JsonQuoted;
using KoraService::MailRequest;
using KoraService::kMaxJournalFieldBytes;

namespace {

// Each row pairs a text with whether Parse should take it: one object, with whitespace around it
// allowed, is accepted; scalars, arrays, trailing text, a second object and unclosed or invalid
// UTF-8 input are refused.
TEST(MailRequest, OnlyOneObjectIsARequest) {
  struct Row {
    std::string text;
    bool accepted;
  } rows[] = {
      {"{}", true},
      {" \r\n{\"a\":1}\t", true},
      {"{\"a\":{\"b\":[1,2,{}]}}", true},
      {"", false},
      {"[1]", false},
      {"7", false},
      {"\"x\"", false},
      {"null", false},
      {"{} x", false},
      {"{}{}", false},
      {"{\"a\":1", false},
      {"{\"a\":\"\xC3\"}", false},      // cut UTF-8
      {"{\"a\":\"\xED\xA0\x80\"}", false},  // an encoded surrogate
      {std::string(1, '\0'), false},
  };
  for (const Row& row : rows) {
    // A fresh request per row, so a member left by an earlier accepted row cannot make Has("a")
    // true after a refusal.
    MailRequest request;
    EXPECT_EQ(row.accepted, request.Parse(row.text)) << row.text;
    if (!row.accepted) {
      EXPECT_FALSE(request.Has("a")) << "a refused text leaves no members";
    }
  }
}

TEST(MailRequest, NestingIsBounded) {
  // nested(2) gives {"a":[[]]}: `depth` arrays inside member "a".
  auto nested = [](int depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  MailRequest request;
  // 32 arrays pass and 33 fail, so the nesting bound lies exactly between them.
  EXPECT_TRUE(request.Parse(nested(32)));
  EXPECT_FALSE(request.Parse(nested(33)));
  EXPECT_FALSE(request.Parse(nested(1000000))) << "deep input must neither recurse nor pass";
}

TEST(MailRequest, MembersOfTheirKindAndInRange) {
  MailRequest request;
  ASSERT_TRUE(request.Parse("{\"int\":7,\"neg\":-3,\"big\":4294967296,\"frac\":1.5,\"exp\":1e2,\"text\":\"h\\u00e9\","
                            "\"bool\":true,\"nul\":null,\"zero\":\"a\\u0000b\"}"));
  int64_t value = 0;
  EXPECT_TRUE(request.Int("int", 0, 10, value));
  EXPECT_EQ(7, value);
  EXPECT_FALSE(request.Int("int", 0, 6, value));
  EXPECT_FALSE(request.Int("int", 8, 10, value));
  EXPECT_FALSE(request.Int("neg", 0, 10, value));
  EXPECT_TRUE(request.Int("neg", -3, 0, value));
  // 4294967296 is 2^32; an int64_t holds it, but it is above the INT32_MAX upper bound, so the
  // range check refuses it.
  EXPECT_FALSE(request.Int("big", 0, INT32_MAX, value));
  EXPECT_FALSE(request.Int("frac", 0, 10, value));
  EXPECT_FALSE(request.Int("exp", 0, 1000, value)) << "a number written as a fraction or exponent is not an integer";
  EXPECT_FALSE(request.Int("text", 0, 10, value));
  EXPECT_FALSE(request.Int("bool", 0, 10, value));
  EXPECT_FALSE(request.Int("nul", 0, 10, value));
  EXPECT_FALSE(request.Int("missing", 0, 10, value));
  // The last accepted call, Int("neg", -3, 0), stored -3, and every call after it failed.
  EXPECT_EQ(-3, value) << "a refused member leaves the output alone";

  std::string text;
  EXPECT_TRUE(request.Text("text", 3, text));
  EXPECT_EQ("h\xC3\xA9", text);
  EXPECT_FALSE(request.Text("text", 2, text)) << "the bound counts UTF-8 bytes";
  EXPECT_TRUE(request.Text("zero", 3, text));
  EXPECT_EQ(std::string("a\0b", 3), text);
  EXPECT_FALSE(request.Text("int", 100, text));
  EXPECT_FALSE(request.Text("missing", 100, text));
  // Has finds a null member even though Int refuses it.
  EXPECT_TRUE(request.Has("nul"));
  EXPECT_FALSE(request.Has("missing"));
}

TEST(MailRequest, QuotedTextReadsBackAsItself) {
  // Empty text, quotes and a backslash, control bytes with NUL and DEL, and a three-byte UTF-8
  // character; each is quoted, parsed back, and must match byte for byte.
  const std::string texts[] = {"", "plain", "say \"hi\"\\", std::string("\0\x01\x1f\t\r\n\x7f", 7), "\xE4\xB8\xAD"};
  for (const std::string& text : texts) {
    MailRequest request;
    ASSERT_TRUE(request.Parse("{\"t\":" + JsonQuoted(text) + "}")) << JsonQuoted(text);
    std::string back;
    ASSERT_TRUE(request.Text("t", 100, back));
    EXPECT_EQ(text, back);
  }
  EXPECT_EQ("\"a\\\"b\\\\c\\n\\u0001\"", JsonQuoted("a\"b\\c\n\x01"));
}

// The journal's field: one line whatever the request holds.
TEST(MailRequest, JournalFieldIsOneLine) {
  // Valid JSON, of any kind and not only objects, comes back compacted; any other text is quoted
  // whole, so raw CR and LF become escapes.
  const struct {
    std::string request;
    std::string field;
  } rows[] = {
      {"{\"EnableRating\":0}", "{\"EnableRating\":0}"},
      {" {\r\n\"a\" :\t[1, 2.5 ,true,null],\n\"b\":{}}\r\n", "{\"a\":[1,2.5,true,null],\"b\":{}}"},
      {"{\"t\":\"x\\r\\n644\\t0\\t{}\"}", "{\"t\":\"x\\r\\n644\\t0\\t{}\"}"},  // escapes stay escapes
      {"null", "null"},
      {"", "\"\""},
      // Not JSON (a raw line end inside a string): the text as a string.
      {"{\"t\":\"x\r\n644\t0\t{\\\"EnableRating\\\":0}\"}",
       "\"{\\\"t\\\":\\\"x\\r\\n644\\t0\\t{\\\\\\\"EnableRating\\\\\\\":0}\\\"}\""},
      {"{} {}", "\"{} {}\""},
      {"{\"a\":\"\xC3\"}", "\"{\\\"a\\\":\\\"\xC3\\\"}\""},  // not UTF-8
      {std::string(33, '[') + std::string(33, ']'), "\"" + std::string(33, '[') + std::string(33, ']') + "\""},
      {std::string(32, '[') + std::string(32, ']'), std::string(32, '[') + std::string(32, ']')},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(row.field, JournalField(row.request)) << row.request;
  }
  // Longer than a field may be: the start of the compact form, as a string,
  // not cutting the two-byte character at the bound.
  const std::string text = "{\"t\":\"" + std::string(kMaxJournalFieldBytes - 7, 'a') + "\xC3\xA9" + "zz\"}";
  const std::string field = JournalField(text);
  // The text is already compact, so the field is its first max - 1 bytes: keeping one more would
  // split é.
  EXPECT_EQ(JsonQuoted(text.substr(0, kMaxJournalFieldBytes - 1)), field);
}

// The public parsing cases: every valid object is a request, every invalid
// text is refused.
TEST(MailRequest, JsonTestSuite) {
  const std::filesystem::path folder = std::filesystem::u8path(TESSALY_TESTDATA_DIR "/JSONTestSuite/test_parsing");
  int objects = 0, refused = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().u8string();
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::string field = JournalField(bytes);
    // Every file, valid or not, must give a field with no CR or LF.
    EXPECT_EQ(std::string::npos, field.find_first_of("\r\n")) << name;
    MailRequest request;
    const bool accepted = request.Parse(bytes);
    // n_ files must be refused and y_object files accepted; the rest are checked only for a
    // one-line field.
    if (name.compare(0, 2, "n_") == 0) {
      EXPECT_FALSE(accepted) << name;
      ++refused;
    } else if (name.compare(0, 2, "y_") == 0 && name.compare(0, 8, "y_object") == 0) {
      EXPECT_TRUE(accepted) << name;
      ++objects;
    }
  }
  // Both counts must be positive, so an empty or wrong folder cannot pass with nothing checked.
  EXPECT_GT(objects, 0);
  EXPECT_GT(refused, 0);
}

}  // namespace
