// A request through the broker (the toolbar's CallBroker: COM entered, the
// broker object made, slot 7, slot 8, released, COM left) against the bare
// COM sequence it stands on, to the same local server in the same run:
// CoInitialize -> CoCreateInstance -> one empty call -> Release ->
// CoUninitialize.
//
// The broker is installed with the echo dispatcher in a temporary
// UIFramework folder and registered for the run; its server is started once
// and kept alive by the loops (no activation pays for a launch).
//
// Then a victim's rating request under a flood against the same request on
// the idle broker: six other processes keep four slow requests each in the
// dispatcher (as slow mails or short-link hops would), more than one
// process may hold; the victim is this process.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Tessaly/BrokerClient.h"
#include "BrokerInterface/TessalyBroker.h"
#include "CvCommon/UniqueHandle.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/TestSupport.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr DWORD kBrokerContext = 0x40004;

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The bare sequence; the empty call is IDispatch::GetTypeInfoCount.
HRESULT BareSequence() {
  CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr));
  CvCommon::unique_com<ITessalyBroker> broker;
  HRESULT hr = ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker, broker.put_void());
  if (FAILED(hr)) return hr;
  UINT count = 0;
  return broker->GetTypeInfoCount(&count);
}

// The median time of a rating request from this process, `count` times.
double MedianRating(const ATL::CStringW& library, int count, int* failures) {
  const ATL::CStringW request(
      L"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":\"http://victim.example/\",\"RATEURL_IN_TYPE\":0,"
      L"\"RATEURL_IN_OPTION\":1,\"RATEURL_IN_SHORT_URL_LIST\":[\"^https?://sho\\\\.rt/\\\\a+$\"],"
      L"\"RATEURL_IN_SHORT_URL_LIST_LEN\":1}");
  std::vector<double> times;
  for (int i = 0; i < count; ++i) {
    ATL::CStringW reply;
    const auto start = Clock::now();
    if (FAILED(Tessaly::CallBroker(library, request, reply)) || !(reply == request)) ++*failures;
    times.push_back(Milliseconds(Clock::now() - start));
  }
  return Median(times);
}

// The victim's median under the flood over its median on the idle broker;
// 0 when the flood never got in.
double VictimUnderFloodVsIdle(const ATL::CStringW& library, int* failures) {
  constexpr int kFloodProcesses = 6;
  constexpr int kPerProcess = 4;  // the broker's share of one process
  constexpr int kCalls = 20;
  const double idle = MedianRating(library, kCalls, failures);

  const std::wstring flood = L"broker-call \"" + std::wstring(library.GetString()) + L"\" sleep:20000 1 " +
                             std::to_wstring(kPerProcess);
  std::vector<std::unique_ptr<TestSupport::ChildProcess>> flooders;
  for (int i = 0; i < kFloodProcesses; ++i) {
    flooders.push_back(std::make_unique<TestSupport::ChildProcess>(TestSupport::ExeFolder() + L"TessalyHost.exe", flood));
  }
  // Until most of the flood is inside the dispatcher (the echo's peak).
  long inside = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (inside < kFloodProcesses * kPerProcess * 3 / 4 && Clock::now() < deadline) {
    ATL::CStringW peak;
    if (SUCCEEDED(Tessaly::CallBroker(library, L"peak", peak))) inside = wcstol(peak.GetString(), nullptr, 10);
    ::Sleep(100);
  }
  const double flooded = MedianRating(library, kCalls, failures);
  for (auto& flooder : flooders) {
    DWORD exitCode = 0;
    if (!flooder->WaitForExit(60000, exitCode)) flooder->Kill();
  }
  std::printf("victim rating request, idle broker        %8.3f ms (median of %d)\n", idle, kCalls);
  std::printf("  under %2d slow requests of %d processes  %8.3f ms (peak inside %ld)\n", kFloodProcesses * kPerProcess,
              kFloodProcesses, flooded, inside);
  if (inside < kFloodProcesses * kPerProcess * 3 / 4) {
    std::printf("the flood never got in\n");
    return 0;
  }
  return flooded / idle;
}

}  // namespace

int main() {
  TestSupport::TempFolder root;
  const std::wstring uiFramework = root / L"UIFramework";
  const std::wstring broker = uiFramework + L"\\TessalyBroker.exe";
  const std::wstring library = uiFramework + L"\\Tessaly.dll";
  TestSupport::MakeFolders(uiFramework);
  const std::wstring bin = TestSupport::ExeFolder();
  if (!::CopyFileW((bin + L"TessalyBroker.exe").c_str(), broker.c_str(), FALSE) ||
      !::CopyFileW((bin + L"EchoDispatcher.dll").c_str(), library.c_str(), FALSE) ||
      TestSupport::RunProcess(broker, L"/RegServer /IdleTimeout:3000").exitCode != 0) {
    std::printf("the broker could not be installed\n");
    return 1;
  }

  const ATL::CStringW path(library.c_str());
  const ATL::CStringW request(
      L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":650,\"SENDMAIL_IN_MAIL_DATA\":{\"Switch\":1,\"Name\":\"Privacy\"},"
      L"\"MSG_MODE\":false}");
  auto brokerCall = [&] {
    ATL::CStringW reply;
    const HRESULT hr = Tessaly::CallBroker(path, request, reply);
    return SUCCEEDED(hr) && reply == request ? hr : E_FAIL;
  };

  // The first activation starts the server (and waits for it).
  const auto launchStart = Clock::now();
  if (FAILED(brokerCall()) || FAILED(BareSequence())) {
    std::printf("the broker does not answer\n");
    TestSupport::RunProcess(broker, L"/UnregServer");
    return 1;
  }
  const double launch = Milliseconds(Clock::now() - launchStart);

  // Rounds alternate the two sequences so drift hits both alike.
  constexpr int kRounds = 10;
  constexpr int kPerRound = 20;
  std::vector<double> bare, call;
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) {
      auto start = Clock::now();
      failures += FAILED(BareSequence());
      bare.push_back(Milliseconds(Clock::now() - start));
      start = Clock::now();
      failures += FAILED(brokerCall());
      call.push_back(Milliseconds(Clock::now() - start));
    }
  }

  // The parts of the bare sequence: entering and leaving the apartment, and
  // an activation in a held apartment.
  std::vector<double> apartment, activation;
  for (int i = 0; i < kRounds * kPerRound / 2; ++i) {
    auto start = Clock::now();
    { CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr)); }
    apartment.push_back(Milliseconds(Clock::now() - start));
  }
  {
    CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr));
    for (int i = 0; i < kRounds * kPerRound / 2; ++i) {
      const auto start = Clock::now();
      CvCommon::unique_com<ITessalyBroker> object;
      failures += FAILED(::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker,
                                            object.put_void()));
      object.reset();
      activation.push_back(Milliseconds(Clock::now() - start));
    }
  }

  // One request on an object held across calls: what the per-request COM
  // set-up costs on top.
  std::vector<double> held;
  {
    CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr));
    CvCommon::unique_com<ITessalyBroker> object;
    if (SUCCEEDED(::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker,
                                     object.put_void()))) {
      CvCommon::unique_bstr libraryText(::SysAllocString(path.GetString()));
      CvCommon::unique_bstr requestText(::SysAllocString(request.GetString()));
      for (int i = 0; i < kRounds * kPerRound; ++i) {
        const auto start = Clock::now();
        CvCommon::unique_bstr reply;
        failures += FAILED(object->DispatchMsg(libraryText.get(), requestText.get(), reply.put()));
        failures += FAILED(object->ReleaseMem(reply.get()));
        held.push_back(Milliseconds(Clock::now() - start));
      }
    }
  }

  const double floodRatio = VictimUnderFloodVsIdle(path, &failures);

  const double bareMs = Median(bare);
  const double callMs = Median(call);
  // Each broker call against the bare sequence measured just before it, so
  // a slow spell of the machine weighs on both sides of a pair.
  std::vector<double> ratios;
  for (size_t i = 0; i < bare.size(); ++i) ratios.push_back(call[i] / bare[i]);
  std::printf("first activation (server launch)         %8.2f ms\n", launch);
  std::printf("bare COM sequence, empty call            %8.3f ms (median of %zu)\n", bareMs, bare.size());
  std::printf("  CoInitialize + CoUninitialize          %8.3f ms\n", Median(apartment));
  std::printf("  CoCreateInstance + Release             %8.3f ms\n", Median(activation));
  std::printf("CallBroker, %3d-unit echo                %8.3f ms\n", request.GetLength(), callMs);
  if (!held.empty()) std::printf("slots 7+8 on a held object               %8.3f ms\n", Median(held));
  std::printf("failed calls                             %8d\n", failures);
  std::printf("RATIO broker_call_vs_bare_com %.3f (goal <= 1.1)\n", Median(ratios));
  if (floodRatio > 0) std::printf("RATIO broker_victim_rating_under_flood_vs_idle %.3f (goal <= 3)\n", floodRatio);

  TestSupport::RunProcess(broker, L"/UnregServer");
  std::string report;
  if (!TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) std::printf("%s", report.c_str());
  return failures == 0 ? 0 : 1;
}
