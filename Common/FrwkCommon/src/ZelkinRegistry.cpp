#include "FrwkCommon/ZelkinRegistry.h"

#include "CvCommon/String.h"

namespace Frwk {
namespace Storage {

namespace {
const wchar_t kZelkinRoot[] = L"Software\\Corvane\\Zelkin\\";
}

ZelkinRegistry::ZelkinRegistry(uint32_t productId) : m_uiProductId(productId) {
  m_wstrKeyPath = kZelkinRoot;
  CvCommon::Path::AppendBackslash(m_wstrKeyPath);
  m_wstrKeyPath += std::to_wstring(m_uiProductId);
  m_key = CvCommon::Storage::Key::Registry(HKEY_LOCAL_MACHINE, m_wstrKeyPath.c_str());
}

bool ZelkinRegistry::Open(const wchar_t* subPath) {
  try {
    std::unique_ptr<CvCommon::Storage::Registry> storage(new CvCommon::Storage::Registry());
    storage->SetView(m_uiView);
    m_pStorage = std::move(storage);  // the previous store goes now, even if the open fails
    return m_pStorage->Open(m_key, subPath);
  } catch (CvCommon::Storage::Exception* e) {
    delete e;
    return false;
  } catch (...) {
    return false;
  }
}

std::wstring ZelkinRegistry::ReadString(const wchar_t* name, const wchar_t* defaultText) {
  const wchar_t* fallback = defaultText ? defaultText : L"";
  if (!m_pStorage || !m_pStorage->IsOpen()) return fallback;
  try {
    return m_pStorage->ReadString(name, fallback);
  } catch (CvCommon::Storage::Exception* e) {
    delete e;
  } catch (...) {
  }
  return fallback;
}

uint32_t ZelkinRegistry::ReadCurrentSystemLocale(uint32_t defaultValue) {
  if (!m_pStorage || !m_pStorage->IsOpen()) return defaultValue;
  try {
    return m_pStorage->ReadCurrentSystemLocale(defaultValue);
  } catch (CvCommon::Storage::Exception* e) {
    delete e;
  } catch (...) {
  }
  return defaultValue;
}

}  // namespace Storage
}  // namespace Frwk
