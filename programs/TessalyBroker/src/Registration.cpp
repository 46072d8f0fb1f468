#include "Registration.h"

#include <objbase.h>
#include <oleauto.h>

#include "BrokerInterface/TessalyBroker.h"
#include "CvCommon/UniqueHandle.h"

namespace Broker {

namespace {

constexpr REGSAM kViews[] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
constexpr wchar_t kClassesClsid[] = L"Software\\Classes\\CLSID";

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, 40);
  return text;
}

LONG SetDefault(HKEY parent, const std::wstring& subKey, const std::wstring& value, REGSAM view) {
  CvCommon::unique_hkey key;
  LONG status = ::RegCreateKeyExW(parent, subKey.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | view,
                                  nullptr, key.put(), nullptr);
  if (status != ERROR_SUCCESS) return status;
  return ::RegSetValueExW(key.get(), nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG RegisterClassIn(REGSAM view, const std::wstring& command) {
  const std::wstring clsid = std::wstring(kClassesClsid) + L"\\" + GuidText(CLSID_TessalyBroker);
  LONG status = SetDefault(HKEY_LOCAL_MACHINE, clsid, L"Tessaly broker", view);
  if (status == ERROR_SUCCESS) status = SetDefault(HKEY_LOCAL_MACHINE, clsid + L"\\LocalServer32", command, view);
  if (status == ERROR_SUCCESS) {
    status = SetDefault(HKEY_LOCAL_MACHINE, clsid + L"\\TypeLib", GuidText(LIBID_TessalyBrokerLib), view);
  }
  return status;
}

LONG UnregisterClassIn(REGSAM view) {
  CvCommon::unique_hkey classes;
  LONG status = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassesClsid, 0, KEY_READ | KEY_WRITE | DELETE | view, classes.put());
  if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (status != ERROR_SUCCESS) return status;
  status = ::RegDeleteTreeW(classes.get(), GuidText(CLSID_TessalyBroker).c_str());
  return status == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : status;
}

}  // namespace

HRESULT RegisterServer(const std::wstring& programPath, const std::wstring& serverArguments) {
  // Registers the type library and, for the [oleautomation] interface,
  // Interface\{iid} with the automation marshaler as its proxy/stub.
  CvCommon::unique_com<ITypeLib> typeLibrary;
  HRESULT hr = ::LoadTypeLibEx(programPath.c_str(), REGKIND_REGISTER, typeLibrary.put());
  if (FAILED(hr)) return hr;

  std::wstring command = L"\"" + programPath + L"\"";
  if (!serverArguments.empty()) command += L" " + serverArguments;
  for (REGSAM view : kViews) {
    const LONG status = RegisterClassIn(view, command);
    if (status != ERROR_SUCCESS) return HRESULT_FROM_WIN32(status);
  }
  return S_OK;
}

HRESULT UnregisterServer() {
  HRESULT result = S_OK;
  for (REGSAM view : kViews) {
    const LONG status = UnregisterClassIn(view);
    if (status != ERROR_SUCCESS) result = HRESULT_FROM_WIN32(status);
  }
  // Nothing registered is not a failure (UnRegisterTypeLib would call it one).
  CvCommon::unique_bstr registeredPath;
  if (FAILED(::QueryPathOfRegTypeLib(LIBID_TessalyBrokerLib, 1, 0, LOCALE_NEUTRAL, registeredPath.put()))) return result;
  const HRESULT hr = ::UnRegisterTypeLib(LIBID_TessalyBrokerLib, 1, 0, LOCALE_NEUTRAL, SYS_WIN64);
  return FAILED(hr) && SUCCEEDED(result) ? hr : result;
}

}  // namespace Broker
