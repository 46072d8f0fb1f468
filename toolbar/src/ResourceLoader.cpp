/*
 * Resolves localized resources for the toolbar from a folder tree under a base folder. init fixes
 * the base folder, the active locale and two optional subfolders, and the path getters build the
 * locale, English and common folders from them. loadString and loadImagePath look a key up in the
 * locale's resource.ini and fall back to the en-us one. The product name comes from the broker in
 * broker mode and from the product texts otherwise.
 */
#include "ResourceLoader.h"

#include <windows.h>

#include <string>

#include "BrokerInterface/BrokerMessages.h"
#include "Tessaly/BrokerClient.h"
#include "CvCommon/DebugLog.h"
#include "CvCommon/Storage.h"
#include "FrwkCommon/L10nHandler.h"
#include "FrwkCommon/Utility.h"
#include "Module.h"
#include "ToolbarRegistry.h"
#include "KoraCodec/JsonValue.h"

namespace Tessaly {

namespace {

// Declares a trace scope named `scope` for the rest of the enclosing block, so each function can
// use it only once.
#define LOADER_SCOPE(name) CvCommon::TraceScope scope(kLogModule, __FILE__, name, __LINE__)

// Profile values are read into 260 units: longer texts come back cut to 259.
constexpr DWORD kValueUnits = 260;

// A null text becomes an empty string, so a null subfolder means none.
ATL::CStringW Text(const wchar_t* text) { return ATL::CStringW(text ? text : L""); }

ATL::CStringW Join(const ATL::CStringW& folder, const wchar_t* name) {
  ATL::CStringW path = folder;
  path += L"\\";
  path += name;
  return path;
}

// Reads `key` of `section` from `file`; the characters read.
DWORD ReadProfile(const wchar_t* section, const wchar_t* key, const ATL::CStringW& file, wchar_t (&buffer)[kValueUnits]) {
  // The read returns the characters copied without the terminator, so a missing key and a key with
  // an empty value both give 0, and callers treat both as absent and fall back.
  buffer[0] = L'\0';
  return ::GetPrivateProfileStringW(section, key, L"", buffer, kValueUnits, file.GetString());
}

// Two toolbar settings name the registry key and value that hold the locale, read as "EN-US" when
// absent. The toolbar setting "localemap_<locale>" can then rename it, e.g. "localemap_EN-US" set
// to "en-gb" gives "en-gb"; with no such setting the locale is kept.
std::wstring ActiveLocale() {
  const std::wstring key = ReadToolbarString(L"activelocale_key", kToolbarKey);
  const std::wstring name = ReadToolbarString(L"activelocale_name", L"OldLocale");
  const std::wstring locale =
      CvCommon::Storage::RegReadString(key.c_str(), name.c_str(), L"EN-US", NativeRegistryView());
  const std::wstring mapped = L"localemap_" + locale;
  return ReadToolbarString(mapped.c_str(), locale.c_str());
}

}  // namespace

// Only stores values for the getters, and always returns true; the locale is read here once, not
// on each lookup.
bool CResourceLoader::init(const wchar_t* baseFolder, const wchar_t* /*unused*/, const wchar_t* subFolderA,
                           const wchar_t* subFolderB) {
  LOADER_SCOPE(L"CResourceLoader::init");
  m_strBaseFolder = Text(baseFolder);
  m_strActiveLocale = ATL::CStringW(ActiveLocale().c_str());
  m_strSubFolderA = Text(subFolderA);
  m_strSubFolderB = Text(subFolderB);
  return true;
}

ATL::CStringW CResourceLoader::getCommonResDir() {
  ATL::CStringW folder = Join(m_strBaseFolder, L"common_resource");
  // Unlike the other folders, this one ends in a backslash.
  folder += L"\\";
  return folder;
}

ATL::CStringW CResourceLoader::getLocaleResDir() {
  ATL::CStringW folder = Join(m_strBaseFolder, m_strActiveLocale);
  // With no first subfolder this is base\<locale>, otherwise base\<locale>\<subfolder>.
  return m_strSubFolderA.IsEmpty() ? folder : Join(folder, m_strSubFolderA);
}

ATL::CStringW CResourceLoader::getDefaultResDir() {
  ATL::CStringW folder = Join(m_strBaseFolder, L"en-us");
  return m_strSubFolderA.IsEmpty() ? folder : Join(folder, m_strSubFolderA);
}

// Same as getDefaultResDir but under the second subfolder.
ATL::CStringW CResourceLoader::getDefaultResDir2() {
  ATL::CStringW folder = Join(m_strBaseFolder, L"en-us");
  return m_strSubFolderB.IsEmpty() ? folder : Join(folder, m_strSubFolderB);
}

ATL::CStringW CResourceLoader::getPSPromotionImageDir() {
  return Join(Join(Join(m_strBaseFolder, L"PrivacyScanner"), L"PSPromotion"), L"img");
}

ATL::CStringW CResourceLoader::getLocaleResFile() { return Join(getLocaleResDir(), L"resource.ini"); }
ATL::CStringW CResourceLoader::getDefaultResFile() { return Join(getDefaultResDir(), L"resource.ini"); }

ATL::CStringW CResourceLoader::loadString(const wchar_t* stringId) {
  LOADER_SCOPE(L"CResourceLoader::loadString");
  const std::wstring id = stringId ? stringId : L"";
  wchar_t buffer[kValueUnits] = {};
  DWORD read = ReadProfile(L"message", id.c_str(), getLocaleResFile(), buffer);
  CV_LOG_STREAM(kLogModule, kInfo) << L"First get stringId=" << id << L" string=" << buffer;
  if (read == 0) {
    read = ReadProfile(L"message", id.c_str(), getDefaultResFile(), buffer);
    CV_LOG_STREAM(kLogModule, kInfo) << L"Second get stringId=" << id << L" string=" << buffer;
    if (read == 0) {
      CV_LOG_STREAM(kLogModule, kError) << L"No found stringId=" << id;
      // When neither file has the key, the id itself is returned so the caller still has a text to
      // show.
      return ATL::CStringW(id.c_str());
    }
  }
  CV_LOG_STREAM(kLogModule, kInfo) << L"string=" << buffer;
  return ATL::CStringW(buffer);
}

ATL::CStringW CResourceLoader::loadImagePath(const wchar_t* imageId) {
  LOADER_SCOPE(L"CResourceLoader::loadImagePath");
  const std::wstring id = imageId ? imageId : L"";
  ATL::CStringW result;
  wchar_t buffer[kValueUnits] = {};
  const ATL::CStringW localeFolder = getLocaleResDir();
  DWORD read = ReadProfile(L"image", id.c_str(), getLocaleResFile(), buffer);
  CV_LOG_STREAM(kLogModule, kInfo) << L"First try: getLocaleResDir()=" << localeFolder.GetString() << L" buffer="
                                   << buffer;
  ATL::CStringW folder = localeFolder;
  if (read == 0) {
    const ATL::CStringW defaultFile = getDefaultResFile();
    read = ReadProfile(L"image", id.c_str(), defaultFile, buffer);
    CV_LOG_STREAM(kLogModule, kInfo) << L"Second try: getDefaultResFile()=" << defaultFile.GetString()
                                     << L" buffer=" << buffer;
    // The image name is joined to the folder of the file it was found in, so a fallback name
    // resolves under en-us, not under the locale.
    folder = getDefaultResDir();
  }
  if (read > 0) {
    // E.g. "logo.png" found in the locale file, with locale "EN-US" and subfolder "img", gives
    // base\EN-US\img\logo.png.
    result = Join(folder, buffer);
    CV_LOG_STREAM(kLogModule, kInfo) << L"imagePath=" << result.GetString();
  } else {
    CV_LOG_STREAM(kLogModule, kError) << L"Failed to second get path";
  }
  CV_LOG_STREAM(kLogModule, kInfo) << L"Image " << id << L" path is " << result.GetString();
  return result;
}

ATL::CStringW CResourceLoader::getProductName() {
  if (IsBrokerMode()) return getProductNameThroughBroker();
  IResourceLoader* self = this;
  return self->getProductNameDirectly();
}

ATL::CStringW CResourceLoader::getProductNameThroughBroker() {
  LOADER_SCOPE(L"getProductNameThroughBroker");
  CJsonValue request;
  request.Create();
  request.Member(BrokerMessage::Member::kType).PutInt(BrokerMessage::kProductName);
  ATL::CStringW answer;
  const HRESULT hr = CallBroker(ATL::CStringW(ModuleFolders().libraryPath.c_str()),
                                ATL::CStringW(request.StyleText().c_str()), answer);
  // A failed broker call gives an empty name, as does a reply without the product name member.
  if (FAILED(hr)) return ATL::CStringW();
  CJsonValue reply;
  reply.Create();
  reply.Parse(answer.GetString());
  if (!reply.IsMember(BrokerMessage::Member::kProductName)) return ATL::CStringW();
  return ATL::CStringW(reply.Member(BrokerMessage::Member::kProductName).GetString().c_str());
}

ATL::CStringW CResourceLoader::getProductNameDirectly() {
  return ATL::CStringW(Frwk::Utility::GetProductText(L"textProductName").c_str());
}

ATL::CStringW CResourceLoader::getURL(const wchar_t* functionId) {
  return ATL::CStringW(Frwk::Utility::GetURL(functionId ? functionId : L"").c_str());
}

// After this the getters build paths from empty strings until init runs again.
void CResourceLoader::ReleaseStrings() {
  m_strBaseFolder.Empty();
  m_strActiveLocale.Empty();
  m_strSubFolderA.Empty();
  m_strSubFolderB.Empty();
}

}  // namespace Tessaly
