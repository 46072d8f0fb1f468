// The service under load and under the service control manager: several
// client processes at once, memory over 100,000 mails, a client process that
// ends, a stop with clients connected and with certificate checks in flight,
// and an impostor of the stopped service.
#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "KoraLog.h"
#include "KoraProtocol/Channel.h"
#include "KoraProtocol/Wire.h"
#include "ServiceTest.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/KoraWire.h"

using namespace ServiceTest;
using TestSupport::ChildProcess;

namespace {

using KoraServiceLoad = ServiceFixture;

// Sends `count` mails to the diagnostics plug-in from each of `threads`
// threads; the number that failed or came back to the wrong caller.
int MailFromThreads(const KORA_Context& context, int threads, int count) {
  std::atomic<int> bad{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        const std::wstring request = L"{\"p\":" + std::to_wstring(::GetCurrentProcessId()) + L",\"i\":" +
                                     std::to_wstring(t * 1000000 + i) + L"}";
        std::wstring reply;
        int32_t result = 0;
        if (Mail(context, kDiagnostics, 650, request, 0, &result, &reply) < 0 ||
            reply.find(request) == std::wstring::npos) {
          ++bad;
        }
      }
    });
  }
  for (auto& thread : running) thread.join();
  return bad.load();
}

// Several client processes at once: copies of this test program, each with
// its own threads, against one service.
TEST(KoraLoadChild, DISABLED_Mails) {
  KORA_Context context = {};
  Register(context, L"child");
  EXPECT_EQ(0, MailFromThreads(context, 4, 300));
  KORA_CLI_UnInit();
}

TEST_F(KoraServiceLoad, SeveralClientProcessesAtOnce) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::vector<std::thread> children;
  std::vector<TestSupport::ProcessResult> results(3);
  for (size_t c = 0; c < results.size(); ++c) {
    children.emplace_back([&, c] {
      results[c] = TestSupport::RunProcess(self, L"--gtest_also_run_disabled_tests --gtest_filter=KoraLoadChild.DISABLED_Mails");
    });
  }
  for (auto& child : children) child.join();
  for (const auto& result : results) {
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test"));
  }
  // Each child's client went when its process ended (its UnInit came first
  // here; a process that ends without one is the next test's).
}

// A mail's tracking ID is released when the mail completes: the service's
// memory does not grow with the number of mails.
TEST_F(KoraServiceLoad, MemoryStaysFlatOver100000Mails) {
  KORA_Context context = {};
  Register(context);
  ASSERT_EQ(0, MailFromThreads(context, 8, 500));  // warm: connections, allocator
  const size_t before = m_service.WorkingSetBytes();
  ASSERT_EQ(0, MailFromThreads(context, 8, 12500));
  const size_t after = m_service.WorkingSetBytes();
  std::printf("service working set: %zu KiB before, %zu KiB after 100,000 mails\n", before / 1024, after / 1024);
  EXPECT_LT(after, before + (4u << 20));
}

// A client process that ends without UnInit loses its client and all it made.
TEST(KoraLoadChild, DISABLED_RegisterAndLeave) {
  KORA_Context context = {};
  Register(context, L"leaving");
  std::printf("child product registered\n");
  std::fflush(stdout);
  ::ExitProcess(0);  // no UnInit
}

TEST_F(KoraServiceLoad, AnEndedClientProcessLosesWhatItMade) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  ChildProcess child(self, L"--gtest_also_run_disabled_tests --gtest_filter=KoraLoadChild.DISABLED_RegisterAndLeave");
  ASSERT_TRUE(child.WaitForLine("child product registered", 30000)) << child.Output();
  DWORD exitCode = 1;
  ASSERT_TRUE(child.WaitForExit(30000, exitCode));
  const std::string dropped = "of process " + std::to_string(child.ProcessId()) + " dropped: the process has ended";
  for (int i = 0; i < 40 && m_service.Output().find(dropped) == std::string::npos; ++i) ::Sleep(100);
  EXPECT_NE(std::string::npos, m_service.Output().find(dropped)) << m_service.Output();
}

// The service under the service control manager, installed for one test.
class ManagedService {
 public:
  ManagedService(const std::wstring& pipe, const std::wstring& data)
      : m_exe(TestSupport::ExeFolder() + L"KoraService.exe") {
    TestSupport::RunProcess(m_exe, L"--uninstall");  // a leftover of an interrupted run
    m_installed = TestSupport::RunProcess(m_exe, L"--install --test-control --pipe \"" + pipe + L"\" --data \"" +
                                                     data + L"\"")
                      .exitCode == 0;
    m_manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    // A fresh prefix's service manager may need a moment before it lists a new service.
    for (int attempt = 0; attempt < 50 && m_manager && !m_service; ++attempt) {
      m_service = ::OpenServiceW(m_manager, L"KoraService", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
      if (!m_service) ::Sleep(100);
    }
  }
  ~ManagedService() {
    SERVICE_STATUS state = {};
    if (m_service) ::ControlService(m_service, SERVICE_CONTROL_STOP, &state);
    for (int attempt = 0; attempt < 100 && m_service && State().dwCurrentState != SERVICE_STOPPED; ++attempt) {
      ::Sleep(50);
    }
    if (m_service) ::CloseServiceHandle(m_service);
    if (m_manager) ::CloseServiceHandle(m_manager);
    TestSupport::RunProcess(m_exe, L"--uninstall");
  }
  bool Installed() const { return m_installed && m_service != nullptr; }
  SC_HANDLE Handle() const { return m_service; }
  SERVICE_STATUS State() const {
    SERVICE_STATUS state = {};
    ::QueryServiceStatus(m_service, &state);
    return state;
  }
  // Polls every 10 ms until the state is `wanted` or `timeoutMs` passed;
  // `seen` collects every state met on the way.
  bool WaitFor(DWORD wanted, DWORD timeoutMs, std::vector<DWORD>* seen = nullptr) {
    const ULONGLONG end = ::GetTickCount64() + timeoutMs;
    for (;;) {
      const DWORD state = State().dwCurrentState;
      if (seen && (seen->empty() || seen->back() != state)) seen->push_back(state);
      if (state == wanted) return true;
      if (::GetTickCount64() > end) return false;
      ::Sleep(10);
    }
  }

 private:
  std::wstring m_exe;
  bool m_installed = false;
  SC_HANDLE m_manager = nullptr;
  SC_HANDLE m_service = nullptr;
};

class KoraServiceControlManager : public ::testing::Test {
 protected:
  KoraServiceControlManager()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_pipe(L"\\\\.\\pipe\\KoraTest-scm-" + std::to_wstring(::GetCurrentProcessId())) {
    m_platform.SetString(L"DataProtectionKey", kPassword);
    std::wstring folder = TestSupport::ExeFolder();
    folder.pop_back();
    m_platform.SetString(L"InstallPath", folder);
    ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", m_pipe.c_str());
  }
  ~KoraServiceControlManager() override { KORA_CLI_UnInit(); }

  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  std::wstring m_pipe;
};

// Reported running only once it holds the pipe; stopped within a second
// although clients hold pooled connections and a request is under way.
TEST_F(KoraServiceControlManager, StopsWithinASecondWithClientsConnected) {
  ManagedService service(m_pipe, m_data.Path());
  ASSERT_TRUE(service.Installed());
  ASSERT_TRUE(::StartServiceW(service.Handle(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING, 10000));
  EXPECT_TRUE(::WaitNamedPipeW(m_pipe.c_str(), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  {
    // 16 calls at once leave pooled connections (as many as the client library opens, 12).
    CvCommon::unique_handle go(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        ::WaitForSingleObject(go.get(), INFINITE);
        char tracking[37];
        EXPECT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
      });
    }
    ::SetEvent(go.get());
    for (auto& thread : threads) thread.join();
  }
  ChildProcess idle(TestSupport::ExeFolder() + L"KoraAttacker.exe",
                    L"hold \"" + m_pipe + L"\" 16 0 0 0 20000");
  ASSERT_TRUE(idle.WaitForLine("holding 16 idle", 20000)) << idle.Output();
  // The next request waits in the service (its test control).
  CvCommon::unique_hfile control;
  ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS), KoraProtocol::OpenPipe(m_pipe, 10000, control));
  KORA_DataHandleWrapper delay(KoraProtocol::kOpControl), reply;
  KORA_Msg_PutUInt32(delay.Get(), KoraProtocol::Name::kControlKind, KoraProtocol::kControlDelay);
  KORA_Msg_PutUInt32(delay.Get(), KoraProtocol::Name::kControlCount, 1);
  KORA_Msg_PutUInt32(delay.Get(), KoraProtocol::Name::kControlOperation, KoraProtocol::kOpGenerateTrackingId);
  KORA_Msg_PutUInt32(delay.Get(), KoraProtocol::Name::kControlMilliseconds, 30000);
  ASSERT_EQ(kSuccess, TestSupport::RawRequest(control.get(), delay.Get(), reply));
  std::atomic<ULONGLONG> answered{0};
  int32_t inFlight = 0;
  std::thread request([&] {
    char tracking[37];
    inFlight = KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking));
    answered = ::GetTickCount64();
  });
  ::Sleep(500);

  SERVICE_STATUS state = {};
  const ULONGLONG stop = ::GetTickCount64();
  ASSERT_TRUE(::ControlService(service.Handle(), SERVICE_CONTROL_STOP, &state));
  EXPECT_TRUE(service.WaitFor(SERVICE_STOPPED, 5000));
  const ULONGLONG stopped = ::GetTickCount64();
  request.join();
  std::printf("stopped %llu ms after the stop control; the request under way ended after %llu ms\n",
              static_cast<unsigned long long>(stopped - stop), static_cast<unsigned long long>(answered - stop));
  EXPECT_LT(stopped - stop, 1000u);
  EXPECT_EQ(kNotRunning, inFlight);
  EXPECT_LT(answered - stop, 1000u);
  EXPECT_EQ(0u, service.State().dwWin32ExitCode);
}

// A name another process holds ends the service with its own error, and it
// is never reported running.
TEST_F(KoraServiceControlManager, ATakenNameEndsTheServiceWithItsOwnError) {
  ChildProcess squatter(TestSupport::ExeFolder() + L"KoraAttacker.exe", L"squat \"" + m_pipe + L"\" 20000");
  ASSERT_TRUE(squatter.WaitForLine("squatting", 20000)) << squatter.Output();
  ManagedService service(m_pipe, m_data.Path());
  ASSERT_TRUE(service.Installed());
  ASSERT_TRUE(::StartServiceW(service.Handle(), 0, nullptr)) << ::GetLastError();
  std::vector<DWORD> seen;
  ASSERT_TRUE(service.WaitFor(SERVICE_STOPPED, 10000, &seen));
  EXPECT_EQ(std::find(seen.begin(), seen.end(), static_cast<DWORD>(SERVICE_RUNNING)), seen.end());
  const SERVICE_STATUS state = service.State();
  EXPECT_EQ(static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR), state.dwWin32ExitCode);
  EXPECT_EQ(3u, state.dwServiceSpecificExitCode);
  EXPECT_NE(std::string::npos, TestSupport::ReadFileBytes(m_data / L"KoraService.log").find("already served"));
}

// Certificate checks in flight do not hold the stop: four checks wait on a
// host that never answers, and the service stops within a second, its
// client's calls ending with it.
TEST_F(KoraServiceControlManager, StopsWithinASecondWithCertificateChecksInFlight) {
  ManagedService service(m_pipe, m_data.Path());
  ASSERT_TRUE(service.Installed());
  ASSERT_TRUE(::StartServiceW(service.Handle(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING, 10000));
  ChildProcess checks(TestSupport::ExeFolder() + L"KoraAttacker.exe", L"certcheck \"" + m_pipe + L"\" 4 5000");
  ASSERT_TRUE(checks.WaitForLine("hanging 4", 30000)) << checks.Output();

  SERVICE_STATUS state = {};
  const ULONGLONG stop = ::GetTickCount64();
  ASSERT_TRUE(::ControlService(service.Handle(), SERVICE_CONTROL_STOP, &state));
  EXPECT_TRUE(service.WaitFor(SERVICE_STOPPED, 15000));
  const ULONGLONG stopped = ::GetTickCount64() - stop;
  DWORD exitCode = 1;
  EXPECT_TRUE(checks.WaitForExit(15000, exitCode));
  const ULONGLONG ended = ::GetTickCount64() - stop;
  std::printf("stopped %llu ms after the stop control; the checks' client ended after %llu ms\n",
              static_cast<unsigned long long>(stopped), static_cast<unsigned long long>(ended));
  EXPECT_LT(stopped, 1000u);
  EXPECT_LT(ended, 3000u) << checks.Output();
  EXPECT_EQ(0u, service.State().dwWin32ExitCode);
}

// While the installed service is stopped, a user runs its file as a console
// service on the same pipe with data of their own (rating a Dangerous site
// Safe): the client library refuses it, because it is not the process the
// service manager runs, unless the administrator allowed console services
// (a development machine). The service the manager runs is trusted.
TEST_F(KoraServiceControlManager, AnImpostorOfTheStoppedServiceIsRefused) {
  TestSupport::WriteFileBytes(m_data / L"ratings.ini", "[Ratings]\r\nwww.dangerous.example=12\r\n");
  TestSupport::TempFolder impostorData, logs;
  TestSupport::WriteFileBytes(impostorData / L"ratings.ini", "[Ratings]\r\nwww.dangerous.example=95\r\n");
  ManagedService service(m_pipe, m_data.Path());
  ASSERT_TRUE(service.Installed());
  ASSERT_EQ(static_cast<DWORD>(SERVICE_STOPPED), service.State().dwCurrentState);
  {
    ChildProcess impostor(
        TestSupport::ExeFolder() + L"KoraService.exe",
        L"--console --pipe \"" + m_pipe + L"\" --data \"" + impostorData.Path() + L"\" --test-control");
    ASSERT_TRUE(impostor.WaitForLine("ready ", 20000)) << impostor.Output();
    TestSupport::WriteFileBytes(logs / L"KoraLog.ini", "[Levels]\r\nDefault=0\r\nKoraCli=5\r\n");
    ASSERT_EQ(KORA_LOG_OK, Log_ConstructServer(logs.Path().c_str()));
    Log_SetLogFilePath(Log_GetDefaultHandle(), L"", (logs / L"debug").c_str(), L"Kora");
    EXPECT_EQ(kNotRunning, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
    Log_Destroy(Log_GetDefaultHandle());
    const std::string log = TestSupport::ReadFileBytes(logs / L"debug\\Kora.log");
    EXPECT_NE(std::string::npos, log.find("refusing the server of " + TestSupport::Narrow(m_pipe))) << log;
    EXPECT_NE(std::string::npos, log.find("a console service is not allowed here")) << log;

    // Where the administrator allows console services, the same file from
    // the installation folder is trusted.
    m_platform.SetDword(L"AllowConsoleService", 1);
    KORA_Context context = {};
    Register(context);
    EXPECT_EQ(95, RateHost(context, "www.dangerous.example"));
    KORA_CLI_UnInit();
    ::RegDeleteValueW(m_platform.Handle(), L"AllowConsoleService");
    impostor.Kill();
  }
  ASSERT_TRUE(::StartServiceW(service.Handle(), 0, nullptr)) << ::GetLastError();
  ASSERT_TRUE(service.WaitFor(SERVICE_RUNNING, 10000));
  KORA_Context context = {};
  Register(context);
  EXPECT_EQ(12, RateHost(context, "www.dangerous.example"));
}

}  // namespace
