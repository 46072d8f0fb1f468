/*
 * Writes and removes the broker's COM registration in HKLM. RegisterServer registers the type
 * library embedded in the program, writes the broker class to both registry views, then either
 * registers the pipe proxy found beside the program (64-bit view only) or deletes a proxy class
 * left from an earlier install. PipeProxyInstalled accepts the proxy only when its file exists and
 * the registered path names the same file. UnregisterServer removes both classes from both views
 * and then the type library, treating keys that are already gone as success.
 */
#include "Registration.h"

#include <objbase.h>
#include <oleauto.h>

#include "BrokerInterface/TessalyBroker.h"
#include "CvCommon/UniqueHandle.h"
#include "Dispatcher.h"

namespace Broker {

namespace {

constexpr REGSAM kViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
constexpr wchar_t kClassesClsid[] = L"Software\\Classes\\CLSID";

std::wstring GuidText(REFGUID guid) {
  // A braced GUID is 38 characters, so 40 leaves room for the terminating NUL.
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, 40);
  return text;
}

LONG SetDefault(HKEY parent, const std::wstring& subKey, const std::wstring& value, REGSAM view) {
  CvCommon::unique_hkey key;
  // The view flag picks the 64- or 32-bit registry view, and RegCreateKeyExW creates any missing
  // intermediate keys.
  LONG status = ::RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | view,
                                  nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  // The byte count includes the NUL: "Both" would be 5 units, 10 bytes.
  return ::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG RegisterClassIn(REGSAM view, const std::wstring& command) {
  const std::wstring clsid = std::wstring(kClassesClsid) + L"\\" + GuidText(CLSID_TessalyBroker);
  LONG status = SetDefault(HKEY_LOCAL_MACHINE, clsid, L"Tessaly broker", view);
  // Each step runs only if the one before succeeded; keys already written stay when a later one
  // fails.
  if (status == ERROR_SUCCESS) status = SetDefault(HKEY_LOCAL_MACHINE, clsid + L"\\LocalServer32", command, view);
  if (status == ERROR_SUCCESS) {
    status = SetDefault(HKEY_LOCAL_MACHINE, clsid + L"\\TypeLib", GuidText(LIBID_TessalyBrokerLib), view);
  }
  return status;
}

LONG UnregisterClassIn(REGSAM view, REFCLSID clsid) {
  CvCommon::unique_hkey classes;
  LONG status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassesClsid, 0, KEY_READ | KEY_WRITE | DELETE | view, classes.put());
  // A missing CLSID root means nothing was registered in this view.
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  status = ::RegDeleteTreeW(classes.get(), GuidText(clsid).c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

std::wstring PipeProxyPath(const std::wstring& programPath) {
  // With no backslash, find_last_of gives npos, npos + 1 wraps to 0, and only the bare file name
  // is returned; "C:\b\TessalyBroker.exe" gives "C:\b\TessalyBrokerProxy.dll".
  return programPath.substr(0, programPath.find_last_of(L'\\') + 1) + kPipeProxyFile;
}

std::wstring PipeProxyKey() { return std::wstring(kClassesClsid) + L"\\" + GuidText(CLSID_TessalyBrokerPipeProxy); }

LONG RegisterPipeProxy(const std::wstring& proxyPath) {
  const std::wstring key = PipeProxyKey() + L"\\InprocServer32";
  LONG status = SetDefault(HKEY_LOCAL_MACHINE, PipeProxyKey(), L"Tessaly broker pipe proxy", KEY_WOW64_64KEY);
  if (status == ERROR_SUCCESS) status = SetDefault(HKEY_LOCAL_MACHINE, key, proxyPath, KEY_WOW64_64KEY);
  if (status != ERROR_SUCCESS) return status;
  CvCommon::unique_hkey server;
  status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, server.put());
  if (status != ERROR_SUCCESS) return status;
  static const wchar_t kBoth[] = L"Both";
  return ::RegSetValueExW(server.get(), L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kBoth),
                          sizeof(kBoth));
}

}  // namespace

HRESULT RegisterServer(const std::wstring& programPath, const std::wstring& serverArguments) {
  // Registers the type library and, for the [oleautomation] interface,
  // Interface\{iid} with the automation marshaler as its proxy/stub.
  CvCommon::unique_com<ITypeLib> typeLibrary;
  HRESULT hr = ::LoadTypeLibEx(programPath.c_str(), REGKIND_REGISTER, typeLibrary.put());
  if (FAILED(hr)) return hr;

  // The path is quoted so a folder with spaces still forms one argument.
  std::wstring command = L"\"" + programPath + L"\"";
  if (!serverArguments.empty()) command += L" " + serverArguments;
  for (REGSAM view : kViews) {
    const LONG status = RegisterClassIn(view, command);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  }
  const std::wstring proxy = PipeProxyPath(programPath);
  LONG status = ERROR_SUCCESS;
  if (::GetFileAttributesW(proxy.c_str()) != INVALID_FILE_ATTRIBUTES) {
    status = RegisterPipeProxy(proxy);
  } else {
    // A proxy registered before names a file that is gone.
    for (REGSAM view : kViews) {
      // The first failing view stops the removal in the remaining view.
      if (status == ERROR_SUCCESS) status = UnregisterClassIn(view, CLSID_TessalyBrokerPipeProxy);
    }
  }
  return HRESULT_FROM_WIN32(status);
}

bool PipeProxyInstalled(const std::wstring& programPath) {
  const std::wstring proxy = PipeProxyPath(programPath);
  if (::GetFileAttributesW(proxy.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
  wchar_t registered[MAX_PATH * 2] = {};
  // One unit is held back so the value always ends in a NUL, even at full length.
  DWORD size = sizeof(registered) - sizeof(wchar_t);
  const std::wstring key = PipeProxyKey() + L"\\InprocServer32";
  CvCommon::unique_hkey server;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, server.put()) !=
          ERROR_SUCCESS ||
      ::RegGetValueW(server.get(), nullptr, nullptr, RRF_RT_REG_SZ, nullptr, registered, &size) != ERROR_SUCCESS) {
    return false;
  }
  // Both paths are made full first, so two spellings of the same file compare equal.
  return SamePath(FullPath(registered), FullPath(proxy.c_str()));
}

HRESULT UnregisterServer() {
  HRESULT result = S_OK;
  for (REGSAM view : kViews) {
    for (const CLSID* clsid : {&CLSID_TessalyBroker, &CLSID_TessalyBrokerPipeProxy}) {
      const LONG status = UnregisterClassIn(view, *clsid);
      // A failure does not stop the loop; result keeps the last failure seen.
      if (status != ERROR_SUCCESS) result = HRESULT_FROM_WIN32(status);
    }
  }
  // Nothing registered is not a failure (UnRegisterTypeLib would call it one).
  CvCommon::unique_bstr registeredPath;
  // If no type library path is registered, there is nothing to unregister, and the class result is
  // returned.
  if (FAILED(::QueryPathOfRegTypeLib(LIBID_TessalyBrokerLib, 1, 0, LOCALE_NEUTRAL, registeredPath.put()))) return result;
  const HRESULT hr = ::UnRegisterTypeLib(LIBID_TessalyBrokerLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
  // The type library's failure is reported only when every class removal succeeded.
  return FAILED(hr) && SUCCEEDED(result) ? hr : result;
}

}  // namespace Broker
