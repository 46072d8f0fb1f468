// Data protection over the real CryptoAPI.
#include <gtest/gtest.h>

#include "KoraCodec/KoraDataCrypto.h"
#include "KoraCodec/KoraTypes.h"
#include "TestSupport/TestSupport.h"

using namespace Kora::KoraDataCrypto;

namespace {

const char kDefaultPassword[] = "7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27";

class DataCryptoTest : public ::testing::Test {
 protected:
  DataCryptoTest() : m_platform(HKEY_LOCAL_MACHINE, kPasswordKey) {
    m_platform.SetString(kPasswordValue, TestSupport::Widen(kDefaultPassword));
  }
  TestSupport::ScopedRegKey m_platform;
};

std::vector<uint8_t> ProtectBytes(int mode, const char* password, const std::vector<uint8_t>& input, bool* ok = nullptr) {
  boost::shared_array<uint8_t> output;
  uint32_t length = 12345;
  const bool done = Protect(mode, password, input.data(), static_cast<uint32_t>(input.size()), output, length);
  if (ok) *ok = done;
  if (!done) {
    EXPECT_FALSE(output);
    EXPECT_EQ(0u, length);
    return {};
  }
  return std::vector<uint8_t>(output.get(), output.get() + length);
}

TEST_F(DataCryptoTest, KnownAnswerWithTheDefaultPassword) {
  // RC4 keyed with the MD5 of the password, as any RC4 implementation computes it.
  const std::string text = "Hello, protected world";
  const std::vector<uint8_t> cipher = ProtectBytes(kEncrypt, nullptr, std::vector<uint8_t>(text.begin(), text.end()));
  const uint8_t expected[] = {0x83, 0x03, 0x05, 0x6f, 0x04, 0x30, 0x71, 0xad, 0x19, 0x87, 0x9c,
                              0xac, 0xe5, 0xb6, 0xb5, 0xc2, 0x1d, 0xe7, 0x35, 0x93, 0x51, 0x9e};
  EXPECT_EQ(std::vector<uint8_t>(expected, expected + sizeof(expected)), cipher);
  EXPECT_EQ(cipher, ProtectBytes(kEncrypt, kDefaultPassword, std::vector<uint8_t>(text.begin(), text.end())));
}

TEST_F(DataCryptoTest, RoundTripsAtPieceBoundaries) {
  for (size_t length : {0u, 1u, 999u, 1000u, 1001u, 2000u, 100000u}) {
    std::vector<uint8_t> input(length);
    for (size_t i = 0; i < length; ++i) input[i] = static_cast<uint8_t>(i * 7 + 3);
    bool ok = false;
    const std::vector<uint8_t> cipher = ProtectBytes(kEncrypt, nullptr, input, &ok);
    ASSERT_TRUE(ok) << length;
    EXPECT_EQ(length, cipher.size());
    if (length > 16) {
      EXPECT_NE(input, cipher);
    }
    EXPECT_EQ(input, ProtectBytes(kDecrypt, nullptr, cipher)) << length;
    if (!input.empty()) {
      EXPECT_NE(cipher, ProtectBytes(kEncrypt, "another password", input)) << length;
    }
  }
}

TEST_F(DataCryptoTest, MissingSettingFailsCleanly) {
  ::RegDeleteValueW(m_platform.Handle(), kPasswordValue);
  bool ok = true;
  ProtectBytes(kEncrypt, nullptr, {1, 2, 3}, &ok);
  EXPECT_FALSE(ok);
  ProtectBytes(kEncrypt, "explicit", {1, 2, 3}, &ok);  // an explicit password needs no setting
  EXPECT_TRUE(ok);
  boost::shared_array<uint8_t> output;
  uint32_t length = 0;
  EXPECT_FALSE(Protect(kEncrypt, "x", nullptr, 5, output, length));
}

}  // namespace
