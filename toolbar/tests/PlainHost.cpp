// PlainHost: a host program like the toolbar's browser add-on, for the
// loading tests. It imports nothing of ours (only the system's DLLs), loads
// the library named on its command line with a plain LoadLibraryW of that
// path, uses it, and reports one "name<TAB>value" line each:
//
//   loaded      1, or 0 and the error (exit code 2)
// For Tessaly.dll:
//   helper N    made / none, for each interface type 1-5 (each freed again)
//   proxy       GetIEProxySetting's result and found flag for http://example.test/
//   connection  CheckConnection's result for the URL given (if one is)
//   mail        the dispatcher's result for mail 658 ({}) and the reply's
//               MSG_RETURN_STATUS (hexadecimal), or "none" without a reply
//   rating      score and level of rateURL("http://rated.test/", option 0)
// For KoraCli.dll:
//   client      KORA_CLI_CreateDataHandle's status (hexadecimal)
// For both:
//   module N    where the platform library N was loaded from, or "-"
//
//   PlainHost <library path> [connection URL]
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <list>
#include <string>

#include "KoraCli.h"
#include "Tessaly/Interfaces.h"
#include "Tessaly/Proxy.h"

namespace {

using PFN_DispatchMsg = int (*)(const wchar_t*, wchar_t**);
using PFN_ReleaseMem = bool (*)(wchar_t*);

template <typename Fn>
Fn Export(HMODULE library, const char* name) {
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(library, name)));
}

// The integer after "MSG_RETURN_STATUS" in a reply text, as hexadecimal.
std::wstring ReturnStatus(const wchar_t* reply) {
  const wchar_t* key = reply ? std::wcsstr(reply, L"\"MSG_RETURN_STATUS\"") : nullptr;
  const wchar_t* colon = key ? std::wcschr(key, L':') : nullptr;
  if (colon == nullptr) return L"none";
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08X", static_cast<unsigned>(std::wcstol(colon + 1, nullptr, 10)));
  return text;
}

void Mail(HMODULE library) {
  auto dispatch = Export<PFN_DispatchMsg>(library, "CvBrowserProxy_DispatchMsg");
  auto release = Export<PFN_ReleaseMem>(library, "CvBrowserProxy_ReleaseMem");
  if (!dispatch || !release) {
    std::wprintf(L"mail\tno export\n");
    return;
  }
  wchar_t* reply = nullptr;
  const int result = dispatch(
      L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":658,\"SENDMAIL_IN_MAIL_DATA\":{},\"MSG_MODE\":false}", &reply);
  std::wprintf(L"mail\t%d %ls\n", result, ReturnStatus(reply).c_str());
  release(reply);
}

void Client(HMODULE library) {
  auto create = Export<int32_t (*)(uint32_t, KORA_DATA_HANDLE*)>(library, "KORA_CLI_CreateDataHandle");
  auto destroy = Export<int32_t (*)(KORA_DATA_HANDLE*)>(library, "KORA_CLI_DestroyDataHandle");
  if (!create || !destroy) return;
  KORA_DATA_HANDLE handle = {};
  const int32_t status = create(0x10001, &handle);
  std::wprintf(L"client\t0x%08X\n", static_cast<unsigned>(status));
  if (status >= 0) destroy(&handle);
}

void Rating(void* object) {
  RatingResult result = {-1, -1, false};
  static_cast<IURLRating*>(object)->rateURL(result, L"http://rated.test/", 0, 0, std::list<std::wstring>());
  std::wprintf(L"rating\t%d %d\n", result.iScore, result.iStatus);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fwprintf(stderr, L"usage: PlainHost <library path> [connection URL]\n");
    return 1;
  }
  HMODULE library = ::LoadLibraryW(argv[1]);
  if (library == nullptr) {
    std::wprintf(L"loaded\t0 %lu\n", ::GetLastError());
    return 2;
  }
  std::wprintf(L"loaded\t1\n");

  auto newHelper = Export<PFN_tb_newHelper>(library, "tb_newHelper");
  auto deleteHelper = Export<PFN_tb_deleteHelper>(library, "tb_deleteHelper");
  for (uint32_t type = Tessaly::kURLRating; newHelper && deleteHelper && type <= Tessaly::kLogManager; ++type) {
    void* object = newHelper(type);
    std::wprintf(L"helper %u\t%ls\n", type, object ? L"made" : L"none");
    if (type == Tessaly::kURLRating && object != nullptr) Rating(object);
    deleteHelper(type, object);
  }

  auto proxy = Export<PFN_GetIEProxySetting>(library, "GetIEProxySetting");
  auto check = Export<PFN_CheckConnection>(library, "CheckConnection");
  if (proxy) {
    BYTE found = 0;
    std::wstring host;
    DWORD port = 0;
    const BOOL result = proxy(&found, &host, &port, L"http://example.test/");
    std::wprintf(L"proxy\t%d %d\n", result ? 1 : 0, found);
  }
  if (check && argc > 2) std::wprintf(L"connection\t%d\n", check(argv[2]) ? 1 : 0);
  if (newHelper) Mail(library);
  Client(library);

  for (const wchar_t* name : {L"KoraCli.dll", L"KoraMsg.dll", L"KoraJson.dll", L"KoraLog.dll"}) {
    wchar_t path[MAX_PATH] = L"-";
    if (HMODULE module = ::GetModuleHandleW(name)) ::GetModuleFileNameW(module, path, MAX_PATH);
    std::wprintf(L"module %ls\t%ls\n", name, path);
  }
  std::fflush(stdout);
  ::FreeLibrary(library);
  return 0;
}
