#include "TestSupport/TrustedClient.h"

#include "KoraCli.h"
#include "kora/CodeIntegrity.h"

namespace TestSupport {

TrustedClient::TrustedClient()
    : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
      m_digests(HKEY_LOCAL_MACHINE, Kora::CodeIntegrity::kDigestKey) {
  m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  wchar_t client[261] = {};
  KORA_CLI_GetClientPath(client, 261);
  Kora::CodeIntegrity::RecordFile(Kora::CodeIntegrity::OwnModulePath());
  Kora::CodeIntegrity::RecordFile(client);
}

}  // namespace TestSupport
