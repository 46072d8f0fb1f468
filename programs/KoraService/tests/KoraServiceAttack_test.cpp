// The service as a local attacker meets it (KoraAttacker.exe, another
// process) and under its limits: fault control without the test switch,
// replayed and forged handshakes, a squatter on the pipe name, idle and
// half-sent connections, a client that never reads, another client's
// products and contexts, a burst of connects, a service that does not
// answer in time, certificate checks of a host that never answers, and mails
// that would grow or forge the plug-in's journal.
#include <winsock2.h>  // before windows.h
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "KoraLog.h"
#include "KoraProtocol/Channel.h"
#include "KoraProtocol/Frame.h"
#include "KoraProtocol/Wire.h"
#include "ServiceTest.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/KoraWire.h"

using namespace ServiceTest;
using TestSupport::ChildProcess;

namespace {

std::wstring Attacker() { return TestSupport::ExeFolder() + L"KoraAttacker.exe"; }

std::wstring Quoted(const std::string& text) { return L"\"" + TestSupport::Widen(text) + L"\""; }
std::wstring Quoted(const std::wstring& text) { return L"\"" + text + L"\""; }

// Runs the attacker to its end; its output.
std::string Attack(const std::wstring& arguments) {
  ChildProcess attacker(Attacker(), arguments);
  DWORD exitCode = 1;
  EXPECT_TRUE(attacker.WaitForExit(60000, exitCode)) << TestSupport::Narrow(arguments);
  EXPECT_EQ(0u, exitCode) << attacker.Output();
  return attacker.Output();
}

class KoraServiceWithoutTestSwitch : public ServiceFixture {
 protected:
  KoraServiceWithoutTestSwitch() : ServiceFixture(std::wstring(), false) {}
};

// A normal service has no fault control: any process asking for it is
// refused like an unknown request, and nothing changes for the clients.
TEST_F(KoraServiceWithoutTestSwitch, FaultControlIsRefused) {
  KORA_Context context = {};
  Register(context);
  const std::string output = Attack(L"control " + Quoted(m_service.Pipe()));
  EXPECT_NE(std::string::npos, output.find("reset 0xE0FF0007")) << output;
  EXPECT_NE(std::string::npos, output.find("busy 0xE0FF0007")) << output;
  EXPECT_NE(std::string::npos, output.find("shutdown 0xE0FF0007")) << output;
  ::Sleep(500);
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));  // not forgotten, not busy, not stopped
  EXPECT_NE(std::string::npos, m_service.Output().find("refused: the service runs without --test-control"));
}

using KoraServiceAttack = ServiceFixture;

// A handshake proves something only once, on the connection whose
// challenge it answers.
TEST_F(KoraServiceAttack, ReplayedAndForgedHandshakesAreRefused) {
  const std::string output = Attack(L"handshake " + Quoted(m_service.Pipe()));
  for (const char* line : {"fresh 0x20FF0000", "replay-same-connection 0xE0FF0022", "replay-new-challenge 0xE0FF0022",
                           "no-challenge 0xE0FF0022", "old-form 0xE0FF0022", "flipped-mac 0xE0FF0022",
                           "xor-forged 0xE0FF0022", "guesses 300 accepted 0"}) {
    EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
  }
}

// Who may open the pipe. Wine does not enforce a pipe's DACL (a client whose
// user it denies still gets in, and may add instances), so what is checked is
// the descriptor itself, as a client reads it back: the network is denied;
// SYSTEM, Administrators and the service's own account may do anything; the
// interactive and authenticated users may read and write but not add
// instances of the pipe; nobody else is listed.
TEST_F(KoraServiceAttack, ThePipeAdmitsLocalUsersOnly) {
  CvCommon::unique_hfile pipe;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoraProtocol::OpenPipe(m_service.Pipe(), 10000, pipe));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
            ::GetSecurityInfo(pipe.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &descriptor));
  CvCommon::unique_hlocal owner(descriptor);
  ASSERT_NE(nullptr, dacl);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(descriptor, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);  // nothing inherited
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  CvCommon::unique_handle tokenOwner(token);
  uint8_t user[256];
  DWORD size = 0;
  ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user, sizeof(user), &size));
  wchar_t* ownText = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &ownText);
  CvCommon::unique_hlocal ownTextOwner(ownText);

  std::map<std::wstring, std::pair<int, ACCESS_MASK>> aces;  // SID -> (type, rights)
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, reinterpret_cast<void**>(&header)));
    PSID sid = header->AceType == ACCESS_DENIED_ACE_TYPE ? &reinterpret_cast<ACCESS_DENIED_ACE*>(header)->SidStart
                                                         : &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    const ACCESS_MASK mask = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->Mask;
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(sid, &text);
    CvCommon::unique_hlocal textOwner(text);
    aces[text] = {header->AceType, mask};
    if (i == 0) {
      EXPECT_EQ(ACCESS_DENIED_ACE_TYPE, header->AceType);  // the denial comes first
      EXPECT_STREQ(L"S-1-5-2", text);                      // NETWORK
    }
  }
  const std::map<std::wstring, std::pair<int, ACCESS_MASK>> expected = {
      {L"S-1-5-2", {ACCESS_DENIED_ACE_TYPE, GENERIC_ALL}},
      {L"S-1-5-18", {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL}},
      {L"S-1-5-32-544", {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL}},
      {ownText, {ACCESS_ALLOWED_ACE_TYPE, GENERIC_ALL}},
      {L"S-1-5-4", {ACCESS_ALLOWED_ACE_TYPE, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE}},
      {L"S-1-5-11", {ACCESS_ALLOWED_ACE_TYPE, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE}},
  };
  EXPECT_EQ(expected, aces);
}

// Products, contexts and client IDs belong to the client (and process) that
// made them.
TEST_F(KoraServiceAttack, AnotherClientCannotTouchWhatThisOneMade) {
  using namespace KoraProtocol;
  KORA_Context context = {};
  const std::string product = Register(context);
  // A second client of this process, straight on the pipe, with a product.
  CvCommon::unique_hfile raw;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenPipe(m_service.Pipe(), 10000, raw));
  std::string rawClient;
  ASSERT_EQ(kSuccess, TestSupport::RawHandshake(raw.get(), Encrypt, rawClient));
  KORA_DataHandleWrapper registerProduct(kOpRegisterProduct), registered;
  KORA_PRODUCT_INFO info = {};
  wcscpy(info.wszName, L"raw");
  KORA_Msg_PutString(registerProduct.Get(), Name::kClientId, rawClient.c_str(), KORA_MSG_NUL_TERMINATED);
  KORA_Msg_PutBinary(registerProduct.Get(), Name::kProduct, &info, sizeof(info));
  ASSERT_EQ(kSuccess, TestSupport::RawRequest(raw.get(), registerProduct.Get(), registered));
  char rawProduct[37] = {};
  uint32_t length = 0;
  KORA_Msg_GetStringAt(registered.Get(), Name::kProductId, 0, rawProduct, sizeof(rawProduct), &length);

  const std::string output = Attack(L"steal " + Quoted(m_service.Pipe()) + L" " + Quoted(product) + L" " +
                                    Quoted(std::string(kContextKey)) + L" " + Quoted(rawClient) + L" " +
                                    Quoted(std::string(rawProduct)));
  for (const char* line : {"init 0x20FF0000", "mail 0xE012003D", "create-context 0xE012003D",
                           "destroy-context 0xE0FF0007", "logoff 0xE012003D", "borrowed-client-id 0xE0FF0005"}) {
    EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
  }
  // Both owners still have all they made.
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));
  KORA_DataHandleWrapper createContext(kOpCreateContext), created;
  KORA_Msg_PutString(createContext.Get(), Name::kClientId, rawClient.c_str(), KORA_MSG_NUL_TERMINATED);
  KORA_Msg_PutString(createContext.Get(), Name::kProductId, rawProduct, KORA_MSG_NUL_TERMINATED);
  EXPECT_EQ(kSuccess, TestSupport::RawRequest(raw.get(), createContext.Get(), created));
}

// A process that claims the pipe name first gets nothing from our clients,
// and the service refuses to start beside it.
TEST(KoraServiceSquatted, TheClientRefusesTheImpostorAndTheServiceDoesNotStart) {
  TestSupport::TempFolder data, logs;
  TestSupport::ScopedRegKey platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  platform.SetString(L"DataProtectionKey", kPassword);
  const std::wstring pipe = L"\\\\.\\pipe\\KoraTest-squat-" + std::to_wstring(::GetCurrentProcessId());
  ChildProcess squatter(Attacker(), L"squat " + Quoted(pipe) + L" 5000");
  ASSERT_TRUE(squatter.WaitForLine("squatting", 20000)) << squatter.Output();

  TestSupport::ServiceProcess service(data.Path(), pipe);
  EXPECT_FALSE(service.Ready());
  DWORD exitCode = 0;
  ASSERT_TRUE(service.WaitForExit(10000, exitCode));
  EXPECT_EQ(3u, exitCode);
  EXPECT_NE(std::string::npos, service.Output().find("is already served by another process")) << service.Output();

  // The client library sends nothing to it and says why in the platform log.
  TestSupport::WriteFileBytes(logs / L"KoraLog.ini", "[Levels]\r\nDefault=0\r\nKoraCli=5\r\n");
  ASSERT_EQ(KORA_LOG_OK, Log_ConstructServer(logs.Path().c_str()));
  Log_SetLogFilePath(Log_GetDefaultHandle(), L"", (logs / L"debug").c_str(), L"Kora");
  EXPECT_EQ(kNotRunning, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  Log_Destroy(Log_GetDefaultHandle());
  const std::string log = TestSupport::ReadFileBytes(logs / L"debug\\Kora.log");
  EXPECT_NE(std::string::npos, log.find("refusing the server of " + TestSupport::Narrow(pipe))) << log;
  EXPECT_NE(std::string::npos, log.find("KoraAttacker.exe")) << log;

  ASSERT_TRUE(squatter.WaitForExit(20000, exitCode));
  EXPECT_NE(std::string::npos, squatter.Output().find("received 0 bytes on ")) << "[" << squatter.Output() << "]";
}

// Short time-outs, so the test sees them act.
class KoraServiceLimits : public ServiceFixture {
 protected:
  KoraServiceLimits() : ServiceFixture(L"--frame-timeout 2000 --idle-timeout 4000") {}
};

// 64 connections that send nothing and 32 that send part of a request: the
// service's memory stays bounded, a well-behaved client is still served in
// its normal time, and the time-outs close the attackers' connections.
TEST_F(KoraServiceLimits, IdleAndHalfSentConnectionsAreBounded) {
  KORA_Context context = {};
  Register(context);
  ASSERT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));
  const size_t before = m_service.WorkingSetBytes();
  ASSERT_GT(before, 0u);
  // 64 idle and 16 headers claiming 64 MiB; 16 claiming the largest frame
  // allowed (8 MiB) that send 6 MiB of it and stall.
  ChildProcess idle(Attacker(), L"hold " + Quoted(m_service.Pipe()) + L" 64 16 67108864 65536 7000");
  ChildProcess stalled(Attacker(), L"hold " + Quoted(m_service.Pipe()) + L" 0 16 8388608 6291456 7000");
  ASSERT_TRUE(idle.WaitForLine("holding", 30000)) << idle.Output();
  ASSERT_TRUE(stalled.WaitForLine("holding", 30000)) << stalled.Output();

  size_t peak = m_service.WorkingSetBytes();
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 2, L"", 0));
  KORA_CLI_UnInit();  // and a client that must connect afresh
  KORA_Context fresh = {};
  Register(fresh);
  EXPECT_EQ(kSuccess, Mail(fresh, kDiagnostics, 3, L"", 0));
  const ULONGLONG served = ::GetTickCount64() - start;
  std::printf("the well-behaved client was served in %llu ms during the attack\n",
              static_cast<unsigned long long>(served));
  EXPECT_LT(served, 3000u);
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, m_service.WorkingSetBytes());
    ::Sleep(100);
  }
  std::printf("service working set: %zu KiB before the attack, %zu KiB at its peak\n", before / 1024, peak / 1024);
  EXPECT_LT(peak - before, 64u << 20);

  DWORD exitCode = 0;
  ASSERT_TRUE(idle.WaitForExit(30000, exitCode));
  ASSERT_TRUE(stalled.WaitForExit(30000, exitCode));
  // Every half-sent request closed (the frame time-out is 2 s), and every
  // idle connection (the idle time-out is 4 s) within the 7 s held.
  for (ChildProcess* attacker : {&idle, &stalled}) {
    const std::string output = attacker->Output();
    const size_t at = output.find("closed idle ");
    ASSERT_NE(std::string::npos, at) << output;
    unsigned idleClosed = 0, idleHeld = 0, partialClosed = 0, partialHeld = 0;
    unsigned long long after = 0;
    ASSERT_EQ(5, sscanf(output.c_str() + at, "closed idle %u of %u, partial %u of %u, all partial closed after %llu ms",
                        &idleClosed, &idleHeld, &partialClosed, &partialHeld, &after))
        << output;
    EXPECT_EQ(idleHeld, idleClosed) << output;
    EXPECT_EQ(partialHeld, partialClosed) << output;
    EXPECT_LT(after, 5000u) << output;
  }
  EXPECT_EQ(kSuccess, Mail(fresh, kDiagnostics, 4, L"", 0));
}

// A client that sends a request and never reads the (large) reply holds its
// connection only until the write time-out.
TEST_F(KoraServiceLimits, AClientThatDoesNotReadItsReplyIsCutOff) {
  using namespace KoraProtocol;
  CvCommon::unique_hfile raw;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), OpenPipe(m_service.Pipe(), 10000, raw));
  std::string client;
  ASSERT_EQ(kSuccess, TestSupport::RawHandshake(raw.get(), Encrypt, client));
  KORA_DataHandleWrapper registerProduct(kOpRegisterProduct), reply;
  KORA_PRODUCT_INFO info = {};
  wcscpy(info.wszName, L"raw");
  KORA_Msg_PutString(registerProduct.Get(), Name::kClientId, client.c_str(), KORA_MSG_NUL_TERMINATED);
  KORA_Msg_PutBinary(registerProduct.Get(), Name::kProduct, &info, sizeof(info));
  ASSERT_EQ(kSuccess, TestSupport::RawRequest(raw.get(), registerProduct.Get(), reply));
  KORA_Context context = {};
  uint32_t length = 0;
  KORA_Msg_GetStringAt(reply.Get(), Name::kProductId, 0, context.szProductId, sizeof(context.szProductId), &length);

  // A rating batch of 1,024 URLs: its reply is larger than the pipe's buffer.
  KORA_DataHandleWrapper batch(0x10014), request(kOpExecuteCommand);
  for (int i = 0; i < 1024; ++i) {
    KORA_DataHandleWrapper url(0x101BA);
    KORA_Msg_PutString(url.Get(), 0x20B07, "unknown.test", KORA_MSG_NUL_TERMINATED);
    KORA_Msg_PutData(batch.Get(), url.Get());
  }
  KORA_Msg_PutString(request.Get(), Name::kClientId, client.c_str(), KORA_MSG_NUL_TERMINATED);
  KORA_Msg_PutBinary(request.Get(), Name::kContext, &context, sizeof(context));
  KORA_Msg_PutUInt32(request.Get(), Name::kCommand, 0x20E00016);
  KORA_Msg_PutUInt32(request.Get(), Name::kPayload, 0x10014);
  KORA_Msg_PutData(request.Get(), batch.Get());
  std::vector<uint8_t> frame;
  ASSERT_TRUE(EncodeFrame(request.Get(), frame));
  OVERLAPPED overlapped = {};
  CvCommon::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  DWORD written = 0;
  if (!::WriteFile(raw.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr, &overlapped)) {
    ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), ::GetLastError());
  }
  ASSERT_TRUE(::GetOverlappedResult(raw.get(), &overlapped, &written, TRUE));

  // Not read: within the 2 s write time-out (and a tick) the service lets go.
  const ULONGLONG start = ::GetTickCount64();
  DWORD available = 0;
  while (::PeekNamedPipe(raw.get(), nullptr, 0, nullptr, &available, nullptr) && ::GetTickCount64() - start < 10000) {
    ::Sleep(50);
  }
  EXPECT_LT(::GetTickCount64() - start, 4000u);
  EXPECT_NE(std::string::npos, m_service.Output().find("the client did not read its reply in time"));
  KORA_Context mine = {};
  Register(mine);
  EXPECT_EQ(kSuccess, Mail(mine, kDiagnostics, 1, L"", 0));
}

// Frames that are not requests close their connection at once, and only it.
TEST_F(KoraServiceAttack, MalformedFramesCloseOnlyTheirConnection) {
  KORA_Context context = {};
  Register(context);
  KORA_DataHandleWrapper request(KoraProtocol::kOpChallenge);
  std::vector<uint8_t> good;
  ASSERT_TRUE(KoraProtocol::EncodeFrame(request.Get(), good));
  std::vector<uint8_t> twice = good;
  twice.insert(twice.end(), good.begin(), good.end());
  const std::vector<std::vector<uint8_t>> frames = {
      {0, 0, 0, 0},                                   // an empty frame
      {0xFF, 0xFF, 0xFF, 0xFF},                       // 4 GiB claimed
      {8, 0, 0, 0, 'n', 'o', 't', ' ', 'k', 'o', 'r', 'a'},  // not a message
      twice,                                          // a second request before the first reply is read
  };
  for (const std::vector<uint8_t>& frame : frames) {
    CvCommon::unique_hfile pipe;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoraProtocol::OpenPipe(m_service.Pipe(), 10000, pipe));
    OVERLAPPED overlapped = {};
    CvCommon::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    overlapped.hEvent = event.get();
    DWORD written = 0;
    if (!::WriteFile(pipe.get(), frame.data(), static_cast<DWORD>(frame.size()), nullptr, &overlapped)) {
      ASSERT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), ::GetLastError());
    }
    ::GetOverlappedResult(pipe.get(), &overlapped, &written, TRUE);
    const ULONGLONG start = ::GetTickCount64();
    DWORD available = 0;
    bool closed = false;
    while (!closed && ::GetTickCount64() - start < 2000) {
      // Whatever came back (the first reply of the pipelined pair) is drained.
      closed = !::PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr);
      ::Sleep(10);
    }
    EXPECT_TRUE(closed) << frame.size() << " bytes";
  }
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));
}

// 200 threads call at once: the client library shares its connections (at
// most 12 open, within the service's share per process) and every call
// succeeds.
TEST_F(KoraServiceAttack, ABurstOf200ConnectsAllSucceed) {
  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  CvCommon::unique_handle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  std::atomic<int> succeeded{0};
  std::vector<int32_t> statuses(200);
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i) {
    threads.emplace_back([&, i] {
      ::WaitForSingleObject(go.get(), INFINITE);
      char tracking[37];
      statuses[i] = KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking));
      if (statuses[i] == kSuccess) ++succeeded;
    });
  }
  ::Sleep(200);
  ::SetEvent(go.get());
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(200, succeeded.load());
  for (int32_t status : statuses) {
    if (status != kSuccess) ADD_FAILURE() << std::hex << status;
  }
}

// A service that takes the request and does not answer: the call gives up
// after the reply time-out, and the next call works on a new connection.
TEST_F(KoraServiceAttack, AReplyThatDoesNotComeEndsTheCallAfterTheTimeOut) {
  m_platform.SetDword(L"ServiceReplyTimeout", 1000);
  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  ASSERT_EQ(kSuccess, m_service.Control(KoraProtocol::kControlDelay, 1, KoraProtocol::kOpGenerateTrackingId, 8000));
  char tracking[37];
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_EQ(kNotRunning, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  const ULONGLONG took = ::GetTickCount64() - start;
  EXPECT_GE(took, 900u);
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
}

// The longest of the well-behaved client's calls (a mail to the diagnostics
// plug-in, a rating) made one after another for `milliseconds`.
ULONGLONG LongestCall(const KORA_Context& context, DWORD milliseconds) {
  ULONGLONG longest = 0;
  const ULONGLONG end = ::GetTickCount64() + milliseconds;
  while (::GetTickCount64() < end) {
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"{}", 0));
    EXPECT_EQ(71, RateHost(context, "unknown.test"));
    longest = std::max(longest, ::GetTickCount64() - start);
  }
  return longest;
}

// A port of 127.0.0.1 that nothing listens on (connections are refused).
uint16_t ClosedPort() {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof(address);
  ::bind(probe, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  ::closesocket(probe);
  return ntohs(address.sin_port);
}

// Certificate checks wait on their hosts (up to 10 s each) on a pool of
// their own, never on the pipe workers: while 4 checks of one process, and
// then 32 of four processes, hang on a host that never answers, every other
// request is answered at once and this client's own check still runs; each
// check ends within its 10 s.
TEST_F(KoraServiceAttack, CertificateChecksOfASilentHostDoNotStallOtherClients) {
  KORA_Context context = {};
  Register(context);
  std::printf("no checks: the longest call took %llu ms\n", static_cast<unsigned long long>(LongestCall(context, 1000)));
  const uint16_t closed = ClosedPort();
  const std::wstring ownCheck = L"{\"URL\":\"https://127.0.0.1/\",\"HOSTNAME\":\"127.0.0.1\",\"PORT\":" +
                                std::to_wstring(closed) + L"}";
  const struct {
    int processes;
    int checks;  // each
  } rounds[] = {{1, 4}, {4, 8}};
  for (const auto& round : rounds) {
    std::vector<std::unique_ptr<ChildProcess>> attackers;
    for (int i = 0; i < round.processes; ++i) {
      attackers.emplace_back(new ChildProcess(
          Attacker(), L"certcheck " + Quoted(m_service.Pipe()) + L" " + std::to_wstring(round.checks) + L" 5000"));
    }
    int hanging = 0;
    for (auto& attacker : attackers) {
      ASSERT_TRUE(attacker->WaitForLine("hanging ", 30000)) << attacker->Output();
      const std::string output = attacker->Output();
      hanging += std::atoi(output.c_str() + output.find("hanging ") + 8);
    }
    EXPECT_EQ(round.processes * round.checks, hanging);

    const ULONGLONG longest = LongestCall(context, 2000);
    std::printf("%d checks hanging: the longest call of another client took %llu ms\n", hanging,
                static_cast<unsigned long long>(longest));
    EXPECT_LT(longest, 1000u);
    // This client's own check is run (its host refuses: not reached), not
    // refused as busy.
    int32_t result = 0;
    const ULONGLONG start = ::GetTickCount64();
    EXPECT_EQ(kSuccess, Mail(context, kToolbar, 686, ownCheck, 0, &result));
    EXPECT_EQ(kFail, result);
    EXPECT_LT(::GetTickCount64() - start, 1000u);

    for (auto& attacker : attackers) {
      DWORD exitCode = 1;
      ASSERT_TRUE(attacker->WaitForExit(30000, exitCode));
      const std::string output = attacker->Output();
      const size_t at = output.find("answered ");
      ASSERT_NE(std::string::npos, at) << output;
      int answered = 0;
      unsigned long long took = 0;
      ASSERT_EQ(2, std::sscanf(output.c_str() + at, "answered %d in %llu ms at most:", &answered, &took)) << output;
      EXPECT_LT(took, 10500u) << output;
      // Not reached (0xE0FF0001), or busy (0xE0FF0031) for the one that
      // gave way to this client's check.
      std::istringstream answers(output.substr(output.find(':', at) + 1));
      std::string status, count;
      while (answers >> status >> count) {
        EXPECT_TRUE(status == "0xE0FF0001" || status == "0xE0FF0031") << output;
      }
    }
  }
}

// The plug-in's journal: at most 1 MiB, then it becomes mails.old.log; one
// line per mail a handler answered, whatever its JSON holds; nothing of
// mails without a handler or malformed ones.
TEST_F(KoraServiceAttack, TheMailJournalIsBoundedAndLineSafe) {
  // 400 notices of 8,000 characters: about 3.2 MB of journal before.
  const std::string output = Attack(L"journal " + Quoted(m_service.Pipe()) + L" 400 8000");
  for (const char* line : {"large 400 of 400", "spaced 0x20FF0000", "forged 0xE06A0002", "unhandled 0xE06A0001",
                           "malformed 0xE06A0002"}) {
    EXPECT_NE(std::string::npos, output.find(line)) << line << "\n" << output;
  }
  const std::string journal = TestSupport::ReadFileBytes(m_data / L"mails.log");
  const std::string older = TestSupport::ReadFileBytes(m_data / L"mails.old.log");
  std::printf("mails.log %zu bytes, mails.old.log %zu bytes\n", journal.size(), older.size());
  EXPECT_LE(journal.size(), 1u << 20);
  EXPECT_LE(older.size(), 1u << 20);
  EXPECT_GT(older.size(), 0u);
  // Every line: a handled notice, with its JSON as one compact object.
  std::vector<std::string> lines;
  for (const std::string* file : {&older, &journal}) {
    size_t at = 0;
    while (at < file->size()) {
      const size_t end = file->find("\r\n", at);
      ASSERT_NE(std::string::npos, end) << "the file ends inside a line";
      lines.push_back(file->substr(at, end - at));
      at = end + 2;
    }
  }
  for (const std::string& line : lines) {
    const std::string shown = line.substr(0, 80);
    ASSERT_GT(line.size(), 8u) << shown;
    EXPECT_EQ(std::string::npos, line.find_first_of("\r\n")) << shown;
    EXPECT_TRUE(line.compare(0, 6, "643\t0\t") == 0 || line.compare(0, 6, "645\t0\t") == 0) << shown;
    EXPECT_EQ('{', line[6]) << shown;
    EXPECT_EQ('}', line.back()) << shown;
  }
  EXPECT_GT(lines.size(), 100u);
  EXPECT_EQ(1, std::count(lines.begin(), lines.end(), "645\t0\t{\"a\":1,\"b\":\"two\"}"));
}

}  // namespace
