// The handshake's MAC and its primitives, over Windows' BCrypt.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "KoraProtocol/Handshake.h"

using namespace KoraProtocol;

namespace {

std::string Hex(const uint8_t* bytes, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST(Handshake, Sha256KnownAnswer) {
  uint8_t digest[32];
  ASSERT_TRUE(Sha256(reinterpret_cast<const uint8_t*>("abc"), 3, digest));
  EXPECT_EQ("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", Hex(digest, 32));
}

TEST(Handshake, RandomNoncesDoNotRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    uint8_t nonce[kNonceBytes];
    ASSERT_TRUE(RandomBytes(nonce, sizeof(nonce)));
    seen.insert(Hex(nonce, sizeof(nonce)));
  }
  EXPECT_EQ(200u, seen.size());
}

// The MAC depends on every bit of both nonces and of the material, and is
// the same for the same inputs.
TEST(Handshake, MacCoversBothNoncesAndTheMaterial) {
  uint8_t server[kNonceBytes], client[kNonceBytes];
  RandomBytes(server, sizeof(server));
  RandomBytes(client, sizeof(client));
  const std::vector<uint8_t> material = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t mac[kMacBytes], again[kMacBytes];
  ASSERT_TRUE(HandshakeMac(material, server, client, mac));
  ASSERT_TRUE(HandshakeMac(material, server, client, again));
  EXPECT_TRUE(SameMac(mac, again, kMacBytes));
  std::set<std::string> variants{Hex(mac, kMacBytes)};
  for (int bit = 0; bit < 8; ++bit) {
    uint8_t flipped[kNonceBytes];
    memcpy(flipped, server, kNonceBytes);
    flipped[bit * 4] ^= static_cast<uint8_t>(1 << bit);
    ASSERT_TRUE(HandshakeMac(material, flipped, client, again));
    variants.insert(Hex(again, kMacBytes));
    memcpy(flipped, client, kNonceBytes);
    flipped[31 - bit] ^= static_cast<uint8_t>(1 << bit);
    ASSERT_TRUE(HandshakeMac(material, server, flipped, again));
    variants.insert(Hex(again, kMacBytes));
    std::vector<uint8_t> other = material;
    other[bit] ^= 0x80;
    ASSERT_TRUE(HandshakeMac(other, server, client, again));
    variants.insert(Hex(again, kMacBytes));
  }
  EXPECT_EQ(25u, variants.size());
  // Swapping the nonces' roles gives another MAC too.
  ASSERT_TRUE(HandshakeMac(material, client, server, again));
  EXPECT_FALSE(SameMac(mac, again, kMacBytes));
  EXPECT_FALSE(HandshakeMac({}, server, client, again));
}

}  // namespace
