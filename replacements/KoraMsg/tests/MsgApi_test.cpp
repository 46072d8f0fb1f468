// The message-buffer functions as KoraMsg.dll exports them (portable: runs
// natively with sanitizers too): values, reads, references and copies.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>

#include "MsgApi.h"
#include "MsgNode.h"
#include "MsgTestSupport.h"

using namespace KoraMsg::Api;
using KoraMsgTest::Handle;
using KoraMsgTest::StringAt;
using KoraMsgTest::UIntAt;
using KoraMsgTest::WStringAt;

namespace {

const KoraMsg::Node& NodeOf(KORA_DATA_HANDLE h) { return *static_cast<const KoraMsg::Node*>(h.pData); }

}  // namespace

TEST(KoraMsgApi, EveryTypeRoundTrips) {
  Handle h(0x10014);
  uint32_t id = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetNameID(h.get(), &id));
  EXPECT_EQ(0x10014u, id);
  EXPECT_EQ(0x10014u, h.get().uiNameID);

  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutInt32(h.get(), 1, std::numeric_limits<int32_t>::min()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(h.get(), 2, 0xFFFFFFFFu));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutString(h.get(), 3, "narrow \xC3\xA9", KORA_MSG_NUL_TERMINATED));
  const std::u16string wide = u"wide \u00e9 \U0001F600 end";
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutWString(h.get(), 4, wide.c_str(), static_cast<uint32_t>(wide.size())));
  const uint8_t raw[] = {0, 0xFF, 0, 0x80};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutBinary(h.get(), 5, raw, sizeof(raw)));
  Handle nested(6);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(nested.get(), 9, 99));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(h.get(), nested.get()));

  int32_t i = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetInt32At(h.get(), 1, 0, &i));
  EXPECT_EQ(std::numeric_limits<int32_t>::min(), i);
  EXPECT_EQ(0xFFFFFFFFu, UIntAt(h.get(), 2, 0));
  EXPECT_EQ("narrow \xC3\xA9", StringAt(h.get(), 3, 0));
  EXPECT_EQ(wide, WStringAt(h.get(), 4, 0));
  uint8_t back[8] = {};
  uint32_t length = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetBinaryAt(h.get(), 5, 0, back, sizeof(back), &length));
  ASSERT_EQ(sizeof(raw), length);
  EXPECT_EQ(0, std::memcmp(raw, back, sizeof(raw)));
  Handle child;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetDataAt(h.get(), 6, 0, child.out()));
  EXPECT_EQ(6u, child.get().uiNameID);
  EXPECT_EQ(99u, UIntAt(child.get(), 9, 0));
}

TEST(KoraMsgApi, SeveralValuesPerNameByIndex) {
  Handle h(1);
  for (uint32_t v : {10u, 20u, 30u}) ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(h.get(), 7, v));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutString(h.get(), 7, "mixed", KORA_MSG_NUL_TERMINATED));
  uint32_t count = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetSizeOf(h.get(), 7, &count));
  EXPECT_EQ(4u, count);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetSizeOf(h.get(), 8, &count));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(10u, UIntAt(h.get(), 7, 0));
  EXPECT_EQ(30u, UIntAt(h.get(), 7, 2));
  EXPECT_EQ("mixed", StringAt(h.get(), 7, 3));

  struct Row {
    uint32_t name, index;
    KORA_STATUS expected;
  } rows[] = {
      {7, 4, KORA_MSG_E_NOT_FOUND},          // one past the last
      {7, 0xFFFFFFFF, KORA_MSG_E_NOT_FOUND},  // far past
      {8, 0, KORA_MSG_E_NOT_FOUND},          // no such name
      {7, 3, KORA_MSG_E_TYPE_MISMATCH},      // a string, read as an integer
  };
  for (const Row& row : rows) {
    uint32_t value = 0xABCD;
    EXPECT_EQ(row.expected, GetUInt32At(h.get(), row.name, row.index, &value)) << row.name << "/" << row.index;
    EXPECT_EQ(0xABCDu, value) << "a failed read leaves the output alone";
  }
  int32_t signedValue = 0;
  EXPECT_EQ(KORA_MSG_E_TYPE_MISMATCH, GetInt32At(h.get(), 7, 0, &signedValue));  // unsigned is not signed
  Handle none;
  EXPECT_EQ(KORA_MSG_E_TYPE_MISMATCH, GetDataAt(h.get(), 7, 0, none.out()));
  EXPECT_EQ(nullptr, none.get().pData);
}

// Null buffer, exact size and one unit short, for every two-call read.
TEST(KoraMsgApi, TwoCallReadsNeverOverflow) {
  Handle h(1);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutString(h.get(), 1, "abcd", KORA_MSG_NUL_TERMINATED));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutWString(h.get(), 2, u"ab\U0001F600", KORA_MSG_NUL_TERMINATED));
  const uint8_t raw[] = {1, 2, 3};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutBinary(h.get(), 3, raw, sizeof(raw)));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutString(h.get(), 4, "", 0));

  // Reads into a guarded byte buffer; `unit` bytes per unit.
  struct Row {
    const char* what;
    uint32_t name;
    size_t unit;
    uint32_t needed;  // units, terminator included for strings
    bool string;
  } rows[] = {
      {"narrow", 1, 1, 5, true},
      {"wide", 2, 2, 5, true},
      {"binary", 3, 1, 3, false},
      {"empty narrow", 4, 1, 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto read = [&](void* buffer, uint32_t capacity, uint32_t* length) {
      if (row.unit == 2) return GetWStringAt(h.get(), row.name, 0, static_cast<char16_t*>(buffer), capacity, length);
      if (row.string) return GetStringAt(h.get(), row.name, 0, static_cast<char*>(buffer), capacity, length);
      return GetBinaryAt(h.get(), row.name, 0, buffer, capacity, length);
    };
    uint32_t length = 0;
    ASSERT_EQ(KORA_MSG_S_SUCCESS, read(nullptr, 0, &length));
    EXPECT_EQ(row.needed, length);
    ASSERT_EQ(KORA_MSG_S_SUCCESS, read(nullptr, 1000, &length)) << "a null buffer only asks";
    EXPECT_EQ(row.needed, length);

    alignas(8) uint8_t buffer[64];
    std::memset(buffer, 0xCC, sizeof(buffer));
    length = 0;
    ASSERT_EQ(KORA_MSG_S_SUCCESS, read(buffer, row.needed, &length));
    EXPECT_EQ(row.needed, length);
    if (row.string) {
      for (size_t b = 0; b < row.unit; ++b) EXPECT_EQ(0, buffer[(row.needed - 1) * row.unit + b]) << "terminator";
    }
    EXPECT_EQ(0xCC, buffer[row.needed * row.unit]) << "nothing past the value";

    std::memset(buffer, 0xCC, sizeof(buffer));
    length = 0;
    EXPECT_EQ(KORA_MSG_E_BUFFER_TOO_SMALL, read(buffer, row.needed - 1, &length));
    EXPECT_EQ(row.needed, length) << "the size needed";
    const size_t firstUntouched = row.string && row.needed > 1 ? row.unit : 0;
    if (firstUntouched > 0) {
      for (size_t b = 0; b < row.unit; ++b) EXPECT_EQ(0, buffer[b]) << "an empty string";
    }
    for (size_t b = firstUntouched; b < sizeof(buffer); ++b) ASSERT_EQ(0xCC, buffer[b]) << "byte " << b;
  }
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, GetStringAt(h.get(), 1, 0, nullptr, 0, nullptr));
}

TEST(KoraMsgApi, StringLengthStopsAtNul) {
  Handle h(1);
  struct Row {
    const char* text;
    const char16_t* wide;
    uint32_t length;
    const char* stored;
  } rows[] = {
      {"abcdef", u"abcdef", 3, "abc"},
      {"abc", u"abc", 4, "abc"},  // a count with the terminator
      {"ab\0cd", u"ab\0cd", 5, "ab"},
      {"abc", u"abc", KORA_MSG_NUL_TERMINATED, "abc"},
      {nullptr, nullptr, 0, ""},
      {"abc", u"abc", 0, ""},
  };
  for (uint32_t i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row& row = rows[i];
    ASSERT_EQ(KORA_MSG_S_SUCCESS, PutString(h.get(), i, row.text, row.length)) << i;
    EXPECT_EQ(row.stored, StringAt(h.get(), i, 0)) << i;
    ASSERT_EQ(KORA_MSG_S_SUCCESS, PutWString(h.get(), 100 + i, row.wide, row.length)) << i;
    EXPECT_EQ(std::u16string(row.stored, row.stored + std::strlen(row.stored)), WStringAt(h.get(), 100 + i, 0)) << i;
  }
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, PutString(h.get(), 1, nullptr, 1));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, PutWString(h.get(), 1, nullptr, KORA_MSG_NUL_TERMINATED));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, PutBinary(h.get(), 1, nullptr, 1));
}

TEST(KoraMsgApi, ShareSeesChangesDuplicateDoesNot) {
  Handle original(5);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(original.get(), 1, 1));
  Handle shared, copy;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, ShareDataHandle(original.get(), shared.out()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, DuplicateDataHandle(original.get(), copy.out()));
  EXPECT_EQ(original.get().pData, shared.get().pData);
  EXPECT_NE(original.get().pData, copy.get().pData);
  EXPECT_EQ(5u, copy.get().uiNameID);

  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(shared.get(), 1, 2));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(copy.get(), 1, 3));
  EXPECT_EQ(2u, UIntAt(original.get(), 1, 1));
  EXPECT_EQ(3u, UIntAt(copy.get(), 1, 1));

  // Destroying one reference leaves the node to the other (the sanitizer
  // build catches a use after free here).
  KORA_DATA_HANDLE first = original.get();
  ASSERT_EQ(KORA_MSG_S_SUCCESS, DestroyDataHandle(&first));
  EXPECT_EQ(nullptr, first.pData) << "destroy empties the handle";
  *original.out() = KORA_DATA_HANDLE{};
  EXPECT_EQ(2u, UIntAt(shared.get(), 1, 1));
  EXPECT_EQ(KORA_MSG_S_SUCCESS, DestroyDataHandle(&first)) << "an empty handle is left alone";
}

TEST(KoraMsgApi, NestedReferencesAndCopies) {
  Handle parent(1), nested(0x20);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(nested.get(), 1, 1));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(parent.get(), nested.get()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(nested.get(), 1, 2));  // after the put: not in the parent

  Handle reference, copy;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetDataAt(parent.get(), 0x20, 0, reference.out()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, ReadDataAt(parent.get(), 0x20, 0, copy.out()));
  uint32_t count = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetSizeOf(reference.get(), 1, &count));
  EXPECT_EQ(1u, count) << "PutData stores a snapshot";

  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(reference.get(), 1, 7));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(copy.get(), 1, 8));
  Handle again;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetDataAt(parent.get(), 0x20, 0, again.out()));
  EXPECT_EQ(7u, UIntAt(again.get(), 1, 1)) << "GetDataAt is a reference";
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetSizeOf(again.get(), 1, &count));
  EXPECT_EQ(2u, count) << "ReadDataAt is a copy";

  // A parent put into itself is a copy of what it held before.
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(parent.get(), parent.get()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetSizeOf(parent.get(), 1, &count));
  EXPECT_EQ(1u, count);

  // The nested node outlives its parent while referenced.
  KORA_DATA_HANDLE p = parent.get();
  ASSERT_EQ(KORA_MSG_S_SUCCESS, DestroyDataHandle(&p));
  *parent.out() = KORA_DATA_HANDLE{};
  EXPECT_EQ(7u, UIntAt(reference.get(), 1, 1));
}

TEST(KoraMsgApi, ReadDataAtIntoALiveHandleReplacesItsContents) {
  // The mail path: the caller's payload handle receives the reply in place,
  // and every handle sharing the payload sees it.
  Handle reply(0x10014), payload(0x10014), payloadShare;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutWString(payload.get(), 0xE001F, u"request", KORA_MSG_NUL_TERMINATED));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, ShareDataHandle(payload.get(), payloadShare.out()));
  Handle answer(0x10015);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutWString(answer.get(), 0xE001F, u"reply", KORA_MSG_NUL_TERMINATED));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(reply.get(), answer.get()));

  ASSERT_EQ(KORA_MSG_S_SUCCESS, ReadDataAt(reply.get(), 0x10015, 0, payload.out()));
  EXPECT_EQ(0x10015u, payload.get().uiNameID);
  EXPECT_EQ(payload.get().pData, payloadShare.get().pData) << "same node, no new reference";
  EXPECT_EQ(u"reply", WStringAt(payloadShare.get(), 0xE001F, 0));
  uint32_t count = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetSizeOf(payload.get(), 0xE001F, &count));
  EXPECT_EQ(1u, count) << "the old values are gone";

  // Reading a nested node into the parent that holds it.
  Handle inner;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, GetDataAt(reply.get(), 0x10015, 0, inner.out()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(inner.get(), answer.get()));
  ASSERT_EQ(KORA_MSG_S_SUCCESS, ReadDataAt(inner.get(), 0x10015, 0, reply.out()));
  EXPECT_EQ(u"reply", WStringAt(reply.get(), 0xE001F, 0));

  KORA_DATA_HANDLE foreign{1, 0x1234, &count};
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, ReadDataAt(reply.get(), 0x10015, 0, &foreign));
}

TEST(KoraMsgApi, BadArgumentsAndForeignHandles) {
  Handle h(1);
  KORA_DATA_HANDLE empty{};
  uint32_t dummy = 0;
  KORA_DATA_HANDLE foreign{1, 0x1234, &dummy};  // not ours: the tag is wrong
  uint32_t value = 0;
  for (KORA_DATA_HANDLE bad : {empty, foreign}) {
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, PutUInt32(bad, 1, 1));
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, GetUInt32At(bad, 1, 0, &value));
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, GetNameID(bad, &value));
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, PutData(h.get(), bad));
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, PutData(bad, h.get()));
    KORA_DATA_HANDLE out{};
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, ShareDataHandle(bad, &out));
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, DuplicateDataHandle(bad, &out));
    EXPECT_EQ(KORA_MSG_E_INVALID_ARG, Serialize(bad, nullptr, 0, &value));
  }
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, DestroyDataHandle(&foreign));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, DestroyDataHandle(nullptr));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, CreateDataHandle(1, nullptr));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, ShareDataHandle(h.get(), nullptr));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, GetSizeOf(h.get(), 1, nullptr));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, GetInt32At(h.get(), 1, 0, nullptr));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, GetDataAt(h.get(), 1, 0, nullptr));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, Deserialize(nullptr, 4, &empty));
  EXPECT_EQ(KORA_MSG_E_INVALID_ARG, Deserialize("x", 1, nullptr));
}

// Trees built in memory may be as deep as the caller likes: copying,
// comparing and freeing them does not recurse; only serialising is limited.
TEST(KoraMsgApi, VeryDeepTreesAreCopiedAndFreedWithoutRecursion) {
  constexpr uint32_t kDepth = 100000;
  Handle root(0);
  KORA_DATA_HANDLE current{};
  ASSERT_EQ(KORA_MSG_S_SUCCESS, ShareDataHandle(root.get(), &current));
  for (uint32_t level = 1; level < kDepth; ++level) {
    Handle child(level);
    ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(current, child.get()));
    KORA_DATA_HANDLE next{};
    ASSERT_EQ(KORA_MSG_S_SUCCESS, GetDataAt(current, level, 0, &next));
    ASSERT_EQ(KORA_MSG_S_SUCCESS, DestroyDataHandle(&current));
    current = next;
  }
  ASSERT_EQ(KORA_MSG_S_SUCCESS, DestroyDataHandle(&current));

  Handle copy;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, DuplicateDataHandle(root.get(), copy.out()));
  EXPECT_TRUE(KoraMsg::DeepEqual(NodeOf(root.get()), NodeOf(copy.get())));
  uint32_t length = 0;
  EXPECT_EQ(KORA_MSG_E_LIMIT, Serialize(root.get(), nullptr, 0, &length));
}
