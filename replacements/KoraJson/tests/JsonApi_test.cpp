// The JSON handle functions as KoraJson.dll exports them (portable: runs
// natively with sanitizers too): handles, members, elements, scalars and the
// two-call text fetch.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "JsonApi.h"
#include "JsonTestSupport.h"

using namespace KoraJson::Api;
using KoraJsonTest::At;
using KoraJsonTest::Fast;
using KoraJsonTest::Json;
using KoraJsonTest::Key;
using KoraJsonTest::StringOf;
using KoraJsonTest::Styled;

TEST(KoraJsonApi, NewValueIsNullAndReaderReplacesIt) {
  Json json;
  EXPECT_EQ(u"null", Fast(json.get()));
  ASSERT_EQ(KORA_JSON_S_OK, Reader(json.get(), u"[]"));
  EXPECT_EQ(u"[]", Fast(json.get()));
  EXPECT_EQ(u"[]", Styled(json.get()));
  ASSERT_EQ(KORA_JSON_S_OK, Reader(json.get(), u" {\"a\" : [1, true, null, \"x\"]} "));
  EXPECT_EQ(u"{\"a\":[1,true,null,\"x\"]}", Fast(json.get()));
}

// Null buffer, exact size and one unit short, for every two-call fetch.
TEST(KoraJsonApi, TwoCallFetchNeverOverflows) {
  Json json(u"{\"k\":\"\u00e9\U0001F600\"}");
  const KORA_JSON_HANDLE member = Key(json.get(), u"k");
  struct Row {
    const char* what;
    KORA_JSON_RESULT (*fetch)(KORA_JSON_HANDLE, char16_t*, uint32_t*);
    KORA_JSON_HANDLE handle;
    std::u16string text;
  } rows[] = {
      {"fast", FastWriter, json.get(), u"{\"k\":\"\u00e9\U0001F600\"}"},
      {"styled", StyleWriter, json.get(), u"{\n   \"k\" : \"\u00e9\U0001F600\"\n}"},
      {"string", GetString, member, u"\u00e9\U0001F600"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const uint32_t count = static_cast<uint32_t>(row.text.size());
    uint32_t length = 12345;
    ASSERT_EQ(KORA_JSON_S_OK, row.fetch(row.handle, nullptr, &length));
    EXPECT_EQ(count, length) << "characters without terminator";

    std::vector<char16_t> buffer(count + 8, u'#');
    length = count + 1;
    ASSERT_EQ(KORA_JSON_S_OK, row.fetch(row.handle, buffer.data(), &length));
    EXPECT_EQ(row.text, std::u16string(buffer.data()));
    EXPECT_EQ(count, length);
    EXPECT_EQ(u'#', buffer[count + 1]) << "nothing past the terminator";

    std::fill(buffer.begin(), buffer.end(), u'#');
    length = count;  // one short: no room for the terminator
    EXPECT_EQ(KORA_JSON_E_BUFFER_TOO_SMALL, row.fetch(row.handle, buffer.data(), &length));
    EXPECT_EQ(count, length) << "the count, for a second try";
    EXPECT_EQ(u'\0', buffer[0]) << "an empty string";
    for (size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(u'#', buffer[i]) << i;

    length = 0;
    EXPECT_EQ(KORA_JSON_E_BUFFER_TOO_SMALL, row.fetch(row.handle, buffer.data(), &length));
    EXPECT_EQ(count, length);
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, row.fetch(row.handle, buffer.data(), nullptr));
  }
}

TEST(KoraJsonApi, FailedFetchYieldsAnEmptyString) {
  Json json(u"{\"n\":5}");
  char16_t buffer[8] = {u'#', u'#'};
  uint32_t length = 8;
  EXPECT_EQ(KORA_JSON_E_TYPE_MISMATCH, GetString(Key(json.get(), u"n"), buffer, &length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(u'\0', buffer[0]);
  length = 99;
  EXPECT_EQ(KORA_JSON_E_TYPE_MISMATCH, GetString(json.get(), nullptr, &length));
  EXPECT_EQ(0u, length);
  length = 99;
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, FastWriter(KORA_JSON_HANDLE{}, nullptr, &length));
  EXPECT_EQ(0u, length);
}

TEST(KoraJsonApi, GetAtKeyAddsMembersInOrderAndBorrows) {
  Json json;
  const KORA_JSON_HANDLE first = Key(json.get(), u"MSG_TYPE");  // null becomes an object
  EXPECT_EQ(KORA_JSON_HANDLE_VERSION, first.uiVersion);
  EXPECT_EQ(u"{\"MSG_TYPE\":null}", Fast(json.get()));
  EXPECT_EQ(0, IsMember(json.get(), u"RATEURL_IN_URL"));
  EXPECT_EQ(u"{\"MSG_TYPE\":null}", Fast(json.get())) << "isMember adds nothing";

  ASSERT_EQ(KORA_JSON_S_OK, PutInt(first, 258));
  // Many members added beside it: the borrowed handle stays valid.
  for (int i = 0; i < 100; ++i) {
    const std::u16string name = u"key" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                                std::u16string(1, static_cast<char16_t>(u'a' + i / 26));
    ASSERT_EQ(KORA_JSON_S_OK, PutUInt(Key(json.get(), name.c_str()), static_cast<uint32_t>(i)));
  }
  ASSERT_EQ(KORA_JSON_S_OK, PutInt(first, 259));
  int32_t type = 0;
  ASSERT_EQ(KORA_JSON_S_OK, GetInt(Key(json.get(), u"MSG_TYPE"), &type));
  EXPECT_EQ(259, type);
  EXPECT_EQ(1, IsMember(json.get(), u"keyZc"));
  EXPECT_EQ(0, IsMember(json.get(), u"keyzc"));
  const std::u16string text = Fast(json.get());
  EXPECT_EQ(0u, text.find(u"{\"MSG_TYPE\":259,\"keyAa\":0,\"keyBa\":1,"));

  KORA_JSON_HANDLE borrowed = first;
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, DestroyJsonHandle(&borrowed)) << "borrowed handles are not destroyed";
  EXPECT_EQ(first.pValue, borrowed.pValue);

  Json array(u"[1]");
  KORA_JSON_HANDLE out{};
  EXPECT_EQ(KORA_JSON_E_TYPE_MISMATCH, GetAtKey(array.get(), &out, u"a"));
  EXPECT_EQ(KORA_JSON_E_TYPE_MISMATCH, GetAtKey(At(array.get(), 0), &out, u"a"));
  EXPECT_EQ(0, IsMember(array.get(), u"a"));
}

TEST(KoraJsonApi, GetAtIndexAppendsOnlyAtTheEnd) {
  Json json;
  KORA_JSON_HANDLE out{};
  EXPECT_EQ(KORA_JSON_E_OUT_OF_RANGE, GetAtIndex(json.get(), &out, 1));
  EXPECT_EQ(u"[]", Fast(json.get())) << "null became an empty array";
  const KORA_JSON_HANDLE zero = At(json.get(), 0);
  ASSERT_EQ(KORA_JSON_S_OK, PutString(zero, u"a"));
  for (uint32_t i = 1; i < 50; ++i) ASSERT_EQ(KORA_JSON_S_OK, PutUInt(At(json.get(), i), i));
  ASSERT_EQ(KORA_JSON_S_OK, PutString(zero, u"first"));  // still valid after the array grew
  EXPECT_EQ(KORA_JSON_E_OUT_OF_RANGE, GetAtIndex(json.get(), &out, 51));
  EXPECT_EQ(u"first", StringOf(At(json.get(), 0)));
  uint32_t value = 0;
  ASSERT_EQ(KORA_JSON_S_OK, GetUInt(At(json.get(), 49), &value));
  EXPECT_EQ(49u, value);

  Json object(u"{}");
  EXPECT_EQ(KORA_JSON_E_TYPE_MISMATCH, GetAtIndex(object.get(), &out, 0));
  EXPECT_EQ(u"{}", Fast(object.get()));
}

TEST(KoraJsonApi, ScalarReadsKeepThePresetOnFailure) {
  enum Put { kInt, kUInt, kUInt64, kBool, kString, kNull };
  struct Row {
    Put put;
    uint64_t value;
    bool intOk;
    int32_t asInt;
    bool uintOk;
    uint32_t asUInt;
    bool boolOk;
  } rows[] = {
      {kInt, static_cast<uint64_t>(-5), true, -5, false, 0, false},
      {kInt, 0x7FFFFFFF, true, 0x7FFFFFFF, true, 0x7FFFFFFF, false},
      {kUInt, 0xFFFFFFFF, false, 0, true, 0xFFFFFFFF, false},
      {kUInt64, 3, true, 3, true, 3, false},  // the list length of a rating request
      {kUInt64, 0x80000000, false, 0, true, 0x80000000, false},
      {kUInt64, 0x100000000ull, false, 0, false, 0, false},
      {kBool, 1, false, 0, false, 0, true},
      {kString, 0, false, 0, false, 0, false},
      {kNull, 0, false, 0, false, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.put << "/" << row.value);
    Json json;
    switch (row.put) {
      case kInt: ASSERT_EQ(KORA_JSON_S_OK, PutInt(json.get(), static_cast<int32_t>(row.value))); break;
      case kUInt: ASSERT_EQ(KORA_JSON_S_OK, PutUInt(json.get(), static_cast<uint32_t>(row.value))); break;
      case kUInt64: ASSERT_EQ(KORA_JSON_S_OK, PutUInt64(json.get(), row.value)); break;
      case kBool: ASSERT_EQ(KORA_JSON_S_OK, PutBool(json.get(), row.value != 0)); break;
      case kString: ASSERT_EQ(KORA_JSON_S_OK, PutString(json.get(), u"12")); break;
      case kNull: break;
    }
    int32_t i = 0;
    EXPECT_EQ(row.intOk, GetInt(json.get(), &i) == KORA_JSON_S_OK);
    EXPECT_EQ(row.asInt, i);
    uint32_t u = 0;
    EXPECT_EQ(row.uintOk, GetUInt(json.get(), &u) == KORA_JSON_S_OK);
    EXPECT_EQ(row.asUInt, u);
    bool b = false;
    EXPECT_EQ(row.boolOk, GetBool(json.get(), &b) == KORA_JSON_S_OK);
    EXPECT_EQ(row.boolOk, b);
  }
}

TEST(KoraJsonApi, SharedHandlesOwnTheSameValue) {
  KORA_JSON_HANDLE original{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
  ASSERT_EQ(KORA_JSON_S_OK, CreateJsonHandle(&original));
  ASSERT_EQ(KORA_JSON_S_OK, Reader(original, u"{\"a\":{\"b\":1}}"));
  KORA_JSON_HANDLE shared{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
  KORA_JSON_HANDLE inner{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
  ASSERT_EQ(KORA_JSON_S_OK, ShareJsonHandle(original, &shared));
  ASSERT_EQ(KORA_JSON_S_OK, ShareJsonHandle(Key(original, u"a"), &inner));  // an owner of a member

  ASSERT_EQ(KORA_JSON_S_OK, PutBool(Key(shared, u"c"), true));
  EXPECT_EQ(u"{\"a\":{\"b\":1},\"c\":true}", Fast(original));

  ASSERT_EQ(KORA_JSON_S_OK, DestroyJsonHandle(&original));
  EXPECT_EQ(0u, original.ullTree) << "destroy empties the handle";
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, DestroyJsonHandle(&original)) << "and a second destroy is refused";
  ASSERT_EQ(KORA_JSON_S_OK, DestroyJsonHandle(&shared));
  EXPECT_EQ(u"{\"b\":1}", Fast(inner)) << "the last owner keeps the tree";
  ASSERT_EQ(KORA_JSON_S_OK, DestroyJsonHandle(&inner));
}

TEST(KoraJsonApi, PutJsonHandleCopiesTheSource) {
  Json request, list(u"[]");
  ASSERT_EQ(KORA_JSON_S_OK, PutJsonHandle(Key(request.get(), u"LIST"), list.get()));
  ASSERT_EQ(KORA_JSON_S_OK, PutString(At(list.get(), 0), u"changed later"));
  EXPECT_EQ(u"{\"LIST\":[]}", Fast(request.get())) << "a copy, not a reference";

  // From inside the value it replaces, and from the value around it.
  Json nested(u"{\"a\":{\"b\":[1,2]},\"c\":3}");
  ASSERT_EQ(KORA_JSON_S_OK, PutJsonHandle(nested.get(), Key(nested.get(), u"a")));
  EXPECT_EQ(u"{\"b\":[1,2]}", Fast(nested.get()));
  ASSERT_EQ(KORA_JSON_S_OK, PutJsonHandle(At(Key(nested.get(), u"b"), 1), nested.get()));
  EXPECT_EQ(u"{\"b\":[1,{\"b\":[1,2]}]}", Fast(nested.get()));
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutJsonHandle(nested.get(), KORA_JSON_HANDLE{}));
}

TEST(KoraJsonApi, FailedReadLeavesNullAndOldBorrowsReadable) {
  Json json(u"{\"a\":\"old\"}");
  const KORA_JSON_HANDLE a = Key(json.get(), u"a");
  EXPECT_EQ(KORA_JSON_E_PARSE, Reader(json.get(), u"{\"a\":"));
  EXPECT_EQ(u"null", Fast(json.get()));
  EXPECT_EQ(u"old", StringOf(a)) << "detached, still readable";
  int32_t value = 7;
  EXPECT_EQ(KORA_JSON_E_TYPE_MISMATCH, GetInt(Key(json.get(), u"MSG_RETURN_STATUS"), &value));
  EXPECT_EQ(7, value);
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, Reader(json.get(), nullptr));
}

// A rating request built the way the broker client builds it, read back the
// way the dispatcher reads it.
TEST(KoraJsonApi, RatingRequestRoundTrip) {
  for (const std::vector<std::u16string>& shortUrls :
       {std::vector<std::u16string>{}, std::vector<std::u16string>{u"bit.ly", u"t.co", u"goo.gl/\u00e9"}}) {
    Json request;
    ASSERT_EQ(KORA_JSON_S_OK, PutInt(Key(request.get(), u"MSG_TYPE"), 258));
    ASSERT_EQ(KORA_JSON_S_OK, PutString(Key(request.get(), u"RATEURL_IN_URL"), u"http://example.com/\U0001F600"));
    ASSERT_EQ(KORA_JSON_S_OK, PutInt(Key(request.get(), u"RATEURL_IN_TYPE"), 1));
    ASSERT_EQ(KORA_JSON_S_OK, PutUInt(Key(request.get(), u"RATEURL_IN_OPTION"), 0x80000001u));
    Json emptyArray(u"[]");
    ASSERT_EQ(KORA_JSON_S_OK, PutJsonHandle(Key(request.get(), u"RATEURL_IN_SHORT_URL_LIST"), emptyArray.get()));
    ASSERT_EQ(KORA_JSON_S_OK, PutUInt64(Key(request.get(), u"RATEURL_IN_SHORT_URL_LIST_LEN"), shortUrls.size()));
    for (uint32_t i = 0; i < shortUrls.size(); ++i) {
      const KORA_JSON_HANDLE list = Key(request.get(), u"RATEURL_IN_SHORT_URL_LIST");
      ASSERT_EQ(KORA_JSON_S_OK, PutString(At(list, i), shortUrls[i].c_str()));
    }
    const std::u16string text = Styled(request.get());

    Json received;
    ASSERT_EQ(KORA_JSON_S_OK, Reader(received.get(), text.c_str()));
    int32_t type = 0, count = -1;
    uint32_t option = 0;
    ASSERT_EQ(KORA_JSON_S_OK, GetInt(Key(received.get(), u"MSG_TYPE"), &type));
    ASSERT_EQ(KORA_JSON_S_OK, GetInt(Key(received.get(), u"RATEURL_IN_SHORT_URL_LIST_LEN"), &count));
    ASSERT_EQ(KORA_JSON_S_OK, GetUInt(Key(received.get(), u"RATEURL_IN_OPTION"), &option));
    EXPECT_EQ(258, type);
    EXPECT_EQ(0x80000001u, option);
    EXPECT_EQ(u"http://example.com/\U0001F600", StringOf(Key(received.get(), u"RATEURL_IN_URL")));
    ASSERT_EQ(static_cast<int32_t>(shortUrls.size()), count);
    const KORA_JSON_HANDLE list = Key(received.get(), u"RATEURL_IN_SHORT_URL_LIST");
    for (int32_t i = 0; i < count; ++i) EXPECT_EQ(shortUrls[i], StringOf(At(list, static_cast<uint32_t>(i))));
    if (shortUrls.empty()) {
      EXPECT_EQ(u"[]", Fast(list));
    }
    EXPECT_EQ(0u, Fast(received.get()).find(u"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":")) << "members in order";
  }
}

TEST(KoraJsonApi, BadArguments) {
  KORA_JSON_HANDLE unset{};  // uiVersion not set to 1
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, CreateJsonHandle(&unset));
  EXPECT_EQ(0u, unset.ullTree);
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, CreateJsonHandle(nullptr));
  Json json(u"{}");
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, ShareJsonHandle(json.get(), &unset));
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, ShareJsonHandle(json.get(), nullptr));

  // Handles naming trees that never were: the live tree's place with a
  // later count, a place never used, an address taken for an id.
  uint64_t notATree[4] = {};
  const KORA_JSON_HANDLE forged{KORA_JSON_HANDLE_VERSION, 1, json.get().ullTree + (1ull << 24), notATree};
  const KORA_JSON_HANDLE unused{KORA_JSON_HANDLE_VERSION, 1, (1ull << 24) | 0xFFFFFF, notATree};
  const KORA_JSON_HANDLE address{KORA_JSON_HANDLE_VERSION, 1, reinterpret_cast<uintptr_t>(notATree), notATree};
  KORA_JSON_HANDLE wrongVersion = json.get();
  wrongVersion.uiVersion = 2;
  KORA_JSON_HANDLE out{};
  int32_t value = 0;
  for (const KORA_JSON_HANDLE& bad : {KORA_JSON_HANDLE{}, forged, unused, address, wrongVersion}) {
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetAtKey(bad, &out, u"a"));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetAtIndex(bad, &out, 0));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetInt(bad, &value));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutInt(bad, 1));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, Reader(bad, u"1"));
    EXPECT_EQ(0, IsMember(bad, u"a"));
  }
  KORA_JSON_HANDLE forgedCopy = forged;
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, DestroyJsonHandle(&forgedCopy));
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetAtKey(json.get(), nullptr, u"a"));
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetAtKey(json.get(), &out, nullptr));
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetInt(json.get(), nullptr));
  EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutString(json.get(), nullptr));
  EXPECT_EQ(u"{}", Fast(json.get()));
}

// Values built by calls may nest as deep as the caller likes: copying and
// comparing them does not recurse, and the writers refuse them (the reader
// could not read their text back) without recursing either.
TEST(KoraJsonApi, DeepValuesBuiltByCallsAreCopiedButNotWritten) {
  constexpr uint32_t kDepth = 100000;
  Json json;
  KORA_JSON_HANDLE current = json.get();
  for (uint32_t i = 0; i < kDepth; ++i) current = At(current, 0);
  ASSERT_EQ(KORA_JSON_S_OK, PutInt(current, 1));

  Json copy;
  ASSERT_EQ(KORA_JSON_S_OK, PutJsonHandle(copy.get(), json.get()));
  EXPECT_TRUE(KoraJson::DeepEqual(KoraJsonTest::NodeOf(json.get()), KoraJsonTest::NodeOf(copy.get())));
  for (auto writer : {FastWriter, StyleWriter}) {
    uint32_t length = 99;
    EXPECT_EQ(KORA_JSON_E_LIMIT, writer(copy.get(), nullptr, &length));
    EXPECT_EQ(0u, length);
  }
}

// A handle kept past the end of its tree names nothing, also when a new tree
// takes the old one's place: every use is refused and the new document stays
// as it was.
TEST(KoraJsonApi, StaleHandlesAreRefusedWhenANewTreeTakesTheirPlace) {
  struct Row {
    const char* what;
    bool member;  // a borrowed member handle instead of a copy of the owner
  } rows[] = {{"copy of the owner", false}, {"member", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    KORA_JSON_HANDLE old{};
    old.uiVersion = KORA_JSON_HANDLE_VERSION;
    ASSERT_EQ(KORA_JSON_S_OK, CreateJsonHandle(&old));
    ASSERT_EQ(KORA_JSON_S_OK, Reader(old, u"{\"k\":\"old\"}"));
    const KORA_JSON_HANDLE stale = row.member ? Key(old, u"k") : old;
    ASSERT_EQ(KORA_JSON_S_OK, DestroyJsonHandle(&old));

    Json fresh(u"{\"k\":\"new\"}");
    KORA_JSON_HANDLE out{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
    int32_t number = 0;
    uint32_t length = 0;
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutString(stale, u"overwritten"));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutInt(stale, 1));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, Reader(stale, u"[]"));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutJsonHandle(stale, fresh.get()));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, PutJsonHandle(fresh.get(), stale));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetAtKey(stale, &out, u"k"));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetAtIndex(stale, &out, 0));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetInt(stale, &number));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, GetString(stale, nullptr, &length));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, FastWriter(stale, nullptr, &length));
    EXPECT_EQ(0, IsMember(stale, u"k"));
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, ShareJsonHandle(stale, &out));
    KORA_JSON_HANDLE destroyed = stale;
    EXPECT_EQ(KORA_JSON_E_INVALID_ARG, DestroyJsonHandle(&destroyed)) << "no owner of the new tree is taken";

    EXPECT_EQ(u"{\"k\":\"new\"}", Fast(fresh.get()));
    KORA_JSON_HANDLE second{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
    ASSERT_EQ(KORA_JSON_S_OK, ShareJsonHandle(fresh.get(), &second));
    ASSERT_EQ(KORA_JSON_S_OK, DestroyJsonHandle(&second));
    EXPECT_EQ(u"\"new\"", Fast(Key(fresh.get(), u"k"))) << "the new tree keeps its owner";
  }
}

// Trees made and destroyed on many threads at once take and give back places
// in the tree table; every handle names its own tree, and a stale one none.
TEST(KoraJsonApi, TreesComeAndGoOnManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      KORA_JSON_HANDLE stale{};
      for (int i = 0; i < 5000; ++i) {
        KORA_JSON_HANDLE h{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
        KORA_JSON_HANDLE shared{KORA_JSON_HANDLE_VERSION, 0, 0, nullptr};
        if (CreateJsonHandle(&h) != KORA_JSON_S_OK || PutInt(h, t * 10000 + i) != KORA_JSON_S_OK ||
            ShareJsonHandle(h, &shared) != KORA_JSON_S_OK) {
          ++wrong;
          continue;
        }
        int32_t value = -1;
        if (i > 0 && GetInt(stale, &value) != KORA_JSON_E_INVALID_ARG) ++wrong;
        stale = h;
        DestroyJsonHandle(&h);
        if (GetInt(shared, &value) != KORA_JSON_S_OK || value != t * 10000 + i) ++wrong;
        DestroyJsonHandle(&shared);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(0, wrong.load());
}
