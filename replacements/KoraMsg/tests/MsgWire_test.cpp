// The byte form of a tree: round trips, and a reader that faces hostile
// bytes (truncation, mutation, forged lengths and counts, deep nesting).
#include <gtest/gtest.h>

#include <random>

#include "MsgApi.h"
#include "MsgNode.h"
#include "MsgTestSupport.h"
#include "MsgWire.h"

using namespace KoraMsg::Api;
using KoraMsgTest::Handle;
using KoraMsgTest::SerializeAll;

namespace {

const KoraMsg::Node& NodeOf(KORA_DATA_HANDLE h) { return *static_cast<const KoraMsg::Node*>(h.pData); }

// Bytes written by hand.
struct Writer {
  std::vector<uint8_t> bytes;
  Writer& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  Writer& Header() { return U8('K').U8('M').U8('S').U8('G').U8(1).U8(0).U8(0).U8(0); }
  Writer& Body(uint32_t nameId, uint32_t count) { return U32(nameId).U32(count); }
  Writer& Text(const char* text) {
    for (; *text != 0; ++text) bytes.push_back(static_cast<uint8_t>(*text));
    return *this;
  }
};

KORA_STATUS Read(const std::vector<uint8_t>& bytes, KORA_DATA_HANDLE* out) {
  return Deserialize(bytes.data(), static_cast<uint32_t>(bytes.size()), out);
}

// A chain of `depth` nodes (the root counts), as bytes.
std::vector<uint8_t> ChainBytes(uint32_t depth) {
  Writer w;
  w.Header();
  for (uint32_t level = 0; level + 1 < depth; ++level) {
    const uint32_t below = depth - level - 1;  // nodes under this one
    w.Body(level, 1).U8(6).U32(level + 1).U32(8 + 17 * (below - 1));
  }
  w.Body(depth - 1, 0);
  return w.bytes;
}

}  // namespace

TEST(KoraMsgWire, RoundTripKeepsEveryValue) {
  Handle root(0x10014);
  KoraMsgTest::FillSample(root.get());
  const std::vector<uint8_t> bytes = SerializeAll(root.get());
  Handle back;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, Read(bytes, back.out()));
  EXPECT_EQ(0x10014u, back.get().uiNameID);
  EXPECT_TRUE(KoraMsg::DeepEqual(NodeOf(root.get()), NodeOf(back.get())));
  EXPECT_EQ(bytes, SerializeAll(back.get())) << "the byte form is canonical";

  Handle empty(0);
  Handle emptyBack;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, Read(SerializeAll(empty.get()), emptyBack.out()));
  EXPECT_TRUE(KoraMsg::DeepEqual(NodeOf(empty.get()), NodeOf(emptyBack.get())));
}

TEST(KoraMsgWire, DocumentedExample) {
  Handle h(7);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutUInt32(h.get(), 2, 5));
  const std::vector<uint8_t> expected = Writer().Header().Body(7, 1).U8(2).U32(2).U32(5).bytes;
  EXPECT_EQ(expected, SerializeAll(h.get()));
}

TEST(KoraMsgWire, SerializeTwoCalls) {
  Handle h(1);
  KoraMsgTest::FillSample(h.get());
  uint32_t needed = 0;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, Serialize(h.get(), nullptr, 0, &needed));
  std::vector<uint8_t> buffer(needed + 1, 0xCC);
  uint32_t length = 0;
  EXPECT_EQ(KORA_MSG_E_BUFFER_TOO_SMALL, Serialize(h.get(), buffer.data(), needed - 1, &length));
  EXPECT_EQ(needed, length);
  EXPECT_EQ(std::vector<uint8_t>(needed + 1, 0xCC), buffer) << "nothing written";
  ASSERT_EQ(KORA_MSG_S_SUCCESS, Serialize(h.get(), buffer.data(), needed, &length));
  EXPECT_EQ(needed, length);
  EXPECT_EQ(0xCC, buffer[needed]);
}

TEST(KoraMsgWire, EveryTruncationAndExtensionFails) {
  Handle root(3);
  KoraMsgTest::FillSample(root.get());
  const std::vector<uint8_t> bytes = SerializeAll(root.get());
  for (size_t size = 0; size < bytes.size(); ++size) {
    KORA_DATA_HANDLE out{};
    ASSERT_EQ(KORA_MSG_E_MALFORMED, Deserialize(bytes.data(), static_cast<uint32_t>(size), &out)) << size;
    ASSERT_EQ(nullptr, out.pData);
  }
  std::vector<uint8_t> longer = bytes;
  longer.push_back(0);
  KORA_DATA_HANDLE out{};
  EXPECT_EQ(KORA_MSG_E_MALFORMED, Read(longer, &out));
}

TEST(KoraMsgWire, ForgedBytesAreRefused) {
  const auto base = [] { return Writer().Header(); };
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
    KORA_STATUS expected;
  } rows[] = {
      {"bad magic", Writer().U8('K').U8('M').U8('S').U8('H').U8(1).U8(0).U8(0).U8(0).Body(1, 0).bytes,
       KORA_MSG_E_MALFORMED},
      {"version 2", Writer().U8('K').U8('M').U8('S').U8('G').U8(2).U8(0).U8(0).U8(0).Body(1, 0).bytes,
       KORA_MSG_E_MALFORMED},
      {"flags set", Writer().U8('K').U8('M').U8('S').U8('G').U8(1).U8(0).U8(1).U8(0).Body(1, 0).bytes,
       KORA_MSG_E_MALFORMED},
      {"count beyond the input", base().Body(1, 0xFFFFFFFF).U8(1).U32(1).U32(1).bytes, KORA_MSG_E_MALFORMED},
      {"count one too many", base().Body(1, 2).U8(1).U32(1).U32(1).bytes, KORA_MSG_E_MALFORMED},
      {"string longer than the input", base().Body(1, 1).U8(3).U32(1).U32(0xFFFFFFFF).Text("ab").bytes,
       KORA_MSG_E_MALFORMED},
      {"string with a NUL", base().Body(1, 1).U8(3).U32(1).U32(3).Text("a").U8(0).Text("b").bytes,
       KORA_MSG_E_MALFORMED},
      {"wide string, odd bytes left", base().Body(1, 1).U8(4).U32(1).U32(2).Text("abc").bytes,
       KORA_MSG_E_MALFORMED},
      {"wide string with a NUL unit", base().Body(1, 1).U8(4).U32(1).U32(2).Text("a").U8(0).U8(0).U8(0).bytes,
       KORA_MSG_E_MALFORMED},
      {"binary longer than the input", base().Body(1, 1).U8(5).U32(1).U32(5).Text("abcd").bytes,
       KORA_MSG_E_MALFORMED},
      {"type 0", base().Body(1, 1).U8(0).U32(1).U32(1).bytes, KORA_MSG_E_MALFORMED},
      {"type 7", base().Body(1, 1).U8(7).U32(1).U32(1).bytes, KORA_MSG_E_MALFORMED},
      {"nested body beyond its parent", base().Body(1, 1).U8(6).U32(2).U32(9).Body(2, 0).bytes,
       KORA_MSG_E_MALFORMED},
      {"nested body shorter than its header", base().Body(1, 1).U8(6).U32(2).U32(4).U32(2).bytes,
       KORA_MSG_E_MALFORMED},
      {"nested body with bytes left over",
       base().Body(1, 1).U8(6).U32(2).U32(17).Body(2, 0).U8(1).U32(1).U32(1).bytes, KORA_MSG_E_MALFORMED},
      {"value running past its nested body",
       base().Body(1, 2).U8(6).U32(2).U32(12).Body(2, 1).U8(1).U32(1).U32(1).U8(1).U32(1).U32(1).bytes,
       KORA_MSG_E_MALFORMED},
      {"nested body, count of its parent", base().Body(1, 1).U8(6).U32(2).U32(8).Body(2, 1).U8(1).U32(1).U32(1).bytes,
       KORA_MSG_E_MALFORMED},
      {"a valid nested body", base().Body(1, 1).U8(6).U32(2).U32(17).Body(2, 1).U8(1).U32(1).U32(1).bytes,
       KORA_MSG_S_SUCCESS},
  };
  for (const Row& row : rows) {
    Handle out;
    EXPECT_EQ(row.expected, Read(row.bytes, out.out())) << row.what;
    EXPECT_EQ(row.expected == KORA_MSG_S_SUCCESS, out.get().pData != nullptr) << row.what;
  }
}

TEST(KoraMsgWire, NestingDepthIsLimited) {
  // 64 levels are written and read back; 65 are refused either way.
  Handle ok, tooDeep;
  ASSERT_EQ(KORA_MSG_S_SUCCESS, Read(ChainBytes(KORA_MSG_MAX_DEPTH), ok.out()));
  EXPECT_EQ(ChainBytes(KORA_MSG_MAX_DEPTH), SerializeAll(ok.get()));
  EXPECT_EQ(KORA_MSG_E_LIMIT, Read(ChainBytes(KORA_MSG_MAX_DEPTH + 1), tooDeep.out()));
  EXPECT_EQ(KORA_MSG_E_LIMIT, Read(ChainBytes(200000), tooDeep.out()));

  Handle top(0);
  ASSERT_EQ(KORA_MSG_S_SUCCESS, PutData(top.get(), ok.get()));  // 65 levels in memory
  uint32_t length = 0;
  EXPECT_EQ(KORA_MSG_E_LIMIT, Serialize(top.get(), nullptr, 0, &length));
}

TEST(KoraMsgWire, SizeAndCountLimits) {
  Writer w;
  w.Header().Body(1, KORA_MSG_MAX_VALUES + 1);
  for (uint32_t i = 0; i <= KORA_MSG_MAX_VALUES; ++i) w.U8(2).U32(1).U32(i);
  Handle out;
  EXPECT_EQ(KORA_MSG_E_LIMIT, Read(w.bytes, out.out()));

  std::vector<uint8_t> huge(KORA_MSG_MAX_BYTES + 1, 0);
  EXPECT_EQ(KORA_MSG_E_LIMIT, Read(huge, out.out()));
  EXPECT_EQ(nullptr, out.get().pData);
}

// A caller's own limit on values counts every value of the tree, nested ones
// too, and is never above the library's.
TEST(KoraMsgWire, ACallersValueLimitCountsTheWholeTree) {
  // A root with two values, the second a node holding three: five in all.
  Writer w;
  w.Header().Body(1, 2).U8(2).U32(1).U32(7).U8(6).U32(2).U32(8 + 3 * 9).Body(2, 3);
  for (uint32_t i = 0; i < 3; ++i) w.U8(2).U32(3).U32(i);
  const auto read = [&w](uint32_t maxValues, Handle& out) {
    return Deserialize(w.bytes.data(), static_cast<uint32_t>(w.bytes.size()), out.out(), maxValues);
  };
  Handle exact, below, unlimited;
  EXPECT_EQ(KORA_MSG_S_SUCCESS, read(5, exact));
  EXPECT_EQ(KORA_MSG_E_LIMIT, read(4, below));
  EXPECT_EQ(nullptr, below.get().pData);
  EXPECT_EQ(KORA_MSG_S_SUCCESS, read(0xFFFFFFFF, unlimited));

  Writer many;
  many.Header().Body(1, KORA_MSG_MAX_VALUES + 1);
  for (uint32_t i = 0; i <= KORA_MSG_MAX_VALUES; ++i) many.U8(2).U32(1).U32(i);
  Handle out;
  EXPECT_EQ(KORA_MSG_E_LIMIT,
            Deserialize(many.bytes.data(), static_cast<uint32_t>(many.bytes.size()), out.out(), 0xFFFFFFFF));
}

// Random damage to a valid message never crashes the reader; what it accepts
// is a tree that round-trips.
TEST(KoraMsgWire, RandomMutationsFailCleanly) {
  Handle root(3);
  KoraMsgTest::FillSample(root.get());
  const std::vector<uint8_t> original = SerializeAll(root.get());
  std::mt19937 random(12345);
  const uint32_t interesting[] = {0, 1, 8, 9, 17, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                  static_cast<uint32_t>(original.size())};
  int accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::vector<uint8_t> bytes = original;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits && !bytes.empty(); ++e) {
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0:
          bytes[at] = static_cast<uint8_t>(random());
          break;
        case 1:
          if (at + 4 <= bytes.size()) {
            const uint32_t v = interesting[random() % (sizeof(interesting) / sizeof(interesting[0]))];
            for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
          }
          break;
        case 2:
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<uint8_t>(random()));
          break;
        default:
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at));
          break;
      }
    }
    Handle out;
    const KORA_STATUS status = Read(bytes, out.out());
    if (!IS_KORA_SUCCESS(status)) {
      ASSERT_TRUE(status == KORA_MSG_E_MALFORMED || status == KORA_MSG_E_LIMIT) << std::hex << status;
      continue;
    }
    ++accepted;
    Handle again;
    ASSERT_EQ(KORA_MSG_S_SUCCESS, Read(SerializeAll(out.get()), again.out()));
    ASSERT_TRUE(KoraMsg::DeepEqual(NodeOf(out.get()), NodeOf(again.get())));
  }
  EXPECT_GT(accepted, 0) << "some mutations (a changed value byte) keep the message valid";
}
