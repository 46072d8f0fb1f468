// JSON text in and out: the writers' forms, escaping, UTF-16, numbers,
// member order and the reader's limits.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "JsonApi.h"
#include "JsonTestSupport.h"

using namespace KoraJson::Api;
using KoraJsonTest::At;
using KoraJsonTest::Fast;
using KoraJsonTest::Json;
using KoraJsonTest::Key;
using KoraJsonTest::StringOf;
using KoraJsonTest::Styled;

namespace {

KORA_JSON_RESULT ReadCounted(KORA_JSON_HANDLE h, const std::u16string& text) {
  return ReadText(h, text.data(), text.size());
}

}  // namespace

TEST(KoraJsonText, WriterForms) {
  Json json(u"{\"MSG_TYPE\":256,\"DATA\":{\"list\":[1,[],{}],\"s\":\"x\"},\"b\":false,\"n\":null}");
  EXPECT_EQ(u"{\"MSG_TYPE\":256,\"DATA\":{\"list\":[1,[],{}],\"s\":\"x\"},\"b\":false,\"n\":null}", Fast(json.get()));
  EXPECT_EQ(
      u"{\n"
      u"   \"MSG_TYPE\" : 256,\n"
      u"   \"DATA\" : {\n"
      u"      \"list\" : [\n"
      u"         1,\n"
      u"         [],\n"
      u"         {}\n"
      u"      ],\n"
      u"      \"s\" : \"x\"\n"
      u"   },\n"
      u"   \"b\" : false,\n"
      u"   \"n\" : null\n"
      u"}",
      Styled(json.get()));
  // A member writes on its own.
  EXPECT_EQ(u"[1,[],{}]", Fast(Key(Key(json.get(), u"DATA"), u"list")));
  EXPECT_EQ(u"\"x\"", Styled(Key(Key(json.get(), u"DATA"), u"s")));
}

TEST(KoraJsonText, StringsAreEscapedAndSurrogatePairsKept) {
  struct Row {
    std::u16string stored;   // by PutString
    std::u16string written;  // by the compact writer
  } rows[] = {
      {u"plain \u00e9\u4e2d", u"\"plain \u00e9\u4e2d\""},
      {u"q\"b\\s/", u"\"q\\\"b\\\\s/\""},
      {u"\b\f\n\r\t", u"\"\\b\\f\\n\\r\\t\""},
      {std::u16string(u"\x01\x1f", 2), u"\"\\u0001\\u001f\""},
      {u"\u2028\u007f", u"\"\u2028\u007f\""},
      {u"\U0001F600\U0010FFFF", u"\"\U0001F600\U0010FFFF\""},
      {std::u16string{u'a', 0xD800, u'b'}, u"\"a\uFFFDb\""},      // unpaired high
      {std::u16string{0xDC00, 0xD83D}, u"\"\uFFFD\uFFFD\""},        // inverted
      {std::u16string{u'x', 0xD83D}, u"\"x\uFFFD\""},               // high at the end
  };
  for (const Row& row : rows) {
    Json json;
    ASSERT_EQ(KORA_JSON_S_OK, PutString(json.get(), row.stored.c_str()));
    EXPECT_EQ(row.stored, StringOf(json.get())) << "kept as given";
    const std::u16string text = Fast(json.get());
    EXPECT_EQ(row.written, text);
    Json back;
    ASSERT_EQ(KORA_JSON_S_OK, Reader(back.get(), text.c_str())) << "the written text always reads back";
  }
}

TEST(KoraJsonText, ReaderKeepsPairsAndRefusesLoneSurrogates) {
  Json json;
  ASSERT_EQ(KORA_JSON_S_OK, Reader(json.get(), u"[\"\\ud83d\\ude00\", \"\U0001F600\", \"\\u00e9\\u0000x\"]"));
  EXPECT_EQ(u"\U0001F600", StringOf(At(json.get(), 0)));
  EXPECT_EQ(u"\U0001F600", StringOf(At(json.get(), 1)));
  EXPECT_EQ(std::u16string(u"\u00e9\0x", 3), StringOf(At(json.get(), 2)));
  EXPECT_EQ(u"[\"\U0001F600\",\"\U0001F600\",\"\u00e9\\u0000x\"]", Fast(json.get()));

  const std::u16string refused[] = {
      u"\"\\ud800\"",                       // escaped high alone
      u"\"\\udc00\"",                       // escaped low alone
      u"\"\\ude00\\ud83d\"",                // inverted escapes
      u"\"\\ud83d\\u0041\"",                // high, then not a low
      u"{\"\\udc00\":1}",                   // in a key
      std::u16string{u'"', 0xD800, u'"'},   // raw high alone
      std::u16string{u'"', 0xDC00, u'"'},   // raw low alone
      std::u16string{u'"', 0xD83D, u'\\', u'u', u'd', u'e', u'0', u'0', u'"'},  // raw high, escaped low
  };
  for (const std::u16string& text : refused) {
    EXPECT_EQ(KORA_JSON_E_PARSE, ReadCounted(json.get(), text)) << std::string(text.begin(), text.end());
    EXPECT_EQ(u"null", Fast(json.get()));
  }
}

TEST(KoraJsonText, NumbersKeepTheirValueOrText) {
  struct Row {
    std::u16string in;
    std::u16string out;  // u"" when the reader refuses it
    bool intOk;
    bool uintOk;
  } rows[] = {
      {u"0", u"0", true, true},
      {u"-0", u"0", true, true},
      {u"2147483647", u"2147483647", true, true},
      {u"2147483648", u"2147483648", false, true},
      {u"-2147483648", u"-2147483648", true, false},
      {u"-2147483649", u"-2147483649", false, false},
      {u"4294967296", u"4294967296", false, false},
      {u"18446744073709551615", u"18446744073709551615", false, false},
      {u"18446744073709551616", u"18446744073709551616", false, false},  // kept as text
      {u"-9223372036854775808", u"-9223372036854775808", false, false},
      {u"-9223372036854775809", u"-9223372036854775809", false, false},  // kept as text
      {u"1.0", u"1.0", false, false},
      {u"1E2", u"1E2", false, false},
      {u"-0.000000001e-5", u"-0.000000001e-5", false, false},
      {u"1e-400", u"1e-400", false, false},
      {u"123e-2147483648", u"123e-2147483648", false, false},
      {u"0.00000000001e-2147483639", u"0.00000000001e-2147483639", false, false},
      {u"1e308", u"1e308", false, false},
      {u"0." + std::u16string(5000, u'7'), u"0." + std::u16string(5000, u'7'), false, false},  // longer than rapidjson's first stack
      {u"1e309", u"", false, false},   // beyond double range: refused
      {u"-1e400", u"", false, false},
      {u"1" + std::u16string(400, u'0'), u"", false, false},
      {u"01", u"", false, false},
      {u"1.", u"", false, false},
      {u"+1", u"", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.in.begin(), row.in.end()));
    Json json;
    const KORA_JSON_RESULT result = Reader(json.get(), row.in.c_str());
    if (row.out.empty()) {
      EXPECT_EQ(KORA_JSON_E_PARSE, result);
      continue;
    }
    ASSERT_EQ(KORA_JSON_S_OK, result);
    EXPECT_EQ(row.out, Fast(json.get()));
    int32_t i = 0;
    uint32_t u = 0;
    EXPECT_EQ(row.intOk, GetInt(json.get(), &i) == KORA_JSON_S_OK);
    EXPECT_EQ(row.uintOk, GetUInt(json.get(), &u) == KORA_JSON_S_OK);
  }
  Json big;
  ASSERT_EQ(KORA_JSON_S_OK, PutUInt64(big.get(), 18446744073709551615ull));
  EXPECT_EQ(u"18446744073709551615", Fast(big.get()));
  ASSERT_EQ(KORA_JSON_S_OK, PutInt(big.get(), INT32_MIN));
  EXPECT_EQ(u"-2147483648", Fast(big.get()));
}

TEST(KoraJsonText, MembersKeepTheirOrderAndDuplicates) {
  Json json(u"{\"z\":1,\"a\":2,\"m\":3,\"a\":4}");
  EXPECT_EQ(u"{\"z\":1,\"a\":2,\"m\":3,\"a\":4}", Fast(json.get()));
  int32_t value = 0;
  ASSERT_EQ(KORA_JSON_S_OK, GetInt(Key(json.get(), u"a"), &value));
  EXPECT_EQ(2, value) << "the first of two";
  ASSERT_EQ(KORA_JSON_S_OK, PutInt(Key(json.get(), u"b"), 5));
  EXPECT_EQ(u"{\"z\":1,\"a\":2,\"m\":3,\"a\":4,\"b\":5}", Fast(json.get()));
}

TEST(KoraJsonText, ReaderLimitsAndStrayUnits) {
  struct Row {
    const char* what;
    std::u16string text;
    KORA_JSON_RESULT expected;
  } rows[] = {
      {"512 levels", std::u16string(512, u'[') + std::u16string(512, u']'), KORA_JSON_S_OK},
      {"513 levels", std::u16string(513, u'[') + std::u16string(513, u']'), KORA_JSON_E_LIMIT},
      {"100000 open arrays", std::u16string(100000, u'['), KORA_JSON_E_LIMIT},
      {"100000 open objects", [] {
         std::u16string t;
         for (int i = 0; i < 100000; ++i) t += u"{\"a\":";
         return t;
       }(), KORA_JSON_E_LIMIT},
      {"NUL after the value", std::u16string(u"[1]\0", 4), KORA_JSON_E_PARSE},
      {"NUL inside a string", std::u16string(u"[\"a\0\"]", 6), KORA_JSON_E_PARSE},
      {"whitespace around", u" \t\r\n[1] \n", KORA_JSON_S_OK},
      {"trailing text", u"[1] x", KORA_JSON_E_PARSE},
      {"two values", u"1 2", KORA_JSON_E_PARSE},
      {"empty", u"", KORA_JSON_E_PARSE},
      {"byte-order mark", u"\uFEFF[]", KORA_JSON_E_PARSE},
      {"comment", u"[1]//", KORA_JSON_E_PARSE},
  };
  for (const Row& row : rows) {
    Json json;
    EXPECT_EQ(row.expected, ReadCounted(json.get(), row.text)) << row.what;
  }
  Json json;
  std::u16string longText(KORA_JSON_MAX_TEXT + 1, u' ');
  longText[0] = u'1';
  EXPECT_EQ(KORA_JSON_E_LIMIT, ReadCounted(json.get(), longText));
  longText.pop_back();
  EXPECT_EQ(KORA_JSON_S_OK, ReadCounted(json.get(), longText));
}

// The reader takes whatever a writer gives out: the limits of both are the
// same (text length, nesting), and strings are limited where they come in.
TEST(KoraJsonText, WhatAWriterWritesReadsBack) {
  const std::u16string longest(KORA_JSON_MAX_STRING, u'a');
  struct Row {
    const char* what;
    std::function<KORA_JSON_RESULT(KORA_JSON_HANDLE)> build;
    bool styledToo;  // the long texts are read once: the compact form
  } rows[] = {
      {"the longest string (written 2 longer)", [&](KORA_JSON_HANDLE h) { return PutString(h, longest.c_str()); },
       false},
      {"the longest key", [&](KORA_JSON_HANDLE h) { return PutBool(Key(h, longest.c_str()), true); }, false},
      {"the deepest nesting",
       [](KORA_JSON_HANDLE h) {
         for (uint32_t i = 1; i < KORA_JSON_MAX_DEPTH; ++i) h = At(h, 0);
         return PutJsonHandle(h, Json(u"{}").get());
       },
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Json written;
    ASSERT_EQ(KORA_JSON_S_OK, row.build(written.get()));
    for (bool styled : {false, true}) {
      if (styled && !row.styledToo) continue;
      const std::u16string text = styled ? Styled(written.get()) : Fast(written.get());
      ASSERT_NE(u"<failed>", text) << styled;
      Json read;
      ASSERT_EQ(KORA_JSON_S_OK, ReadCounted(read.get(), text)) << styled;
      EXPECT_TRUE(KoraJson::DeepEqual(KoraJsonTest::NodeOf(written.get()), KoraJsonTest::NodeOf(read.get())));
    }
  }

  // One step past each limit is refused where it comes in, or not written.
  const std::u16string tooLong = longest + u"a";
  Json json;
  EXPECT_EQ(KORA_JSON_E_LIMIT, PutString(json.get(), tooLong.c_str()));
  KORA_JSON_HANDLE member{};
  EXPECT_EQ(KORA_JSON_E_LIMIT, GetAtKey(json.get(), &member, tooLong.c_str()));
  EXPECT_EQ(KORA_JSON_E_LIMIT, ReadCounted(json.get(), u"[\"" + tooLong + u"\"]"));
  EXPECT_EQ(KORA_JSON_E_LIMIT, ReadCounted(json.get(), u"{\"" + tooLong + u"\":1}"));
  KORA_JSON_HANDLE deepest = json.get();
  for (uint32_t i = 0; i <= KORA_JSON_MAX_DEPTH; ++i) deepest = At(deepest, 0);
  uint32_t length = 0;
  EXPECT_EQ(KORA_JSON_E_LIMIT, FastWriter(json.get(), nullptr, &length)) << "513 levels";
  // A string of control characters writes six characters each: past the
  // text limit, so it is not written.
  ASSERT_EQ(KORA_JSON_S_OK, PutString(json.get(), std::u16string(KORA_JSON_MAX_STRING, u'\x01').c_str()));
  EXPECT_EQ(KORA_JSON_E_LIMIT, FastWriter(json.get(), nullptr, &length));
}
