#include "PeltraLanguageDetect.h"

#include <windows.h>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Storage.h"
#include "CvCommon/String.h"
#include "FrwkCommon/Utility.h"
#include "FrwkLog.h"

namespace Frwk {
namespace Utility {

namespace {

using CvCommon::LogLevel::kError;
using CvCommon::LogLevel::kTrace;

#define DETECT_TRACE(level, ...) \
  CvCommon::TheDebugLog().Trace(kLanguageDetectSource, __LINE__, (level), __VA_ARGS__)

bool FileExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return !path.empty() && attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

const wchar_t kMapRelativePath[] = L"Common\\LanguageMap.ini";

}  // namespace

std::wstring GetLanguageMapPath() {
  DETECT_TRACE(kTrace, L"[Enter] GetLanguageMapPath()...");
  std::wstring result;
  wchar_t image[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, image, MAX_PATH);
  std::wstring path(image, length < MAX_PATH ? length : 0);

  const size_t last = path.find_last_of(L'\\');
  if (last != std::wstring::npos) {
    const std::wstring beside = path.substr(0, last + 1) + kMapRelativePath;
    if (FileExists(beside)) {
      result = beside;
      DETECT_TRACE(kTrace, L"LanguageMapPath1: [%s]", result.c_str());
    } else if (last > 0) {
      const size_t up = path.find_last_of(L'\\', last - 1);
      const std::wstring above = up == std::wstring::npos ? std::wstring() : path.substr(0, up + 1) + kMapRelativePath;
      if (FileExists(above)) {
        result = above;
        DETECT_TRACE(kTrace, L"LanguageMapPath2: [%s]", result.c_str());
      }
    }
  }
  if (result.empty()) {
    const uint32_t view = CvCommon::Is64BitOS() ? CvCommon::Storage::kView64 : CvCommon::Storage::kViewProcess;
    result = CvCommon::Storage::RegReadString(kProductKey, L"LanguageMapPath", L"", view);
    DETECT_TRACE(kTrace, L"LanguageMapPath3: [%s]", result.c_str());
  }
  DETECT_TRACE(kTrace, L"[Leave] GetLanguageMapPath() : [%s]", result.c_str());
  return result;
}

bool GetLocalCode(int languageId, std::wstring& localeName, const std::wstring& mapPath) {
  DETECT_TRACE(kTrace, L"[Enter] GetLocalCode()...");
  try {
    const std::wstring path = mapPath.empty() ? GetLanguageMapPath() : mapPath;
    const std::wstring key = CvCommon::String::Format(L"%d", languageId);

    if (!FileExists(path)) {
      localeName = LcidToLocaleName(static_cast<uint32_t>(languageId));
      DETECT_TRACE(kError, L"GetLocalCode() can't read file[%s]. Use another method to get [%s]", path.c_str(),
                   localeName.c_str());
    } else {
      const size_t slash = path.find_last_of(L'\\');
      const std::wstring folder = slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
      const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
      const CvCommon::Storage::Key mapKey = CvCommon::Storage::Key::IniFile(folder.c_str(), name.c_str());

      CvCommon::Storage::IniFile map;
      map.Open(mapKey, L"LCID2NAME");
      localeName = map.ReadString(key.c_str(), L"");
      if (localeName.empty()) {
        DETECT_TRACE(kError, L"Could not get LCIDNAME section, might be Ha-2.x format. Try LanguageMap");
        map.Open(mapKey, L"LanguageMap");
        localeName = map.ReadString(key.c_str(), L"EN-US");
      }
      DETECT_TRACE(kTrace, L"Matched Locale from [%s] to [%s]", key.c_str(), localeName.c_str());
    }
  } catch (CvCommon::Storage::Exception* e) {
    auto owned = CvCommon::Adopt(e);
    DETECT_TRACE(kError, L"CvCommon::Storage::Exception - ln(%u), er(0x%08X)", owned->Line(), owned->Code());
    return false;
  } catch (...) {
    return false;
  }
  DETECT_TRACE(kTrace, L"[Leave] GetLocalCode()...");
  return true;
}

}  // namespace Utility
}  // namespace Frwk
