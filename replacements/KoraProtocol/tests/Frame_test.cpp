// Frames on the pipe: written, and read back from bytes as they arrive in
// any split. Portable: runs natively under the sanitizers and under Wine.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "KoraDataHandleWrapper.h"
#include "KoraProtocol/Frame.h"

using KoraProtocol::EncodeFrame;
using KoraProtocol::FrameReader;
using Kora::KORA_DataHandleWrapper;

namespace {

// Builds one encoded frame whose root is `operation` and which holds `value` under name 7. ValueOf
// reads that value back.
std::vector<uint8_t> Frame(uint32_t operation, uint32_t value) {
  KORA_DataHandleWrapper message(operation);
  KORA_Msg_PutUInt32(message.Get(), 7, value);
  std::vector<uint8_t> frame;
  EXPECT_TRUE(EncodeFrame(message.Get(), frame));
  return frame;
}

uint32_t ValueOf(FrameReader& reader) {
  KORA_DataHandleWrapper message;
  EXPECT_GE(reader.TakeMessage(message.Put()), 0);
  uint32_t value = 0;
  KORA_Msg_GetUInt32At(message.Get(), 7, 0, &value);
  return value;
}

// Two frames back to back, fed in chunks of 1 byte, of 3, 4 and 5 (around the header's edge), of
// 17, and of the whole stream.
TEST(FrameReader, AnySplitGivesTheSameFramesAndStopsAtEachEnd) {
  std::vector<uint8_t> stream = Frame(1, 11);
  const std::vector<uint8_t> second = Frame(2, 22);
  stream.insert(stream.end(), second.begin(), second.end());
  for (size_t chunk : {size_t(1), size_t(3), size_t(4), size_t(5), size_t(17), stream.size()}) {
    FrameReader reader;
    std::vector<uint32_t> values;
    for (size_t at = 0; at < stream.size();) {
      const size_t piece = std::min(chunk, stream.size() - at);
      size_t used = 0;
      while (used < piece) {
        // Feed can stop part-way through a piece at a frame's end. The inner loop feeds the rest
        // once TakeMessage has made the reader ready again.
        used += reader.Feed(stream.data() + at + used, piece - used);
        if (reader.GetState() == FrameReader::kComplete) values.push_back(ValueOf(reader));
        ASSERT_NE(FrameReader::kRefused, reader.GetState());
      }
      at += piece;
    }
    EXPECT_EQ((std::vector<uint32_t>{11, 22}), values) << "chunk " << chunk;
    // Once the second frame has been taken, no byte of a third has arrived.
    EXPECT_FALSE(reader.Started());
  }
}

TEST(FrameReader, RefusesEmptyAndOversizedHeadersAndBadBodies) {
  struct Row {
    std::vector<uint8_t> bytes;
    FrameReader::State state;
  } rows[] = {
      {{0, 0, 0, 0}, FrameReader::kRefused},
      {{0x01, 0x00, 0x00, 0x01}, FrameReader::kRefused},  // 16 MiB + 1 > the 1 MiB limit below
      {{0x00, 0x00, 0x10, 0x00}, FrameReader::kIncomplete},  // exactly 1 MiB: waits for the body
      {{3, 0, 0, 0, 'a', 'b', 'c'}, FrameReader::kComplete},
  };
  // Each row gets a fresh reader with a 1 MiB limit.
  for (const Row& row : rows) {
    FrameReader reader(1u << 20);
    reader.Feed(row.bytes.data(), row.bytes.size());
    EXPECT_EQ(row.state, reader.GetState());
    if (row.state != FrameReader::kIncomplete) {
      // A complete or refused reader takes zero bytes.
      EXPECT_EQ(0u, reader.Feed(row.bytes.data(), row.bytes.size()));  // takes nothing more
    }
    if (row.state == FrameReader::kComplete) {
      KORA_DATA_HANDLE message = {};
      // Three body bytes make a complete frame, but they do not deserialise. The handle stays
      // null.
      EXPECT_LT(reader.TakeMessage(&message), 0);  // "abc" is no message
      EXPECT_EQ(nullptr, message.pData);
    }
  }
}

// Limits set between frames apply to the next one: its length at the
// header, the number of values when it is read.
TEST(FrameReader, LimitsForTheNextFrame) {
  KORA_DataHandleWrapper message(9);
  // Ten values under name 7, so a limit of 9 makes TakeMessage answer KORA_MSG_E_LIMIT.
  for (uint32_t i = 0; i < 10; ++i) KORA_Msg_PutUInt32(message.Get(), 7, i);
  std::vector<uint8_t> frame;
  ASSERT_TRUE(EncodeFrame(message.Get(), frame));
  struct Row {
    uint32_t maxFrameBytes, maxValues;
    FrameReader::State state;
    bool read;
  } rows[] = {
      {static_cast<uint32_t>(frame.size() - 4), 10, FrameReader::kComplete, true},
      {static_cast<uint32_t>(frame.size() - 5), 10, FrameReader::kRefused, false},
      {static_cast<uint32_t>(frame.size() - 4), 9, FrameReader::kComplete, false},
  };
  // One reader serves every row, to show that SetLimits between frames applies to the next one.
  // The refused row needs Reset, because a refused reader takes nothing.
  FrameReader reader;
  for (const Row& row : rows) {
    reader.SetLimits(row.maxFrameBytes, row.maxValues);
    reader.Feed(frame.data(), frame.size());
    EXPECT_EQ(row.state, reader.GetState()) << row.maxFrameBytes << " " << row.maxValues;
    if (row.state == FrameReader::kComplete) {
      KORA_DataHandleWrapper read;
      EXPECT_EQ(row.read ? KORA_MSG_S_SUCCESS : KORA_MSG_E_LIMIT, reader.TakeMessage(read.Put()));
    } else {
      reader.Reset();
    }
  }
}

// A header that claims a large frame costs only what has arrived.
TEST(FrameReader, MemoryFollowsTheBytesThatArrived) {
  const uint32_t claimed = 8u << 20;
  FrameReader reader(claimed);
  // Read little-endian, this is 0x00800000, 8 MiB: equal to the limit, so it is accepted.
  const uint8_t header[4] = {0, 0, 0x80, 0};
  reader.Feed(header, 4);
  EXPECT_EQ(claimed, reader.DeclaredBytes());
  // The header alone allocates nothing.
  EXPECT_EQ(0u, reader.HeldBytes());
  std::vector<uint8_t> piece(1000, 0x55);
  size_t fed = 0;
  for (int i = 0; i < 300; ++i) {
    fed += reader.Feed(piece.data(), piece.size());
    // After the first feed, 1000 bytes have arrived and the capacity is 64 KiB, within max(64 KiB,
    // 2000). The 300 pieces total 300000 bytes, short of 8 MiB, so the frame stays incomplete.
    EXPECT_LE(reader.HeldBytes(), std::max<size_t>(64 * 1024, 2 * fed));
  }
  EXPECT_EQ(FrameReader::kIncomplete, reader.GetState());
  reader.Reset();
  // Reset frees the buffer, unlike TakeMessage, which may keep it.
  EXPECT_EQ(0u, reader.HeldBytes());
  EXPECT_FALSE(reader.Started());
}

TEST(EncodeFrameTest, LengthPrefixAndLimit) {
  const std::vector<uint8_t> frame = Frame(5, 1);
  ASSERT_GT(frame.size(), 4u);
  // Rebuilds the little-endian length from the four header bytes.
  const uint32_t length = frame[0] | frame[1] << 8 | frame[2] << 16 | static_cast<uint32_t>(frame[3]) << 24;
  EXPECT_EQ(frame.size() - 4, length);
  KORA_DataHandleWrapper big(1);
  // A blob of exactly kMaxFrameBytes, plus its serialisation overhead, goes past the limit, so
  // EncodeFrame must refuse it.
  std::vector<uint8_t> blob(KoraProtocol::kMaxFrameBytes, 1);
  KORA_Msg_PutBinary(big.Get(), 2, blob.data(), static_cast<uint32_t>(blob.size()));
  std::vector<uint8_t> refused;
  EXPECT_FALSE(EncodeFrame(big.Get(), refused));
}

}  // namespace
