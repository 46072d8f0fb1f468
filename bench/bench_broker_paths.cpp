// A rating and a mail through the broker against the same requests run
// directly, in this process, by the same installed library's dispatcher,
// which is what the broker runs them with: the difference is the broker's
// cross-process call (the kept broker object makes it one call, not an
// activation). Then the broker's working set before and after 10,000 mails.
//
// The product is installed in a temporary folder as the installation lays
// it out (<root>\UIFramework with the library, the broker and the platform's
// libraries, their digests recorded), with a Kora service of its own.
#include <windows.h>
#include <psapi.h>

#include "BenchTiming.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "BrokerInterface/BrokerMessages.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"
#include "Tessaly/BrokerClient.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/CodeIntegrity.h"

namespace {

namespace Member = BrokerMessage::Member;

// The mail timed: the protection state query, two-way.
constexpr ToolbarMail::Id kTimedMail = ToolbarMail::kWtpState;
// A message type the dispatcher does not know: answered at once.
constexpr int32_t kUnknownType = 1;

// The requests' texts, built once (empty when KoraJson.dll cannot be used).
std::wstring RatingRequest() {
  CJsonValue request;
  request.Create();
  request.Member(Member::kType).PutInt(BrokerMessage::kRateUrl);
  request.Member(Member::kUrl).PutString(L"http://plain.test/index.html");
  request.Member(Member::kRatingType).PutInt(0);
  request.Member(Member::kOption).PutUInt(0);
  return request.FastText();
}
std::wstring MailRequest() {
  CJsonValue data;
  data.CreateEmptyObject();
  CJsonValue request;
  request.Create();
  Tessaly::BuildBrokerMailRequest(kTimedMail, data, false, request);
  return request.FastText();
}
std::wstring RefusedRequest() {
  CJsonValue request;
  request.Create();
  request.Member(Member::kType).PutInt(kUnknownType);
  return request.FastText();
}

constexpr int kCalls = 200;
constexpr int kLeakMails = 10000;

using DispatchFn = int (*)(const wchar_t*, wchar_t**);
using ReleaseFn = bool (*)(wchar_t*);

double WorkingSetMb(DWORD processId) {
  CvCommon::unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  PROCESS_MEMORY_COUNTERS counters = {};
  counters.cb = sizeof(counters);
  if (!process || !::K32GetProcessMemoryInfo(process.get(), &counters, sizeof(counters))) return -1;
  return static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
}

}  // namespace

int wmain() {
  TestSupport::AttachToDesktop();
  TestSupport::TempFolder root;
  TestSupport::TempFolder data;
  TestSupport::ScopedRegKey platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  TestSupport::ScopedRegKey digests(HKEY_LOCAL_MACHINE, Kora::CodeIntegrity::kDigestKey);
  TestSupport::ScopedRegKey product(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Peltra");
  platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  TestSupport::ServiceProcess service(data.Path());
  if (!service.Ready()) {
    std::printf("the service could not be started\n");
    return 1;
  }
  platform.SetString(L"ServicePipe", service.Pipe());
  product.SetString(L"productPath", root.Path());

  const std::wstring uiFramework = root / L"UIFramework";
  TestSupport::MakeFolders(uiFramework);
  const std::wstring bin = TestSupport::ExeFolder();
  for (const wchar_t* file : {L"Tessaly.dll", L"TessalyBroker.exe", L"TessalyBrokerProxy.dll", L"KoraCli.dll",
                              L"KoraMsg.dll", L"KoraJson.dll", L"KoraLog.dll"}) {
    if (!::CopyFileW((bin + file).c_str(), (uiFramework + L"\\" + file).c_str(), FALSE)) {
      std::printf("could not install %ls\n", file);
      return 1;
    }
  }
  const std::wstring library = uiFramework + L"\\Tessaly.dll";
  const std::wstring broker = uiFramework + L"\\TessalyBroker.exe";
  Kora::CodeIntegrity::RecordFile(library);
  Kora::CodeIntegrity::RecordFile(uiFramework + L"\\KoraCli.dll");
  if (TestSupport::RunProcess(broker, L"/RegServer /IdleTimeout:1000").exitCode != 0) {
    std::printf("the broker could not be registered\n");
    return 1;
  }

  HMODULE direct = ::LoadLibraryW(library.c_str());
  auto dispatch = reinterpret_cast<DispatchFn>(reinterpret_cast<void*>(::GetProcAddress(direct, "CvBrowserProxy_DispatchMsg")));
  auto release = reinterpret_cast<ReleaseFn>(reinterpret_cast<void*>(::GetProcAddress(direct, "CvBrowserProxy_ReleaseMem")));
  if (!dispatch || !release) {
    std::printf("the installed library has no dispatcher\n");
    return 1;
  }

  const std::wstring ratingRequest = RatingRequest();
  const std::wstring mailRequest = MailRequest();
  const std::wstring refusedRequest = RefusedRequest();
  if (ratingRequest.empty() || mailRequest.empty() || refusedRequest.empty()) {
    std::printf("the requests could not be built\n");
    return 1;
  }

  int failures = 0;
  // A request without a reply counts as failed unless it is the refused one.
  auto directCall = [&](const std::wstring& request) {
    wchar_t* reply = nullptr;
    if ((dispatch(request.c_str(), &reply) == 0 || reply == nullptr) && &request != &refusedRequest) ++failures;
    if (reply != nullptr) release(reply);
  };
  const ATL::CStringW libraryText(library.c_str());
  auto brokerCall = [&](const std::wstring& request) {
    ATL::CStringW reply;
    const HRESULT hr = Tessaly::CallBroker(libraryText, ATL::CStringW(request.c_str()), reply);
    if (FAILED(hr) || (reply.IsEmpty() && &request != &refusedRequest)) ++failures;
  };

  // Both paths registered, connected and warm before anything is timed.
  for (int i = 0; i < 5; ++i) {
    directCall(ratingRequest);
    brokerCall(ratingRequest);
    directCall(mailRequest);
    brokerCall(mailRequest);
  }
  const double directRating = MicrosecondsPer(kCalls, [&] { directCall(ratingRequest); });
  const double brokerRating = MicrosecondsPer(kCalls, [&] { brokerCall(ratingRequest); });
  const double directMail = MicrosecondsPer(kCalls, [&] { directCall(mailRequest); });
  const double brokerMail = MicrosecondsPer(kCalls, [&] { brokerCall(mailRequest); });

  // A request the dispatcher refuses at once: the broker's call alone
  // (slot 7 and slot 8, two cross-process calls).
  const double directRefused = MicrosecondsPer(kCalls, [&] { directCall(refusedRequest); });
  const double brokerRefused = MicrosecondsPer(kCalls, [&] { brokerCall(refusedRequest); });

  const std::vector<DWORD> brokers = TestSupport::ProcessesNamed(L"TessalyBroker.exe");
  const DWORD brokerId = brokers.empty() ? 0 : brokers[0];
  const double before = WorkingSetMb(brokerId);
  for (int i = 0; i < kLeakMails; ++i) brokerCall(mailRequest);
  const double after = WorkingSetMb(brokerId);

  std::printf("rating, direct (the dispatcher in process)  %8.3f ms\n", directRating / 1000);
  std::printf("rating, through the broker                  %8.3f ms\n", brokerRating / 1000);
  std::printf("mail %u, direct                            %8.3f ms\n", static_cast<unsigned>(kTimedMail),
              directMail / 1000);
  std::printf("mail %u, through the broker                %8.3f ms\n", static_cast<unsigned>(kTimedMail),
              brokerMail / 1000);
  std::printf("a refused request, direct / broker          %8.3f / %.3f ms\n", directRefused / 1000,
              brokerRefused / 1000);
  std::printf("broker working set, %d mails             %8.1f -> %.1f MB\n", kLeakMails, before, after);
  std::printf("failed calls                                %8d\n", failures);
  std::printf("RATIO broker_rating_vs_direct %.3f (goal <= 1.5)\n", brokerRating / directRating);
  std::printf("RATIO broker_mail_vs_direct %.3f (goal <= 1.5)\n", brokerMail / directMail);

  Tessaly::ReleaseKeptBroker();
  TestSupport::RunProcess(broker, L"/UnregServer");
  std::string report;
  if (!TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) std::printf("%s", report.c_str());
  return failures == 0 ? 0 : 1;
}
