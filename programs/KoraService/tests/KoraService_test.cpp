// The client library (KoraCli.dll) against the real service process over
// its named pipe: registration, contexts, mails, ratings, configuration
// batches, faults, restarts and load.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "KoraCli.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "kora/ClientCallbacks.h"
#include "kora/ConfigCommand.h"
#include "kora/MailFormat.h"
#include "kora/KoraDataCrypto.h"

using namespace Kora;

namespace {

const char kContextKey[] = "00000003-0002-0001-0000-000000000001";
constexpr uint32_t kDiagnostics = 0x06A4FFFF;
constexpr uint32_t kToolbar = 0x06A40017;

// The callbacks the product client helper gives the library.
void Fill(char* buffer, uint32_t size) { FillCallback(buffer, size); }
int32_t Encrypt(const char* password, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity,
                uint32_t* outputLength) {
  if (password == nullptr) return EncryptCallback(password, data, length, output, capacity, outputLength);
  boost::shared_array<uint8_t> protectedData;
  uint32_t protectedLength = 0;
  if (!KoraDataCrypto::Protect(KoraDataCrypto::kEncrypt, password, data, length, protectedData, protectedLength) ||
      protectedLength > capacity) {
    return static_cast<int32_t>(0xE018001A);
  }
  memcpy(output, protectedData.get(), protectedLength);
  *outputLength = protectedLength;
  return kSuccess;
}

int32_t EncryptWithWrongPassword(const char*, const uint8_t* data, uint32_t length, uint8_t* output, uint32_t capacity,
                                 uint32_t* outputLength) {
  return Encrypt("not the platform password", data, length, output, capacity, outputLength);
}

class KoraServiceTest : public ::testing::Test {
 protected:
  KoraServiceTest() : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"), m_service(m_data.Path()) {
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  }
  ~KoraServiceTest() override { KORA_CLI_UnInit(); }

  // Init, register and make a context; the product ID is returned.
  std::string Register(KORA_Context& context) {
    EXPECT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
    KORA_PRODUCT_INFO product = {};
    wcscpy(product.wszName, L"c11t1100v1.1.0l1p1r1o1");
    product.uiNumber = 1700;
    product.uiValue5 = 5;
    product.uiValue1277 = 1277;
    KORA_PRODUCT_REGISTRATION registration = {};
    EXPECT_EQ(kSuccess, KORA_CLI_RegisterProductInfo(&product, &registration));
    EXPECT_EQ(36u, strlen(registration.szProductId));
    EXPECT_EQ(kSuccess, KORA_CLI_CreateContextWithContextKey(registration.szProductId, kContextKey, &context));
    return registration.szProductId;
  }

  // Sends one mail; returns ExecuteCommand's status, and the mail result and
  // reply text through the outputs.
  int32_t Mail(const KORA_Context& context, uint32_t target, uint32_t code, const std::wstring& json, int32_t mode,
               int32_t* mailResult = nullptr, std::wstring* replyJson = nullptr) {
    KORA_DataHandleWrapper payload, mail;
    if (BuildMail(target, code, &json, mode, payload, mail) < 0) return kBadArgument;

    return ExecuteMail(context, mail, mailResult, replyJson);
  }

  TestSupport::TempFolder m_data;
  TestSupport::ScopedRegKey m_platform;
  ServiceProcess m_service;
};

TEST_F(KoraServiceTest, RegistrationContextsAndMails) {
  ASSERT_TRUE(m_service.Ready());
  KORA_Context context = {};
  const std::string product = Register(context);
  EXPECT_STREQ(kContextKey, context.szContextKey);
  EXPECT_EQ(product, context.szProductId);

  char tracking[37] = {};
  ASSERT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  EXPECT_EQ(36u, strlen(tracking));
  EXPECT_EQ(kBadArgument, KORA_CLI_GenerateTrackingID(tracking, 36));

  int32_t mailResult = 0;
  std::wstring reply;
  ASSERT_EQ(kSuccess, Mail(context, kDiagnostics, 658, L"{\"a\":1}", 0, &mailResult, &reply));
  EXPECT_EQ(kSuccess, mailResult);
  EXPECT_EQ(L"{\"code\":658,\"mode\":0,\"pid\":" + std::to_wstring(::GetCurrentProcessId()) + L",\"tid\":" +
                std::to_wstring(::GetCurrentThreadId()) + L",\"request\":{\"a\":1}}",
            reply);

  // The toolbar's plug-in answers from its reply table and keeps a journal.
  TestSupport::WriteFileBytes(m_data / L"mailreplies.ini",
                              "[Replies]\r\n658={\"WTPState\":true}\r\n[Results]\r\n659=-520159231\r\n");
  ASSERT_EQ(kSuccess, Mail(context, kToolbar, 658, L"{}", 0, &mailResult, &reply));
  EXPECT_EQ(L"{\"WTPState\":true}", reply);
  ASSERT_EQ(kSuccess, Mail(context, kToolbar, 659, L"", 1, &mailResult, &reply));
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0001), mailResult);
  EXPECT_EQ(L"{}", reply);
  EXPECT_EQ("658\t0\t{}\r\n659\t1\t\r\n", TestSupport::ReadFileBytes(m_data / L"mails.log"));
  EXPECT_EQ(kSuccess, Mail(context, 0x1234, 1, L"", 0, &mailResult, &reply));
  EXPECT_EQ(kBadArgument, mailResult);  // nobody serves that target

  ASSERT_EQ(kSuccess, KORA_CLI_DestroyContext(&context));
  ASSERT_EQ(kSuccess, KORA_CLI_ProductLogOff(product.c_str()));
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  EXPECT_EQ(kNotRegistered, KORA_CLI_ProductLogOff(product.c_str()));
  EXPECT_EQ(kSuccess, KORA_CLI_ClientWaitEnding(tracking));
  EXPECT_EQ(kSuccess, KORA_CLI_DestroyTrackingID(tracking));
}

TEST_F(KoraServiceTest, RefusedClientsAndBadArguments) {
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0022), KORA_CLI_InitWithPrepare(Fill, EncryptWithWrongPassword, 0, 0));
  char tracking[37];
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0005), KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  EXPECT_EQ(kBadArgument, KORA_CLI_InitWithPrepare(nullptr, Encrypt, 0, 0));
  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  KORA_Context context = {};
  EXPECT_EQ(kBadArgument, KORA_CLI_CreateContext("short", &context));
  EXPECT_EQ(kNotRegistered, KORA_CLI_CreateContext("00000000-0000-0000-0000-000000000000", &context));
  KORA_PRODUCT_INFO empty = {};
  KORA_PRODUCT_REGISTRATION registration = {};
  EXPECT_EQ(kBadArgument, KORA_CLI_RegisterProductInfo(&empty, &registration));
  wchar_t path[261];
  ASSERT_EQ(kSuccess, KORA_CLI_GetClientPath(path, 261));
  EXPECT_NE(nullptr, wcsstr(path, L"KoraCli.dll"));
}

TEST_F(KoraServiceTest, FaultsBusyNotRegisteredAndDroppedConnections) {
  KORA_Context context = {};
  const std::string product = Register(context);
  ASSERT_EQ(kSuccess, m_service.Control(KoraProtocol::kFaultBusy, 2, KoraProtocol::kOpCreateContext));
  KORA_Context second = {};
  EXPECT_EQ(kBusy, KORA_CLI_CreateContext(product.c_str(), &second));
  EXPECT_EQ(kBusy, KORA_CLI_CreateContext(product.c_str(), &second));
  EXPECT_EQ(kSuccess, KORA_CLI_CreateContext(product.c_str(), &second));

  ASSERT_EQ(kSuccess, m_service.Control(KoraProtocol::kFaultNotRegistered, 1, KoraProtocol::kOpExecuteCommand));
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));

  ASSERT_EQ(kSuccess, m_service.Control(KoraProtocol::kFaultDrop, 1, KoraProtocol::kOpExecuteCommand));
  EXPECT_EQ(kNotRunning, Mail(context, kDiagnostics, 1, L"", 0));
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));  // a fresh connection
}

TEST_F(KoraServiceTest, RestartForgetsTheProductAndTheClientRecovers) {
  KORA_Context context = {};
  Register(context);
  ASSERT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));
  m_service.Stop();
  EXPECT_EQ(kNotRunning, Mail(context, kDiagnostics, 1, L"", 0));
  m_service.Start();
  ASSERT_TRUE(m_service.Ready());
  // The client library shakes hands again by itself; the product is gone.
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  KORA_Context fresh = {};
  Register(fresh);
  EXPECT_EQ(kSuccess, Mail(fresh, kDiagnostics, 1, L"", 0));
}

TEST(KoraServiceAbsent, NotRunning) {
  TestSupport::ScopedRegKey platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", L"\\\\.\\pipe\\KoraTest-nobody-listens");
  EXPECT_EQ(kNotRunning, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
}

TEST_F(KoraServiceTest, UrlRatingBatch) {
  TestSupport::WriteFileBytes(m_data / L"ratings.ini",
                              "[Ratings]\r\nbad.test=10,0,27 40\r\ngood.test=95\r\nbroken.test=0,E00E0003\r\n");
  KORA_Context context = {};
  Register(context);
  KORA_DataHandleWrapper batch(0x10014);
  const char* hosts[] = {"bad.test", "good.test", "unknown.test", "broken.test"};
  KORA_Msg_PutUInt32(batch.Get(), 0x20A38, 4);
  for (const char* host : hosts) {
    KORA_DataHandleWrapper url(0x101BA);
    KORA_Msg_PutUInt32(url.Get(), 0x20001, 0);
    KORA_Msg_PutUInt32(url.Get(), 0x207D0, 0);
    KORA_Msg_PutUInt32(url.Get(), 0x20A56, 0);
    KORA_Msg_PutString(url.Get(), 0x20B07, host, KORA_MSG_NUL_TERMINATED);
    KORA_Msg_PutString(url.Get(), 0x20B08, "/page", KORA_MSG_NUL_TERMINATED);
    const uint16_t port = 80;
    KORA_Msg_PutBinary(url.Get(), 0x20A92, &port, 2);
    KORA_Msg_PutData(batch.Get(), url.Get());
  }
  KORA_COMMAND command = {};
  command.context = context;
  command.uiCommand = 0x20E00016;
  command.uiValue = 1;
  KORA_Msg_DuplicateDataHandle(batch.Get(), &command.hData);
  KORA_COMMAND_RESULT result = {};
  ASSERT_EQ(kSuccess, KORA_CLI_ExecuteCommand(&command, 0, &result));
  KORA_CLI_DestroyDataHandle(&command.hData);
  uint32_t count = 0;
  KORA_Msg_GetUInt32At(result.hData, 0x20A38, 0, &count);
  ASSERT_EQ(4u, count);
  struct Expected {
    uint8_t score;
    int32_t status;
    std::vector<int8_t> categories;
  } expected[] = {{10, 0, {0x27, 0x40}}, {95, 0, {}}, {71, 0, {}}, {0, static_cast<int32_t>(0xE00E0003), {}}};
  for (uint32_t i = 0; i < count; ++i) {
    KORA_DataHandleWrapper record;
    ASSERT_GE(KORA_Msg_GetDataAt(result.hData, 0x101B8, i, record.Put()), 0);
    uint8_t score = 0;
    uint32_t length = 0;
    int32_t status = 1;
    KORA_Msg_GetBinaryAt(record.Get(), 0x20AA7, 0, &score, 1, &length);
    KORA_Msg_GetInt32At(record.Get(), 0x20AA0, 0, &status);
    int8_t categories[4] = {};
    length = 0;
    KORA_Msg_GetBinaryAt(record.Get(), 0x20B09, 0, categories, 4, &length);
    EXPECT_EQ(expected[i].score, score) << hosts[i];
    EXPECT_EQ(expected[i].status, status) << hosts[i];
    EXPECT_EQ(expected[i].categories, std::vector<int8_t>(categories, categories + length)) << hosts[i];
  }
  KORA_CLI_DestroyDataHandle(&result.hData);
}

TEST_F(KoraServiceTest, UrlFilterConfigurationBatches) {
  TestSupport::WriteFileBytes(m_data / L"urlfilter.ini",
                              "[Filter]\r\nScoreOn=1\r\nScoreThreshold=60\r\nWhitelistMode=2\r\nGroupsA=Adult,Gambling\r\n"
                              "[Uuc]\r\nUntestedOn=1\r\nUntestedEnabled=1\r\n"
                              "[Groups]\r\nAdult=1,2,3\r\nGambling=2A\r\n"
                              "[Blacklist]\r\nhttp://blocked.test/\r\n");
  KORA_Context context = {};
  Register(context);
  struct Query {
    uint32_t configId;
    std::function<void(KORA_DATA_HANDLE)> fill;
    std::function<void(KORA_DATA_HANDLE)> check;
  };
  auto url = [](const char* text) {
    return [text](KORA_DATA_HANDLE request) {
      KORA_Msg_PutUInt32(request, 0x207D0, 1);  // blacklist
      KORA_DataHandleWrapper record(0x10065);
      KORA_Msg_PutUInt32(record.Get(), 0x20001, 0);
      char bytes[2084] = {};
      strncpy(bytes, text, sizeof(bytes) - 1);
      KORA_Msg_PutBinary(record.Get(), 0x20AA1, bytes, sizeof(bytes));
      KORA_Msg_PutData(request, record.Get());
    };
  };
  auto found = [](int32_t expected) {
    return [expected](KORA_DATA_HANDLE result) {
      int32_t value = -1;
      KORA_Msg_GetInt32At(result, 0x20ACD, 0, &value);
      EXPECT_EQ(expected, value);
    };
  };
  const Query queries[] = {
      {0x10A80903, nullptr,
       [](KORA_DATA_HANDLE r) {
         uint32_t scoreOn = 0, threshold = 0;
         KORA_Msg_GetUInt32At(r, 0x20AE7, 0, &scoreOn);
         KORA_Msg_GetUInt32At(r, 0x20AE8, 0, &threshold);
         EXPECT_EQ(1u, scoreOn);
         EXPECT_EQ(60u, threshold);
         char groups[768] = {};
         uint32_t length = 0;
         KORA_Msg_GetStringAt(r, 0x20ADE, 0, groups, sizeof(groups), &length);
         EXPECT_STREQ("Adult,Gambling", groups);
       }},
      {0x10A80907, [](KORA_DATA_HANDLE q) { KORA_Msg_PutInt32(q, 0x20A38, 10); },
       [](KORA_DATA_HANDLE r) {
         uint32_t count = 0;
         KORA_Msg_GetUInt32At(r, 0x20A38, 0, &count);
         EXPECT_EQ(2u, count);
         uint32_t records = 0;
         KORA_Msg_GetSizeOf(r, 0x10066, &records);
         EXPECT_EQ(2u, records);
       }},
      {0x10A8090B, url("http://blocked.test/page"), found(1)},
      {0x10A8090C, nullptr,
       [](KORA_DATA_HANDLE r) {
         uint32_t mode = 0;
         KORA_Msg_GetUInt32At(r, 0x208FC, 0, &mode);
         EXPECT_EQ(2u, mode);
       }},
      {0x10A80910, url("http://blocked.test/page"), found(0)},
      {0x10A80913, nullptr,
       [](KORA_DATA_HANDLE r) {
         int32_t a = 0, b = 0, c = 1;
         KORA_Msg_GetInt32At(r, 0x20A2A, 0, &a);
         KORA_Msg_GetInt32At(r, 0x20B0C, 0, &b);
         KORA_Msg_GetInt32At(r, 0x20AF2, 0, &c);
         EXPECT_EQ(1, a);
         EXPECT_EQ(1, b);
         EXPECT_EQ(0, c);
       }},
  };
  struct Checker : KoraPxHelperConfigCallback {
    std::function<void(KORA_DATA_HANDLE)> check;
    bool called = false;
    void Parse(KORA_DATA_HANDLE result) override {
      called = true;
      check(result);
    }
  };
  for (const Query& query : queries) {
    KORA_DataHandleWrapper request(0x10014);
    if (query.fill) query.fill(request.Get());
    Checker parse;
    parse.check = query.check;
    KoraPxHelperConfig run(&context, 4, query.configId, request, &KORA_CLI_GetConfig, parse);
    EXPECT_EQ(kSuccess, run.Status()) << std::hex << query.configId;
    EXPECT_TRUE(parse.called);
  }
}

TEST_F(KoraServiceTest, ManyThreadsEveryReplyToItsCaller) {
  KORA_Context context = {};
  Register(context);
  constexpr int kThreads = 8;
  constexpr int kCommands = 2000;
  std::atomic<int> mismatches{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCommands; ++i) {
        const std::wstring request = L"{\"t\":" + std::to_wstring(t) + L",\"i\":" + std::to_wstring(i) + L"}";
        std::wstring reply;
        int32_t mailResult = 0;
        if (Mail(context, kDiagnostics, 600 + t, request, 0, &mailResult, &reply) < 0) {
          ++failures;
        } else if (reply.find(L"\"request\":" + request) == std::wstring::npos ||
                   reply.find(L"\"code\":" + std::to_wstring(600 + t)) == std::wstring::npos) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mismatches.load());
}

// Several client processes at once: copies of this test program, each with
// its own threads, against one service.
TEST(KoraLoadChild, DISABLED_Mails) {
  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, L"child");
  KORA_PRODUCT_REGISTRATION registration = {};
  ASSERT_EQ(kSuccess, KORA_CLI_RegisterProductInfo(&product, &registration));
  KORA_Context context = {};
  ASSERT_EQ(kSuccess, KORA_CLI_CreateContext(registration.szProductId, &context));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        KORA_DataHandleWrapper payload(0x10014), mail(0x10014);
        const std::wstring request = L"{\"p\":" + std::to_wstring(::GetCurrentProcessId()) + L",\"i\":" +
                                     std::to_wstring(t * 1000 + i) + L"}";
        KORA_Msg_PutUInt32(payload.Get(), 0xE0001, kDiagnostics);
        KORA_Msg_PutUInt32(payload.Get(), 0xE000F, 1);
        KORA_Msg_PutWString(payload.Get(), 0xE001F, request.c_str(), KORA_MSG_NUL_TERMINATED);
        KORA_Msg_PutUInt32(mail.Get(), 0xE001D, 0x10014);
        KORA_Msg_PutData(mail.Get(), payload.Get());
        KORA_COMMAND command = {};
        command.context = context;
        command.uiCommand = 0x2051;
        KORA_Msg_DuplicateDataHandle(mail.Get(), &command.hData);
        KORA_COMMAND_RESULT result = {};
        const int32_t status = KORA_CLI_ExecuteCommand(&command, 0, &result);
        KORA_CLI_DestroyDataHandle(&command.hData);
        KORA_DataHandleWrapper reply;
        wchar_t text[512] = {};
        uint32_t length = 0;
        if (status < 0 || KORA_Msg_GetDataAt(result.hData, 0x10014, 0, reply.Put()) < 0 ||
            KORA_Msg_GetWStringAt(reply.Get(), 0xE001F, 0, text, 512, &length) < 0 ||
            std::wstring(text).find(request) == std::wstring::npos) {
          ++bad;
        }
        KORA_CLI_DestroyDataHandle(&result.hData);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, bad.load());
  KORA_CLI_UnInit();
}

TEST_F(KoraServiceTest, SeveralClientProcessesAtOnce) {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::vector<std::thread> children;
  std::vector<TestSupport::ProcessResult> results(3);
  for (size_t c = 0; c < results.size(); ++c) {
    children.emplace_back([&, c] {
      results[c] = TestSupport::RunProcess(self, L"--gtest_also_run_disabled_tests --gtest_filter=KoraLoadChild.*");
    });
  }
  for (auto& child : children) child.join();
  for (const auto& result : results) {
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("[  PASSED  ] 1 test"));
  }
}

}  // namespace

namespace {

// The service also runs under the service control manager.
TEST(KoraServiceControlManager, InstallStartStopUninstall) {
  TestSupport::TempFolder data;
  TestSupport::ScopedRegKey platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
  const std::wstring pipe = L"\\\\.\\pipe\\KoraTest-scm-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring exe = TestSupport::ExeFolder() + L"KoraService.exe";
  TestSupport::RunProcess(exe, L"--uninstall");  // a leftover of an interrupted run
  ASSERT_EQ(0u, TestSupport::RunProcess(exe, L"--install --pipe \"" + pipe + L"\" --data \"" + data.Path() + L"\"")
                    .exitCode);
  struct Uninstall {
    std::wstring exe;
    ~Uninstall() { TestSupport::RunProcess(exe, L"--uninstall"); }
  } uninstall{exe};
  SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(nullptr, manager);
  // A fresh prefix's service manager may need a moment before it lists a new service.
  SC_HANDLE service = nullptr;
  for (int attempt = 0; attempt < 50 && service == nullptr; ++attempt) {
    service = ::OpenServiceW(manager, L"KoraService", SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) ::Sleep(100);
  }
  ASSERT_NE(nullptr, service) << ::GetLastError();
  EXPECT_TRUE(::StartServiceW(service, 0, nullptr));

  ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", pipe.c_str());
  int32_t status = kNotRunning;
  for (int attempt = 0; attempt < 100 && status == kNotRunning; ++attempt) {
    status = KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0);
    if (status == kNotRunning) ::Sleep(50);
  }
  EXPECT_EQ(kSuccess, status);
  char tracking[37] = {};
  EXPECT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  KORA_CLI_UnInit();

  SERVICE_STATUS state = {};
  EXPECT_TRUE(::ControlService(service, SERVICE_CONTROL_STOP, &state));
  for (int attempt = 0; attempt < 100 && state.dwCurrentState != SERVICE_STOPPED; ++attempt) {
    ::Sleep(50);
    ::QueryServiceStatus(service, &state);
  }
  EXPECT_EQ(static_cast<DWORD>(SERVICE_STOPPED), state.dwCurrentState);
  ::CloseServiceHandle(service);
  ::CloseServiceHandle(manager);
}

}  // namespace
