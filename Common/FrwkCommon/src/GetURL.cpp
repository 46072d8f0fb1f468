#include "CvCommon/DebugLog.h"
#include "CvCommon/Storage.h"
#include "CvCommon/String.h"
#include "FrwkCommon/Utility.h"
#include "FrwkLog.h"

namespace Frwk {
namespace Utility {

namespace {

const wchar_t kMiscKey[] = L"Software\\Corvane\\Zelkin\\1700\\MISC";

// Appends "&" unless the address ends in "?" (the first parameter follows
// it directly) or already in "&".
void AppendSeparator(std::wstring& address) {
  if (!address.empty() && address.back() == L'?') return;
  CvCommon::Path::AppendAmpersand(address);
}

}  // namespace

std::wstring GetURL(const std::wstring& functionId) {
  try {
    using CvCommon::Storage::RegReadString;
    const uint32_t nativeView =
        CvCommon::Is64BitOS() ? CvCommon::Storage::kView64 : CvCommon::Storage::kViewProcess;

    std::wstring address = RegReadString(kProductKey, L"OLHURL", L"", CvCommon::Storage::kView64);
    if (address.empty()) {
      CV_LOG_STREAM(kLogModule, kError) << L"Cannot URL from Registry subkey: " << kProductKey << L", entry: "
                                        << L"OLHURL";
      return std::wstring();
    }
    if (address.find(L'?') == std::wstring::npos) address += L'?';

    const uint32_t noVersion = 0;
    if (CvCommon::Storage::RegReadDWord(HKEY_LOCAL_MACHINE, kProductKey, L"AddERVersion", &noVersion, nativeView) ==
        1) {
      AppendSeparator(address);
      address += L"OS=";
      address += kProductVersion;
    }

    const std::wstring productId = RegReadString(kProductKey, L"PID", L"", CvCommon::Storage::kView64);
    if (productId.empty()) {
      CV_LOG_STREAM(kLogModule, kError) << L"Cannot get PID from Registry subkey: " << kProductKey << L", entry: "
                                        << L"PID";
    } else {
      AppendSeparator(address);
      address += L"PID=" + productId;

      uint32_t error = 0;
      std::wstring locale = RegReadString(kMiscKey, L"LocaleName", L"", CvCommon::Storage::kView64, &error);
      if (locale.empty()) {
        CV_LOG_STREAM(kLogModule, kWarn) << L"Cannot get UserLocale from Registry : " << error;
        locale = GetUserLocale();
      }
      if (locale.empty()) {
        CV_LOG_STREAM(kLogModule, kError) << L"Cannot get UserLocale";
      } else {
        CvCommon::Path::AppendAmpersand(address);
        address += L"Locale=" + locale;
      }
    }

    if (!functionId.empty()) {
      CvCommon::Path::AppendAmpersand(address);
      address += L"FunID=" + functionId;
    }
    return address;
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace Utility
}  // namespace Frwk
