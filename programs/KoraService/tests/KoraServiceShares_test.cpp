// Fair shares under a hostile local process (KoraAttacker.exe, a process of
// its own): busy connections, slow frames, hoarded half-sent frames, a full
// client table, large frames before a handshake, and a mail that lies about
// its sender. Each time a well-behaved client (this process, through
// KoraCli.dll) must shake hands within 2 s and have every call answered
// within 1 s while the attack runs, and the service's working set must stay
// under 150 MB.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "KoraProtocol/Wire.h"
#include "ServiceTest.h"
#include "TestSupport/ChildProcess.h"

using namespace ServiceTest;
using TestSupport::ChildProcess;

namespace {

constexpr ULONGLONG kHandshakeBoundMs = 2000;
constexpr ULONGLONG kCallBoundMs = 1000;
constexpr size_t kWorkingSetBound = 150u << 20;

std::wstring Attacker() { return TestSupport::ExeFolder() + L"KoraAttacker.exe"; }
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// The largest working set a process reaches while this watches it (polled
// every 20 ms).
class PeakWorkingSet {
 public:
  explicit PeakWorkingSet(TestSupport::ServiceProcess& service)
      : m_service(service), m_watcher([this] { Watch(); }) {}
  ~PeakWorkingSet() { Stop(); }
  size_t Stop() {
    m_stop = true;
    if (m_watcher.joinable()) m_watcher.join();
    return m_peak;
  }

 private:
  void Watch() {
    while (!m_stop) {
      m_peak = std::max(m_peak.load(), m_service.WorkingSetBytes());
      ::Sleep(20);
    }
  }
  TestSupport::ServiceProcess& m_service;
  std::atomic<bool> m_stop{false};
  std::atomic<size_t> m_peak{0};
  std::thread m_watcher;
};

// What the well-behaved client met: its handshake and every call after it
// (product, context, mails), each with its status and time.
struct VictimRun {
  int32_t handshake = 0;
  ULONGLONG handshakeMs = 0;
  std::vector<int32_t> statuses;
  std::vector<ULONGLONG> callMs;
  ULONGLONG WorstCallMs() const { return callMs.empty() ? 0 : *std::max_element(callMs.begin(), callMs.end()); }
};

// A fresh client of this process: a handshake, a product and a context, then
// `mails` mails, spread over `spreadMs`.
VictimRun RunVictim(int mails, DWORD spreadMs) {
  KORA_CLI_UnInit();
  VictimRun run;
  ULONGLONG start = ::GetTickCount64();
  run.handshake = KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0);
  run.handshakeMs = ::GetTickCount64() - start;
  if (run.handshake != kSuccess) return run;
  auto timed = [&run](int32_t status, ULONGLONG since) {
    run.statuses.push_back(status);
    run.callMs.push_back(::GetTickCount64() - since);
  };
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, L"victim");
  KORA_PRODUCT_REGISTRATION registration = {};
  start = ::GetTickCount64();
  timed(KORA_CLI_RegisterProductInfo(&product, &registration), start);
  KORA_Context context = {};
  start = ::GetTickCount64();
  timed(KORA_CLI_CreateContextWithContextKey(registration.szProductId, kContextKey, &context), start);
  for (int i = 0; i < mails; ++i) {
    start = ::GetTickCount64();
    timed(Mail(context, kDiagnostics, 1, L"{\"victim\":" + std::to_wstring(i) + L"}", 0), start);
    ::Sleep(spreadMs / mails);
  }
  return run;
}

void ExpectServedInTime(const VictimRun& run) {
  EXPECT_EQ(kSuccess, run.handshake) << std::hex << run.handshake;
  EXPECT_LT(run.handshakeMs, kHandshakeBoundMs);
  for (size_t i = 0; i < run.statuses.size(); ++i) {
    EXPECT_EQ(kSuccess, run.statuses[i]) << "call " << i << ": " << std::hex << run.statuses[i];
    EXPECT_LT(run.callMs[i], kCallBoundMs) << "call " << i;
  }
  std::printf("victim: handshake %llu ms (0x%08X), %zu calls, the slowest %llu ms\n",
              static_cast<unsigned long long>(run.handshakeMs), static_cast<unsigned>(run.handshake),
              run.statuses.size(), static_cast<unsigned long long>(run.WorstCallMs()));
}

// The attacker's line "<prefix> <n>..." parsed; -1 when absent.
long long Figure(const std::string& output, const std::string& prefix) {
  const size_t at = output.find(prefix);
  if (at == std::string::npos) return -1;
  return std::atoll(output.c_str() + at + prefix.size());
}

using KoraServiceShares = ServiceFixture;

// Hole 1: one process holds 250 idle connections, about every instance;
// then another keeps 64 busy (a small request on each every 100 ms,
// connecting again at once when one is closed). Room is made by the process
// holding the most connections, and never at the busy one's or the
// newcomer's cost.
TEST_F(KoraServiceShares, BusyConnectionsOfOneProcessDoNotLockOthersOut) {
  PeakWorkingSet peak(m_service);
  ChildProcess hoarder(Attacker(), L"hold " + Quoted(m_service.Pipe()) + L" 250 0 0 0 15000");
  ASSERT_TRUE(hoarder.WaitForLine("holding", 30000)) << hoarder.Output();
  ChildProcess busy(Attacker(), L"busy " + Quoted(m_service.Pipe()) + L" 64 100 10000");
  ASSERT_TRUE(busy.WaitForLine("attacking", 30000)) << busy.Output();
  ::Sleep(500);
  ExpectServedInTime(RunVictim(20, 3000));
  DWORD exitCode = 1;
  ASSERT_TRUE(busy.WaitForExit(60000, exitCode));
  ASSERT_TRUE(hoarder.WaitForExit(60000, exitCode));
  std::printf("attackers: %s%s", busy.Output().c_str(), hoarder.Output().c_str());
  EXPECT_GT(Figure(busy.Output(), "answered "), 0) << busy.Output();
  EXPECT_EQ(0, Figure(busy.Output(), "reconnected ")) << busy.Output();  // none of its 64 was closed
  EXPECT_GT(Figure(hoarder.Output(), "closed idle "), 0) << hoarder.Output();
  EXPECT_LT(peak.Stop(), kWorkingSetBound);
}

// Hole 2: 70 connections each sending a frame one byte at a time and
// connecting again when closed.
TEST_F(KoraServiceShares, SlowFramesDoNotDelayOthers) {
  PeakWorkingSet peak(m_service);
  ChildProcess attacker(Attacker(), L"slow " + Quoted(m_service.Pipe()) + L" 70 100 9000");
  ASSERT_TRUE(attacker.WaitForLine("attacking", 30000)) << attacker.Output();
  ::Sleep(500);
  ExpectServedInTime(RunVictim(20, 3000));
  DWORD exitCode = 1;
  ASSERT_TRUE(attacker.WaitForExit(60000, exitCode));
  std::printf("attacker: %s", attacker.Output().c_str());
  EXPECT_LT(peak.Stop(), kWorkingSetBound);
}

// Hole 3: two processes with a client each hold 16 MiB of half-sent frames
// (8 connections each), together all the budget for partial frames but 12
// bytes, less than any request. A newcomer's small request does not pay for
// them: the process holding the most does (its largest partial frame).
TEST_F(KoraServiceShares, HalfSentFramesCostTheirHolderNotANewcomer) {
  PeakWorkingSet peak(m_service);
  // Each frame's buffer is as long as it claims once its last byte but one
  // came; each attacker's handshake connection keeps 98 bytes (its Init).
  const uint32_t claimed = ((32u << 20) - 2 * 98 - 12) / 16;
  const std::wstring hold = L"hold " + Quoted(m_service.Pipe()) + L" 0 8 " + std::to_wstring(claimed) + L" " +
                            std::to_wstring(claimed - 1) + L" 8000 trusted";
  ChildProcess first(Attacker(), hold);
  ChildProcess second(Attacker(), hold);
  ASSERT_TRUE(first.WaitForLine("holding", 30000)) << first.Output();
  ASSERT_TRUE(second.WaitForLine("holding", 30000)) << second.Output();
  ::Sleep(1500);  // their frames arrive
  ExpectServedInTime(RunVictim(20, 3000));
  DWORD exitCode = 1;
  ASSERT_TRUE(first.WaitForExit(60000, exitCode));
  ASSERT_TRUE(second.WaitForExit(60000, exitCode));
  std::printf("attackers:\n%s%s", first.Output().c_str(), second.Output().c_str());
  EXPECT_LT(peak.Stop(), kWorkingSetBound);
}

// Hole 4: 64 processes of one user make 16 clients each, every place in the
// client table. A newcomer still gets one: the oldest client of a process
// holding the most goes.
TEST_F(KoraServiceShares, OneUserFillingTheClientTableDoesNotLockOthersOut) {
  PeakWorkingSet peak(m_service);
  ChildProcess attacker(Attacker(), L"clients " + Quoted(m_service.Pipe()) + L" 64 16 120000");
  ASSERT_TRUE(attacker.WaitForLine("refused ", 240000)) << attacker.Output();
  std::printf("attacker: %s", attacker.Output().c_str());
  EXPECT_EQ(1024, Figure(attacker.Output(), "clients ")) << attacker.Output();
  ExpectServedInTime(RunVictim(5, 500));
  EXPECT_NE(std::string::npos, m_service.Output().find("dropped: the client table is full and that process holds the most"))
      << m_service.Output();
  attacker.Kill();  // its processes follow it
  EXPECT_LT(peak.Stop(), kWorkingSetBound);
}

// Hole 5: four frames sent at once, three times: before any handshake, of
// 8 MiB with ~930,000 values each (refused for their size, unparsed); after
// one, of 1 MiB with 116,000 values each (refused for their number of
// values, before those are read). The service's memory stays bounded and
// the rounds end quickly.
TEST_F(KoraServiceShares, LargeFramesCostLittleAndNothingBeforeAHandshake) {
  for (const wchar_t* attack : {L" 4 932067 3", L" 4 116000 3 trusted"}) {
    SCOPED_TRACE(TestSupport::Narrow(attack));
    PeakWorkingSet peak(m_service);
    ChildProcess attacker(Attacker(), L"bloat " + Quoted(m_service.Pipe()) + attack);
    ASSERT_TRUE(attacker.WaitForLine("attacking", 30000)) << attacker.Output();
    ExpectServedInTime(RunVictim(20, 3000));
    DWORD exitCode = 1;
    ASSERT_TRUE(attacker.WaitForExit(120000, exitCode));
    const std::string output = attacker.Output();
    std::printf("attacker: %s", output.c_str());
    for (const char* round : {"round 0 ", "round 1 ", "round 2 "}) {
      const long long took = Figure(output, round);
      EXPECT_GE(took, 0) << output;
      EXPECT_LT(took, 3000) << round << "\n" << output;
    }
    const size_t top = peak.Stop();
    std::printf("service working set at its peak: %zu KiB\n", top / 1024);
    EXPECT_LT(top, kWorkingSetBound);
  }
}

// Before its process has a client, a connection's request longer than a
// handshake is not kept: up to 256 KiB it is answered 0xE0FF0005 unread, so
// the client library shakes hands and sends it again (after a restart of
// the service, say); a longer one closes the connection.
TEST_F(KoraServiceShares, ALongRequestWithoutAClientIsSentToShakeHands) {
  KORA_Context context = {};
  Register(context);
  const std::wstring json = L"{\"long\":\"" + std::wstring(8000, L'x') + L"\"}";
  ASSERT_EQ(kSuccess, Mail(context, kDiagnostics, 1, json, 0));
  ASSERT_EQ(kSuccess, m_service.Control(KoraProtocol::kControlReset));  // every client forgotten
  // The long request first (no tracking ID before it). The client library
  // shook hands again by itself: its product is gone, as after a restart.
  KORA_DataHandleWrapper payload, mail;
  ASSERT_EQ(kSuccess, BuildMail(kDiagnostics, 1, &json, 0, payload, mail));
  KORA_COMMAND command = {};
  command.context = context;
  command.uiCommand = 0x2051;
  ASSERT_GE(KORA_Msg_DuplicateDataHandle(mail.Get(), &command.hData), 0);
  KORA_COMMAND_RESULT result = {};
  EXPECT_EQ(kNotRegistered, KORA_CLI_ExecuteCommand(&command, 0, &result));
  KORA_CLI_DestroyDataHandle(&command.hData);
  KORA_CLI_DestroyDataHandle(&result.hData);
  EXPECT_NE(std::string::npos, m_service.Output().find("answered 0xE0FF0005 unread")) << m_service.Output();
  KORA_Context fresh = {};
  Register(fresh);
  EXPECT_EQ(kSuccess, Mail(fresh, kDiagnostics, 1, json, 0));

  // Another process without a client: 300 KiB announced.
  ChildProcess attacker(Attacker(), L"hold " + Quoted(m_service.Pipe()) + L" 0 1 307200 1000 3000");
  DWORD exitCode = 1;
  ASSERT_TRUE(attacker.WaitForExit(30000, exitCode));
  EXPECT_NE(std::string::npos, attacker.Output().find("partial 1 of 1")) << attacker.Output();
  EXPECT_NE(std::string::npos, m_service.Output().find("a frame this long needs a client of its process"));
}

// Hole 9: a refusal names the process at the other end of the pipe, never
// the process ID a mail claims.
TEST_F(KoraServiceShares, RefusalsNameTheRealClientProcess) {
  ChildProcess attacker(Attacker(), L"forged-mail " + Quoted(m_service.Pipe()) + L" 4242");
  DWORD exitCode = 1;
  ASSERT_TRUE(attacker.WaitForExit(60000, exitCode));
  const std::string output = attacker.Output();
  ASSERT_NE(std::string::npos, output.find("mail 0x20FF0000")) << output;
  EXPECT_NE(std::string::npos, output.find("mail-result 0xE06A0002")) << output;
  const std::string log = m_service.Output();
  EXPECT_NE(std::string::npos, log.find("toolbar mail 644 of process " + std::to_string(attacker.ProcessId()) +
                                        " refused"))
      << log;
  EXPECT_EQ(std::string::npos, log.find("process 4242")) << log;
}

}  // namespace
