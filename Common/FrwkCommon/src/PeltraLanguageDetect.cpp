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

// `path` made absolute against the current folder, with "\" for every
// separator; `folder` gets its folder (no trailing "\") and `name` its file
// name. False when the system cannot make a full path of it.
bool SplitFullPath(const std::wstring& path, std::wstring& full, std::wstring& folder, std::wstring& name) {
  if (path.empty()) return false;
  std::wstring buffer(MAX_PATH, L'\0');
  wchar_t* namePart = nullptr;
  DWORD length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], &namePart);
  if (length >= buffer.size()) {  // too small: the length asked for counts the terminator
    buffer.assign(length, L'\0');
    length = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(buffer.size()), &buffer[0], &namePart);
  }
  if (length == 0 || length >= buffer.size() || namePart == nullptr) return false;
  const size_t nameAt = static_cast<size_t>(namePart - buffer.data());
  full.assign(buffer.data(), length);
  name = full.substr(nameAt);
  folder = full.substr(0, nameAt > 0 ? nameAt - 1 : 0);
  return true;
}

}  // namespace

std::wstring GetLanguageMapPath() {
  DETECT_TRACE(kTrace, L"[Enter] GetLanguageMapPath()...");
  std::wstring result;
  const std::wstring path = GetModulePath(nullptr);
  const size_t last = path.find_last_of(L"\\/");
  if (last != std::wstring::npos) {
    const std::wstring beside = path.substr(0, last + 1) + kMapRelativePath;
    if (FileExists(beside)) {
      result = beside;
      DETECT_TRACE(kTrace, L"LanguageMapPath1: [%s]", result.c_str());
    } else if (last > 0) {
      const size_t up = path.find_last_of(L"\\/", last - 1);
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
    const std::wstring given = mapPath.empty() ? GetLanguageMapPath() : mapPath;
    const std::wstring key = CvCommon::String::Format(L"%d", languageId);

    // The profile functions take a bare or relative name for one in the
    // Windows folder: the map's path is made full (from the current folder,
    // either separator) before it is split and opened.
    std::wstring path = given, folder, name;
    if (!SplitFullPath(given, path, folder, name) || !FileExists(path)) {
      localeName = LcidToLocaleName(static_cast<uint32_t>(languageId));
      DETECT_TRACE(kError, L"GetLocalCode() can't read file[%s]. Use another method to get [%s]", path.c_str(),
                   localeName.c_str());
    } else {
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
