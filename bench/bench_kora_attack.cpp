// A well-behaved client's calls (KoraCli.dll -> pipe -> KoraService) while
// local processes attack the service all at once (KoraAttacker.exe: busy
// connections, slow frames, hoarded partial frames, large frames before a
// handshake, a full share of clients), against the same calls without them,
// measured in the same run: the 95th percentile of each.
//
//   bench_kora_attack [attack ...]    only the attacks named (busy, slow, hold,
//                                     bloat, clients); all of them by default
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "BenchService.h"
#include "KoraCli.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/ClientCallbacks.h"
#include "kora/Commands.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/MailFormat.h"

using namespace Kora;

namespace {

constexpr int kCalls = 400;

double Percentile95(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

// `count` mails to the diagnostics plug-in, one after another; each call's
// time in microseconds (a failed call counts as 10 s).
std::vector<double> TimedCalls(const KORA_Context& context, int count) {
  std::vector<double> microseconds;
  LARGE_INTEGER frequency, start, end;
  ::QueryPerformanceFrequency(&frequency);
  for (int i = 0; i < count; ++i) {
    KORA_DataHandleWrapper payload, mail;
    const std::wstring json = L"{\"ping\":" + std::to_wstring(i) + L"}";
    BuildMail(kDiagnosticsTarget, 1, &json, 0, payload, mail);
    ::QueryPerformanceCounter(&start);
    const int32_t status = ExecuteMail(context, mail, nullptr, nullptr);
    ::QueryPerformanceCounter(&end);
    const double took = (end.QuadPart - start.QuadPart) * 1e6 / frequency.QuadPart;
    microseconds.push_back(status == kSuccess ? took : 1e7);
    ::Sleep(5);  // a client's pace, not a flood of its own
  }
  return microseconds;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  BenchService bench;
  if (!bench.Ready()) return 1;
  TestSupport::ServiceProcess& service = bench.Service();
  const KORA_Context& context = bench.Context();
  TimedCalls(context, 20);  // warm
  const double idle = Percentile95(TimedCalls(context, kCalls));

  const std::wstring attacker = TestSupport::ExeFolder() + L"KoraAttacker.exe";
  const std::wstring pipe = L"\"" + service.Pipe() + L"\"";
  const DWORD attackMs = 60000;
  const std::wstring hold = L"hold " + pipe + L" 0 8 8388608 2097152 " + std::to_wstring(attackMs) + L" trusted";
  const std::vector<std::pair<std::wstring, const char*>> all = {
      {L"busy " + pipe + L" 64 100 " + std::to_wstring(attackMs), "attacking"},
      {L"slow " + pipe + L" 70 100 " + std::to_wstring(attackMs), "attacking"},
      {hold, "holding"},
      {hold, "holding"},
      {L"bloat " + pipe + L" 4 932067 40", "attacking"},
      {L"clients " + pipe + L" 8 16 " + std::to_wstring(attackMs), "clients"},
  };
  std::vector<std::pair<std::wstring, const char*>> attacks;
  for (const auto& attack : all) {
    const std::wstring name = attack.first.substr(0, attack.first.find(L' '));
    bool chosen = argc < 2;
    for (int i = 1; i < argc; ++i) chosen = chosen || name == argv[i];
    if (chosen) attacks.push_back(attack);
  }
  std::vector<std::unique_ptr<TestSupport::ChildProcess>> running;
  for (const auto& attack : attacks) {
    running.emplace_back(new TestSupport::ChildProcess(attacker, attack.first));
  }
  for (size_t i = 0; i < attacks.size(); ++i) {
    if (!running[i]->WaitForLine(attacks[i].second, 60000)) {
      std::printf("an attack did not start: %s\n", running[i]->Output().c_str());
    }
  }
  ::Sleep(1000);
  // A fresh handshake under attack, then the same calls.
  KORA_CLI_UnInit();
  const ULONGLONG handshakeStart = ::GetTickCount64();
  const int32_t handshake = KORA_CLI_InitWithPrepare(FillCallback, EncryptCallback, 0, 0);
  const ULONGLONG handshakeMs = ::GetTickCount64() - handshakeStart;
  bench.Register();
  const double attacked = Percentile95(TimedCalls(context, kCalls));
  const size_t workingSet = service.WorkingSetBytes();
  for (auto& child : running) child->Kill();
  KORA_CLI_UnInit();

  std::printf("victim handshake under attack     %8llu ms (0x%08X)\n", static_cast<unsigned long long>(handshakeMs),
              static_cast<unsigned>(handshake));
  std::printf("victim call p95 without attacks   %8.1f us\n", idle);
  std::printf("victim call p95 under the attacks %8.1f us\n", attacked);
  std::printf("service working set at the end    %8zu KiB\n", workingSet / 1024);
  std::printf("RATIO victim_call_under_attack_vs_idle %.3f (goal <= 3)\n", attacked / idle);
  return 0;
}
