// TessalyHost: loads Tessaly.dll the way the toolbar add-on does and reports
// what it finds.
//
//   TessalyHost info [path\to\Tessaly.dll]   folders, debug log, helper types
//   TessalyHost load <path\to\Tessaly.dll>   exit 0 when it loads, 2 when refused
//   TessalyHost service                       talk to the Kora service: handshake,
//                                             product, context and one mail
//   TessalyHost rate URL... [options]         rate URLs (RateCommand.cpp has the options)
//   TessalyHost mode                          broker or direct mode, as the
//                                             library decides it in this process
//   TessalyHost broker-call <library> <request> [count] [threads]
//                                             send a request through the broker
//                                             count times (default 1) on each of
//                                             threads threads (default 1) at once
//   TessalyHost mail ID JSON [--oneway] [--broker]
//                                             a mail to the product plug-in, run by
//                                             the library's dispatcher in this process,
//                                             or through the broker as a low-rights
//                                             Internet Explorer would send it
//
// Without a path the library beside this program is used.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/BrokerClient.h"
#include "InterfaceCommands.h"
#include "CvCommon/DebugLog.h"
#include "KoraCli.h"
#include "kora/ClientCallbacks.h"
#include "kora/JsonValue.h"
#include "kora/KoraTypes.h"
#include "kora/MailFormat.h"
#include "CvCommon/UniqueHandle.h"
#include "RateCommand.h"
#include "Tessaly/Folders.h"
#include "Tessaly/Interfaces.h"

namespace {

constexpr int kExitLoaded = 0;
constexpr int kExitUsage = 1;
constexpr int kExitRefused = 2;

std::wstring DefaultLibraryPath() {
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length < MAX_PATH ? length : 0);
  const size_t slash = folder.find_last_of(L'\\');
  folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return folder + L"Tessaly.dll";
}

struct HelperName {
  uint32_t type;
  const wchar_t* name;
};
constexpr HelperName kHelperTypes[] = {
    {Tessaly::kURLRating, L"IURLRating"},       {Tessaly::kMsgComm, L"IMsgComm"},
    {Tessaly::kResourceLoader, L"IResourceLoader"}, {Tessaly::kConfig, L"IConfig"},
    {Tessaly::kLogManager, L"ILogManager"},
};

int Load(const std::wstring& path) {
  CvCommon::unique_hmodule library(::LoadLibraryW(path.c_str()));
  if (!library) {
    wprintf(L"refused: %ls (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitRefused;
  }
  wprintf(L"loaded: %ls\n", path.c_str());
  return kExitLoaded;
}

int Info(const std::wstring& path) {
  CvCommon::unique_hmodule library(::LoadLibraryW(path.c_str()));
  if (!library) {
    wprintf(L"Tessaly.dll could not be loaded from %ls (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitRefused;
  }
  auto newHelper = reinterpret_cast<PFN_tb_newHelper>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_newHelper")));
  auto deleteHelper = reinterpret_cast<PFN_tb_deleteHelper>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_deleteHelper")));
  if (!newHelper || !deleteHelper) {
    wprintf(L"%ls does not export tb_newHelper/tb_deleteHelper\n", path.c_str());
    return kExitRefused;
  }

  // The same rules the library applies at load.
  const Tessaly::Folders folders = Tessaly::ResolveFolders(library.get());
  wprintf(L"library           %ls\n", path.c_str());
  wprintf(L"module folder     %ls\n", folders.module.c_str());
  wprintf(L"product folder    %ls\n", folders.product.empty() ? L"(not installed)" : folders.product.c_str());
  wprintf(L"UI framework      %ls\n", folders.uiFramework.c_str());
  wprintf(L"broker library    %ls\n", folders.libraryPath.c_str());
  wprintf(L"toolbar folder    %ls\n", folders.toolbar.c_str());
  wprintf(L"components folder %ls\n", folders.components.c_str());
  wprintf(L"debug log         %ls (%ls\\cvdbg.ini)\n",
          CvCommon::IsDebugLogWanted(folders.toolbar) ? L"on" : L"off", folders.components.c_str());

  wprintf(L"helper types:\n");
  for (const HelperName& helper : kHelperTypes) {
    void* object = newHelper(helper.type);
    wprintf(L"  %u %-16ls %ls\n", helper.type, helper.name, object ? L"made and freed" : L"not available");
    deleteHelper(helper.type, object);
  }
  return kExitLoaded;
}

// One trip through the service platform: the handshake, a product and its
// context, and a mail to the service's diagnostics plug-in.
int Service() {
  const int32_t init = KORA_CLI_InitWithPrepare(Kora::FillCallback, Kora::EncryptCallback, 0, 0);
  wprintf(L"service handshake  0x%08X\n", static_cast<unsigned>(init));
  if (init < 0) return kExitRefused;
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, L"c11t1100v1.1.0l1p1r1o1");
  product.uiNumber = 1700;
  product.uiValue5 = 5;
  product.uiValue1277 = 1277;
  KORA_PRODUCT_REGISTRATION registration = {};
  KORA_Context context = {};
  const int32_t registered = KORA_CLI_RegisterProductInfo(&product, &registration);
  const int32_t created = registered < 0 ? registered
                                         : KORA_CLI_CreateContextWithContextKey(
                                               registration.szProductId, "00000003-0002-0001-0000-000000000001", &context);
  wprintf(L"product            %hs (0x%08X)\n", registration.szProductId, static_cast<unsigned>(registered));
  wprintf(L"context            %hs (0x%08X)\n", context.szContextKey, static_cast<unsigned>(created));

  Kora::KORA_DataHandleWrapper payload, mail;
  const std::wstring request = L"{\"hello\":\"service\"}";
  Kora::BuildMail(0x06A4FFFF, 1, &request, 0, payload, mail);
  std::wstring reply;
  const int32_t sent = Kora::ExecuteMail(context, mail, nullptr, &reply);
  wprintf(L"diagnostics mail   0x%08X %ls\n", static_cast<unsigned>(sent), reply.c_str());
  if (registered >= 0) {
    KORA_CLI_DestroyContext(&context);
    KORA_CLI_ProductLogOff(registration.szProductId);
  }
  KORA_CLI_UnInit();
  return sent < 0 ? kExitRefused : kExitLoaded;
}

// The process mode and the two tests it stands on. Name this program
// iexplore.exe to see broker mode on Windows 8 and later.
int Mode() {
  wprintf(L"mode      %ls\n", Tessaly::IsBrokerMode() ? L"broker" : L"direct");
  wprintf(L"windows   %ls", Tessaly::IsWindows8OrLater() ? L"8 or later" : L"before 8");
  if (Tessaly::BrokerVersionError() != 0) wprintf(L" (version error %lu)", Tessaly::BrokerVersionError());
  wprintf(L"\nhost      %ls\n", Tessaly::IsInternetExplorerHost() ? L"Internet Explorer" : L"other");
  return kExitLoaded;
}

// Sends one request through the broker `count` times on each of `threads`
// threads at once; prints the number of calls, of failed calls, the last
// result and the last reply.
int BrokerCall(const std::wstring& library, const std::wstring& request, unsigned count, unsigned threads) {
  struct Totals {
    std::mutex lock;  // guards the three below
    unsigned failed = 0;
    HRESULT last = S_OK;
    std::wstring reply;
  } totals;
  auto send = [&] {
    for (unsigned i = 0; i < count; ++i) {
      ATL::CStringW answer;
      const HRESULT hr = Tessaly::CallBroker(library.c_str(), request.c_str(), answer);
      std::lock_guard<std::mutex> guard(totals.lock);
      if (FAILED(hr)) ++totals.failed;
      totals.last = hr;
      totals.reply = answer.GetString();
    }
  };
  std::vector<std::thread> workers;
  for (unsigned t = 1; t < threads; ++t) workers.emplace_back(send);
  send();
  for (std::thread& worker : workers) worker.join();
  wprintf(L"calls     %u\nfailed    %u\nresult    0x%08lX\nreply     %ls\n", count * threads, totals.failed,
          static_cast<unsigned long>(totals.last), totals.reply.c_str());
  return totals.failed == 0 ? kExitLoaded : kExitRefused;
}

using PFN_DispatchMsg = int (*)(const wchar_t*, wchar_t**);
using PFN_ReleaseMem = bool (*)(wchar_t*);

// The broker's request for a mail, as the library's broker form builds it.
std::wstring MailRequest(uint32_t id, const std::wstring& json, bool oneWay, bool& valid) {
  CJsonValue data;
  data.Create();
  valid = data.Parse(json.c_str()) >= 0;
  CJsonValue request;
  request.Create();
  request.Member(L"MSG_TYPE").PutInt(256);
  request.Member(L"SENDMAIL_IN_MAIL_ID").PutUInt(id);
  request.Member(L"SENDMAIL_IN_MAIL_DATA").PutJsonHandle(data);
  request.Member(L"MSG_MODE").PutBool(oneWay);
  return request.StyleText();
}

int Mail(const std::wstring& path, int argc, wchar_t** argv) {
  if (argc < 4) {
    fwprintf(stderr, L"usage: TessalyHost mail ID JSON [--oneway] [--broker]\n");
    return kExitUsage;
  }
  const uint32_t id = static_cast<uint32_t>(wcstoul(argv[2], nullptr, 10));
  bool oneWay = false, broker = false;
  for (int i = 4; i < argc; ++i) {
    if (wcscmp(argv[i], L"--oneway") == 0) oneWay = true;
    if (wcscmp(argv[i], L"--broker") == 0) broker = true;
  }
  bool valid = false;
  const std::wstring request = MailRequest(id, argv[3], oneWay, valid);
  if (!valid) {
    fwprintf(stderr, L"not JSON: %ls\n", argv[3]);
    return kExitUsage;
  }
  std::wstring reply;
  bool replied = false;
  if (broker) {
    // The broker runs only the installed library, named as the product folder gives it.
    const std::wstring installed = Tessaly::ResolveFolders(nullptr).libraryPath;
    ATL::CStringW answer;
    const HRESULT hr = Tessaly::CallBroker(ATL::CStringW(installed.c_str()), ATL::CStringW(request.c_str()), answer);
    wprintf(L"mail %u through the broker: 0x%08lX\n", id, static_cast<unsigned long>(hr));
    if (FAILED(hr)) return kExitRefused;
    replied = !answer.IsEmpty();
    reply = answer.GetString();
  } else {
    CvCommon::unique_hmodule library(::LoadLibraryW(path.c_str()));
    auto dispatch = library ? reinterpret_cast<PFN_DispatchMsg>(reinterpret_cast<void*>(
                                  ::GetProcAddress(library.get(), "CvBrowserProxy_DispatchMsg")))
                            : nullptr;
    auto release = library ? reinterpret_cast<PFN_ReleaseMem>(reinterpret_cast<void*>(
                                 ::GetProcAddress(library.get(), "CvBrowserProxy_ReleaseMem")))
                           : nullptr;
    if (!dispatch || !release) {
      wprintf(L"Tessaly.dll could not be loaded from %ls (error %lu)\n", path.c_str(), ::GetLastError());
      return kExitRefused;
    }
    wchar_t* text = nullptr;
    const int handled = dispatch(request.c_str(), &text);
    wprintf(L"mail %u direct: dispatcher result %d\n", id, handled);
    replied = text != nullptr;
    if (text) reply = text;
    release(text);
  }
  if (!replied) {
    wprintf(L"no reply%ls\n", oneWay ? L" (one-way)" : L"");
    return kExitLoaded;
  }
  CJsonValue parsed;
  parsed.Create();
  parsed.Parse(reply.c_str());
  const int32_t status = parsed.Member(L"MSG_RETURN_STATUS").GetInt();
  wprintf(L"status 0x%08X\nreply  %ls\n", static_cast<unsigned>(status), parsed.FastText().c_str());
  return status < 0 ? kExitRefused : kExitLoaded;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"info";
  const std::wstring path = argc > 2 ? argv[2] : DefaultLibraryPath();
  if (command == L"info") return Info(path);
  if (command == L"load") return Load(path);
  if (command == L"service") return Service();
  if (command == L"mode") return Mode();
  if (command == L"rate") {
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return RateCommand(std::vector<std::wstring>(argv + 2, argv + argc), self, DefaultLibraryPath());
  }
  if (command == L"broker-call" && argc > 3) {
    const unsigned count = argc > 4 ? wcstoul(argv[4], nullptr, 10) : 1;
    // Bounded: a test's flood, not a machine's.
    const unsigned threads = argc > 5 ? std::min(std::max(wcstoul(argv[5], nullptr, 10), 1ul), 64ul) : 1;
    return BrokerCall(argv[2], argv[3], count, threads);
  }
  if (command == L"mail") return Mail(DefaultLibraryPath(), argc, argv);
  int exitCode = 0;
  if (RunInterfaceCommand(DefaultLibraryPath(), command, argc, argv, exitCode)) return exitCode;
  fwprintf(stderr,
           L"usage: TessalyHost info|load [path\\to\\Tessaly.dll] | service | mode\n"
           L"       TessalyHost broker-call <path\\to\\Tessaly.dll> <request> [count] [threads]\n"
           L"       TessalyHost mail ID JSON [--oneway] [--broker]\n"
           L"       TessalyHost rate URL... [--file LIST] [--option N] [--type N] [--json] [--broker] ...\n%ls",
           kInterfaceCommandsUsage);
  return kExitUsage;
}
