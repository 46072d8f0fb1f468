// The two callbacks the product client helper gives the client library,
// over the real data protection.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "KoraCodec/KoraDataCrypto.h"
#include "KoraCodec/KoraTypes.h"
#include "TestSupport/TestSupport.h"
#include "kora/ClientCallbacks.h"

using namespace Kora::KoraDataCrypto;

namespace {

// The fixture puts a password value under the platform key, so that EncryptCallback finds one.
class ClientCallbacksTest : public ::testing::Test {
 protected:
  ClientCallbacksTest() : m_platform(HKEY_LOCAL_MACHINE, kPasswordKey) {
    m_platform.SetString(kPasswordValue, L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  }
  TestSupport::ScopedRegKey m_platform;
};

TEST_F(ClientCallbacksTest, FillRepeatsTheStampAndEncryptProtectsWithTheDefaultPassword) {
  char buffer[100];
  memset(buffer, 'x', sizeof(buffer));
  // The buffer starts as all 'x', so the checks below see only what the callback wrote: 99
  // characters and a NUL in the last byte.
  Kora::FillCallback(buffer, sizeof(buffer));
  EXPECT_EQ('\0', buffer[99]);
  EXPECT_EQ(99u, strlen(buffer));
  const std::string text(buffer);
  // The piece is the text up to and including the first occurrence of the current thread ID.
  const std::string piece = text.substr(0, text.find(std::to_string(::GetCurrentThreadId())) +
                                                std::to_string(::GetCurrentThreadId()).size());
  EXPECT_LE(piece.size(), 28u);
  // The text must begin with the piece followed by the piece's first three characters, which shows
  // the piece is repeated.
  EXPECT_EQ(0u, text.find(piece + piece.substr(0, 3)));  // the piece repeats

  const uint8_t data[] = {1, 2, 3, 4};
  uint8_t output[4];
  uint32_t length = 0;
  EXPECT_EQ(Kora::kSuccess, Kora::EncryptCallback(nullptr, data, 4, output, 4, &length));
  EXPECT_EQ(4u, length);
  // An output of 3 bytes for 4 bytes of input is refused with its own status.
  EXPECT_EQ(static_cast<int32_t>(0xE018000D), Kora::EncryptCallback(nullptr, data, 4, output, 3, &length));
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0007), Kora::EncryptCallback(nullptr, data, 4, output, 4, nullptr));
  ::RegDeleteValueW(m_platform.Handle(), kPasswordValue);
  // Once the password value is deleted, encryption fails with a status different from the
  // too-small one.
  EXPECT_EQ(static_cast<int32_t>(0xE018001A), Kora::EncryptCallback(nullptr, data, 4, output, 4, &length));
}

}  // namespace
