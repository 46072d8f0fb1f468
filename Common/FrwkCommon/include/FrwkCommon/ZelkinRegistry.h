// The client platform's registry root for one product:
// HKLM "Software\Corvane\Zelkin\<product id>", always in the 64-bit view.
// Reads never throw: a key that cannot be opened or a value that cannot be
// read gives the caller's default.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "CvCommon/Storage.h"

namespace Frwk {
namespace Storage {

class ZelkinRegistry {
 public:
  explicit ZelkinRegistry(uint32_t productId);
  virtual ~ZelkinRegistry() = default;
  ZelkinRegistry(const ZelkinRegistry&) = delete;
  ZelkinRegistry& operator=(const ZelkinRegistry&) = delete;

  // Opens the product key plus `subPath` for reading, replacing what was open.
  bool Open(const wchar_t* subPath);
  std::wstring ReadString(const wchar_t* name, const wchar_t* defaultText);
  uint32_t ReadCurrentSystemLocale(uint32_t defaultValue);

  const std::wstring& KeyPath() const { return m_wstrKeyPath; }

 private:
  uint32_t m_uiProductId;
  uint32_t m_uiView = CvCommon::Storage::kView64;
  std::wstring m_wstrKeyPath;
  CvCommon::Storage::Key m_key;
  std::unique_ptr<CvCommon::Storage::Registry> m_pStorage;
};

}  // namespace Storage
}  // namespace Frwk
