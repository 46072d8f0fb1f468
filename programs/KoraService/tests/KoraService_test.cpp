// The client library (KoraCli.dll) against the real service process over
// its named pipe: registration, contexts, the product plug-ins' mails,
// ratings, configuration batches, faults and restarts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "KoraCodec/ToolbarMails.h"
#include "KoraProtocol/Wire.h"
#include "ServiceTest.h"
#include "kora/ConfigCommand.h"

using namespace ServiceTest;

namespace {

using KoraServiceTest = ServiceFixture;

TEST_F(KoraServiceTest, RegistrationContextsAndMails) {
  ASSERT_TRUE(m_service.Ready());
  KORA_Context context = {};
  // Register fills the context with the fixture's context key and the product ID it returns, so
  // both fields are checked against what the service handed out.
  const std::string product = Register(context);
  EXPECT_STREQ(kContextKey, context.szContextKey);
  EXPECT_EQ(product, context.szProductId);

  // The buffer holds a 36-character ID plus its terminator, so a capacity of 36 has no room for
  // the terminator and is refused with kBadArgument.
  char tracking[37] = {};
  ASSERT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  EXPECT_EQ(36u, strlen(tracking));
  EXPECT_EQ(kBadArgument, KORA_CLI_GenerateTrackingID(tracking, 36));

  int32_t mailResult = 0;
  std::wstring reply;
  // The diagnostics target echoes back the mail's code, its mode, the caller's process and thread
  // IDs and the request. The exact reply therefore shows that every field crossed the pipe
  // unchanged.
  ASSERT_EQ(kSuccess, Mail(context, kDiagnostics, 658, L"{\"a\":1}", 0, &mailResult, &reply));
  EXPECT_EQ(kSuccess, mailResult);
  EXPECT_EQ(L"{\"code\":658,\"mode\":0,\"pid\":" + std::to_wstring(::GetCurrentProcessId()) + L",\"tid\":" +
                std::to_wstring(::GetCurrentThreadId()) + L",\"request\":{\"a\":1}}",
            reply);

  // The toolbar's plug-in: a mail ID without a handler is answered with the
  // plug-in's status and an empty object; with the test fixture, IDs listed
  // in mailreplies.ini are answered from there; a one-way mail gets its
  // result and no reply text; the mails the fixture (or a handler) answered
  // are journaled, those without a handler are not.
  TestSupport::WriteFileBytes(m_data / L"mailreplies.ini",
                              "[Replies]\r\n658={\"WTPState\":true}\r\n700={\"x\":1}\r\n[Results]\r\n659=-520159231\r\n");
  // Each row holds one toolbar mail (its code and mode) and what must come back: the mail result
  // and the reply text, which is empty for one-way mode 1.
  struct Row {
    uint32_t code;
    int32_t mode;
    int32_t result;
    const wchar_t* reply;
  } rows[] = {
      {658, 0, kSuccess, L"{\"WTPState\":true}"},
      {659, 1, static_cast<int32_t>(0xE0FF0001), L""},
      {660, 0, static_cast<int32_t>(0xE06A0001), L"{}"},
      {661, 1, static_cast<int32_t>(0xE06A0001), L""},
      {700, 0, static_cast<int32_t>(0xE06A0001), L"{}"},  // outside 641-689: no table entry, listed or not
  };
  for (const Row& row : rows) {
    ASSERT_EQ(kSuccess, Mail(context, kToolbar, row.code, L"{}", row.mode, &mailResult, &reply)) << row.code;
    EXPECT_EQ(row.result, mailResult) << row.code;
    EXPECT_EQ(row.reply, reply) << row.code;
  }
  // Only 658 and 659 are journaled, each as code, mode and request separated by tabs and ending in
  // CRLF. 660 and 661 have no handler, and 700 is outside the plug-in's range, so none of them
  // leaves a line.
  EXPECT_EQ("658\t0\t{}\r\n659\t1\t{}\r\n", TestSupport::ReadFileBytes(m_data / L"mails.log"));
  // The transport call succeeds while the mail result carries the refusal. A nonzero target with
  // no server is not a transport error.
  EXPECT_EQ(kSuccess, Mail(context, 0x1234, 1, L"", 0, &mailResult, &reply));
  EXPECT_EQ(kBadArgument, mailResult);  // nobody serves that target

  // Destroying the context and logging the product off makes every later use of them fail. The
  // second log-off shows the product is gone for good.
  ASSERT_EQ(kSuccess, KORA_CLI_DestroyContext(&context));
  ASSERT_EQ(kSuccess, KORA_CLI_ProductLogOff(product.c_str()));
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  EXPECT_EQ(kNotRegistered, KORA_CLI_ProductLogOff(product.c_str()));
  // This tracking ID has no request under way, so the wait returns at once. After it is destroyed,
  // the same ID is unknown and a second destroy is refused.
  EXPECT_EQ(kSuccess, KORA_CLI_ClientWaitEnding(tracking));
  EXPECT_EQ(kSuccess, KORA_CLI_DestroyTrackingID(tracking));
  EXPECT_EQ(kBadArgument, KORA_CLI_DestroyTrackingID(tracking));
}

// The toolbar plug-in's handler table against the mail vocabulary both ends
// include (KoraCodec/ToolbarMails.h): every mail the toolbar sends has a
// handler, and no other ID of the plug-in's range has one. The request, an
// array where every handler takes an object, is refused by each handler
// without storing anything; a mail without a handler says so.
TEST_F(KoraServiceTest, ToolbarPluginServesExactlyTheToolbarsMails) {
  ASSERT_TRUE(m_service.Ready());
  KORA_Context context = {};
  Register(context);
  const auto& sent = ToolbarMail::kAllIds;
  const int32_t kNoHandler = static_cast<int32_t>(0xE06A0001);
  // The loop walks the plug-in's range inclusively. An ID counts as sent by the toolbar only if
  // the shared vocabulary lists it.
  for (uint32_t id = ToolbarMail::kFirstId; id <= ToolbarMail::kLastId; ++id) {
    const bool toolbarSends = std::find(std::begin(sent), std::end(sent), id) != std::end(sent);
    int32_t mailResult = 0;
    // "[]" is a JSON array, never an object. Any handler should therefore refuse it before acting,
    // and the result tells a refusing handler (negative, but not kNoHandler) apart from a missing
    // one.
    ASSERT_EQ(kSuccess, Mail(context, ToolbarMail::kTarget, id, L"[]", 0, &mailResult)) << id;
    if (toolbarSends) {
      EXPECT_GT(0, mailResult) << id << ": a handler took a request that is not an object";
      EXPECT_NE(kNoHandler, mailResult) << id << ": the toolbar sends this mail, the plug-in has no handler";
    } else {
      EXPECT_EQ(kNoHandler, mailResult) << id << ": the plug-in serves a mail the toolbar does not send";
    }
  }
}

// A user's end waits for its own requests only: in a process that serves
// several callers (the broker), one caller's client helper must not wait
// for another caller's slow request. (The last UnInit, in the fixture's
// end, still waits for every request under way.)
TEST_F(KoraServiceTest, WaitEndingWaitsForItsOwnRequestsOnly) {
  ASSERT_TRUE(m_service.Ready());
  KORA_Context context = {};
  Register(context);
  using Clock = std::chrono::steady_clock;
  // The service is asked to hold an ExecuteCommand for 6000 ms. The slow mail below then stays
  // under way while this thread waits on a tracking ID of its own.
  ASSERT_EQ(kSuccess, m_service.Control(KoraProtocol::kControlDelay, 1, KoraProtocol::kOpExecuteCommand, 6000));
  Clock::time_point slowEnded;
  // slowEnded is written on this thread and read only after join, so reading it needs no atomic.
  std::thread slow([&] {
    Mail(context, kDiagnostics, 658, L"{}", 0);  // held by the service for 6 s
    slowEnded = Clock::now();
  });
  ::Sleep(1000);  // the slow mail is with the service
  char mine[37] = {};
  ASSERT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(mine, sizeof(mine)));
  // The new tracking ID owns no request. Its wait must return while the other thread's mail is
  // still held.
  EXPECT_EQ(kSuccess, KORA_CLI_ClientWaitEnding(mine));
  const Clock::time_point waited = Clock::now();
  slow.join();
  // Worked example: the mail is held 6000 ms and the wait starts about 1000 ms in, so the mail
  // ends about 5000 ms after the wait returns. A gap above 2000 ms shows the wait did not block on
  // the slow mail.
  EXPECT_GT(std::chrono::duration_cast<std::chrono::milliseconds>(slowEnded - waited).count(), 2000)
      << "the wait for this user's requests waited for another user's request";
}

// Without the test switch the fixture replies are not served either.
class KoraServiceWithoutTestControl : public ServiceFixture {
 protected:
  // An empty first argument and false are passed to the fixture, so this service runs without the
  // test switch.
  KoraServiceWithoutTestControl() : ServiceFixture(std::wstring(), false) {}
};

TEST_F(KoraServiceWithoutTestControl, FixtureRepliesAreATestFeature) {
  // If this file were served, 658 would reply false and 660 would reply an object. The checks
  // below get the handler's true and an empty object, so the file is ignored.
  TestSupport::WriteFileBytes(m_data / L"mailreplies.ini", "[Replies]\r\n658={\"WTPState\":false}\r\n660={\"x\":1}\r\n");
  KORA_Context context = {};
  Register(context);
  int32_t mailResult = 0;
  std::wstring reply;
  // 658 has a handler (protection is on by default), 660 has none.
  ASSERT_EQ(kSuccess, Mail(context, kToolbar, 658, L"{}", 0, &mailResult, &reply));
  EXPECT_EQ(kSuccess, mailResult);
  EXPECT_EQ(L"{\"WTPState\":true}", reply);
  ASSERT_EQ(kSuccess, Mail(context, kToolbar, 660, L"{}", 0, &mailResult, &reply));
  EXPECT_EQ(static_cast<int32_t>(0xE06A0001), mailResult);
  EXPECT_EQ(L"{}", reply);
}

// The mail and its reply read with the message-buffer calls alone, at the
// name IDs written out here, so a name that is wrong on both the client's
// and the service's side cannot pass.
TEST_F(KoraServiceTest, MailWireFormAtItsNameIds) {
  KORA_Context context = {};
  Register(context);
  for (int32_t mode : {0, 1}) {
    // The field names are written as bare numbers, so a name the client and service share wrongly
    // cannot make this test pass.
    KORA_DataHandleWrapper mail(0x10014), payload(0x10014);
    // Process ID 4242 and thread ID 77 are put into the payload and come back in the reply below.
    // The echo therefore reports the IDs the mail carries, not the caller's.
    KORA_Msg_PutUInt32(payload.Get(), 0xE000E, 4242);
    KORA_Msg_PutUInt32(payload.Get(), 0xE0020, 77);
    KORA_Msg_PutUInt32(payload.Get(), 0xE0001, kDiagnostics);
    KORA_Msg_PutUInt32(payload.Get(), 0xE000F, 650);
    KORA_Msg_PutWString(payload.Get(), 0xE001F, L"{\"k\":\"v\"}", 9);
    KORA_Msg_PutInt32(payload.Get(), 0xE001E, mode);
    // The mail names its payload (0x10014) under 0xE001D and then carries it. The result mirrors
    // this layout, and the test reads it back the same way.
    KORA_Msg_PutUInt32(mail.Get(), 0xE001D, 0x10014);
    KORA_Msg_PutData(mail.Get(), payload.Get());
    KORA_COMMAND command = {};
    command.context = context;
    command.uiCommand = 0x2051;
    command.uiValue = 1;
    // The command gets its own handle, which is destroyed right after the call. The mail wrapper
    // keeps its own copy.
    KORA_Msg_DuplicateDataHandle(mail.Get(), &command.hData);
    KORA_COMMAND_RESULT result = {};
    ASSERT_EQ(kSuccess, KORA_CLI_ExecuteCommand(&command, 0, &result));
    KORA_CLI_DestroyDataHandle(&command.hData);
    int32_t mailResult = 1;
    uint32_t payloadName = 0;
    ASSERT_GE(KORA_Msg_GetInt32At(result.hData, 0xE001A, 0, &mailResult), 0);
    EXPECT_EQ(kSuccess, mailResult);
    ASSERT_GE(KORA_Msg_GetUInt32At(result.hData, 0xE001D, 0, &payloadName), 0);
    EXPECT_EQ(0x10014u, payloadName);
    KORA_DataHandleWrapper answer;
    ASSERT_GE(KORA_Msg_GetDataAt(result.hData, 0x10014, 0, answer.Put()), 0);
    // 256 wide characters is ample for this echo, which is about 70 characters long.
    wchar_t text[256] = {};
    uint32_t length = 0;
    ASSERT_GE(KORA_Msg_GetWStringAt(answer.Get(), 0xE001F, 0, text, 256, &length), 0);
    EXPECT_EQ(L"{\"code\":650,\"mode\":" + std::to_wstring(mode) + L",\"pid\":4242,\"tid\":77,\"request\":{\"k\":\"v\"}}",
              std::wstring(text));
    KORA_CLI_DestroyDataHandle(&result.hData);
  }
}

// An encrypt callback that protects with another password than the platform's.
int32_t EncryptWithWrongPassword(const char*, const uint8_t* data, uint32_t length, uint8_t* output,
                                 uint32_t capacity, uint32_t* outputLength) {
  // Protect is called like the platform encryption but with another password. The service can
  // decrypt the output format but must find the MAC wrong.
  boost::shared_array<uint8_t> protectedData;
  uint32_t protectedLength = 0;
  // It fails with 0xE018001A when Protect fails or the protected bytes exceed capacity. Otherwise
  // it copies the bytes and reports their length.
  if (!KoraDataCrypto::Protect(KoraDataCrypto::kEncrypt, "not the platform password", data, length, protectedData,
                               protectedLength) ||
      protectedLength > capacity) {
    return static_cast<int32_t>(0xE018001A);
  }
  memcpy(output, protectedData.get(), protectedLength);
  *outputLength = protectedLength;
  return kSuccess;
}

TEST_F(KoraServiceTest, RefusedClientsAndBadArguments) {
  // The handshake is refused, and the service logs the wrong MAC as the reason.
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0022), KORA_CLI_InitWithPrepare(Fill, EncryptWithWrongPassword, 0, 0));
  EXPECT_NE(std::string::npos, m_service.Output().find("refused: the MAC is wrong"));
  char tracking[37];
  // After the refused handshake the library is not initialised, so even a local call such as
  // generating a tracking ID fails.
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0005), KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  // A null fill callback is refused as a bad argument.
  EXPECT_EQ(kBadArgument, KORA_CLI_InitWithPrepare(nullptr, Encrypt, 0, 0));
  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  KORA_Context context = {};
  // "short" is not shaped like a product ID, so it is a bad argument. A well-formed ID that was
  // never registered gives kNotRegistered instead.
  EXPECT_EQ(kBadArgument, KORA_CLI_CreateContext("short", &context));
  EXPECT_EQ(kNotRegistered, KORA_CLI_CreateContext("00000000-0000-0000-0000-000000000000", &context));
  KORA_PRODUCT_INFO empty = {};
  KORA_PRODUCT_REGISTRATION registration = {};
  // A product info with every field empty, the name included, cannot be registered.
  EXPECT_EQ(kBadArgument, KORA_CLI_RegisterProductInfo(&empty, &registration));
  wchar_t path[261];
  ASSERT_EQ(kSuccess, KORA_CLI_GetClientPath(path, 261));
  EXPECT_NE(nullptr, wcsstr(path, L"KoraCli.dll"));
}

TEST_F(KoraServiceTest, FaultsBusyNotRegisteredAndDroppedConnections) {
  using namespace KoraProtocol;
  KORA_Context context = {};
  const std::string product = Register(context);
  // The count of 2 matches what follows: the next two CreateContext calls are answered busy and
  // the third succeeds.
  ASSERT_EQ(kSuccess, m_service.Control(kControlBusy, 2, kOpCreateContext));
  KORA_Context second = {};
  EXPECT_EQ(kBusy, KORA_CLI_CreateContext(product.c_str(), &second));
  EXPECT_EQ(kBusy, KORA_CLI_CreateContext(product.c_str(), &second));
  EXPECT_EQ(kSuccess, KORA_CLI_CreateContext(product.c_str(), &second));

  // Exactly one ExecuteCommand is answered not registered, and the next one on the same context
  // succeeds.
  ASSERT_EQ(kSuccess, m_service.Control(kControlNotRegistered, 1, kOpExecuteCommand));
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));

  // The service drops the connection during one ExecuteCommand, and the caller sees kNotRunning.
  // The next call opens a fresh connection and succeeds.
  ASSERT_EQ(kSuccess, m_service.Control(kControlDrop, 1, kOpExecuteCommand));
  EXPECT_EQ(kNotRunning, Mail(context, kDiagnostics, 1, L"", 0));
  EXPECT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));  // a fresh connection
}

TEST_F(KoraServiceTest, RestartForgetsTheProductAndTheClientRecovers) {
  KORA_Context context = {};
  Register(context);
  ASSERT_EQ(kSuccess, Mail(context, kDiagnostics, 1, L"", 0));
  // While the service is gone, a mail fails with kNotRunning. After the restart, the service no
  // longer knows the earlier registration.
  m_service.Kill();
  EXPECT_EQ(kNotRunning, Mail(context, kDiagnostics, 1, L"", 0));
  m_service.Start();
  ASSERT_TRUE(m_service.Ready());
  // The client library shakes hands again by itself; the product is gone.
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  KORA_Context fresh = {};
  Register(fresh);
  EXPECT_EQ(kSuccess, Mail(fresh, kDiagnostics, 1, L"", 0));
}

// UnInit takes everything the client made with it.
TEST_F(KoraServiceTest, UnInitReleasesProductsContextsAndTrackingIds) {
  KORA_Context context = {};
  const std::string product = Register(context);
  char tracking[37] = {};
  ASSERT_EQ(kSuccess, KORA_CLI_GenerateTrackingID(tracking, sizeof(tracking)));
  // UnInit followed by a new Init leaves none of the old objects valid. The product, context and
  // tracking ID all fail below with kNotRegistered or kBadArgument.
  ASSERT_EQ(kSuccess, KORA_CLI_UnInit());
  ASSERT_EQ(kSuccess, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  EXPECT_EQ(kNotRegistered, Mail(context, kDiagnostics, 1, L"", 0));
  KORA_Context again = {};
  EXPECT_EQ(kNotRegistered, KORA_CLI_CreateContext(product.c_str(), &again));
  EXPECT_EQ(kBadArgument, KORA_CLI_DestroyContext(&context));
  EXPECT_EQ(kBadArgument, KORA_CLI_DestroyTrackingID(tracking));
}

TEST(KoraServiceAbsent, NotRunning) {
  // No fixture runs here. The platform key supplies the password, and the environment variable
  // points the library at a pipe name no server has created.
  TestSupport::ScopedRegKey platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin");
  platform.SetString(L"DataProtectionKey", kPassword);
  ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", L"\\\\.\\pipe\\KoraTest-nobody-listens");
  const ULONGLONG start = ::GetTickCount64();
  EXPECT_EQ(kNotRunning, KORA_CLI_InitWithPrepare(Fill, Encrypt, 0, 0));
  EXPECT_LT(::GetTickCount64() - start, 1000u);  // no name at all: no waiting
}

TEST_F(KoraServiceTest, UrlRatingBatch) {
  TestSupport::WriteFileBytes(m_data / L"ratings.ini",
                              "[Ratings]\r\nbad.test=10,0,27 40\r\ngood.test=95\r\nbroken.test=0,E00E0003\r\n");
  KORA_Context context = {};
  Register(context);
  const std::vector<const char*> hosts = {"bad.test", "good.test", "unknown.test", "broken.test"};
  KORA_DataHandleWrapper result;
  ASSERT_EQ(kSuccess, RateBatch(context, hosts, 4, result));
  uint32_t count = 0;
  KORA_Msg_GetUInt32At(result.Get(), 0x20A38, 0, &count);
  ASSERT_EQ(4u, count);
  struct Expected {
    uint8_t score;
    int32_t status;
    std::vector<int8_t> categories;
  } expected[] = {{10, 0, {0x27, 0x40}}, {95, 0, {}}, {71, 0, {}}, {0, static_cast<int32_t>(0xE00E0003), {}}};
  for (uint32_t i = 0; i < count; ++i) {
    KORA_DataHandleWrapper record;
    ASSERT_GE(KORA_Msg_GetDataAt(result.Get(), 0x101B8, i, record.Put()), 0);
    uint8_t score = 0;
    uint32_t length = 0;
    int32_t status = 1;
    // The score travels as a one-byte binary field, not as an integer. The categories are up to
    // four bytes, whose length comes back through length.
    KORA_Msg_GetBinaryAt(record.Get(), 0x20AA7, 0, &score, 1, &length);
    KORA_Msg_GetInt32At(record.Get(), 0x20AA0, 0, &status);
    int8_t categories[4] = {};
    length = 0;
    KORA_Msg_GetBinaryAt(record.Get(), 0x20B09, 0, categories, 4, &length);
    EXPECT_EQ(expected[i].score, score) << hosts[i];
    EXPECT_EQ(expected[i].status, status) << hosts[i];
    EXPECT_EQ(expected[i].categories, std::vector<int8_t>(categories, categories + length)) << hosts[i];
  }

  // The bound: 1,024 URLs are rated, 1,025 refused whole.
  ASSERT_EQ(kSuccess, RateBatch(context, hosts, 1024, result));
  // The records themselves are counted here with GetSizeOf, not read from the count field.
  KORA_Msg_GetSizeOf(result.Get(), 0x101B8, &count);
  EXPECT_EQ(1024u, count);
  EXPECT_EQ(kBadArgument, RateBatch(context, hosts, 1025, result));
}

// Every field of a rating record comes from the file; a rewrite of the file
// (even at once and to the same size) is seen by the next batch.
TEST_F(KoraServiceTest, RatingRecordFieldsFromTheFileAndReload) {
  auto ratings = [](int score) {
    // Every record field is set on one line. Only the score varies, which lets the reload loop
    // below see which file version the service read.
    return "[Ratings]\r\nfull.test=" + std::to_string(score) +
           ",E00E0004,27 40 7F,reason7=1,value=0x1234,count=5,extra=77,data=000102030405060708090A0B0C0D0E0F"
           "101112131415161718191A1B1C1D1E1F,text=why\r\n"
           "ported.test=44\r\nported.test:80/page=33\r\nported.test:8080=22\r\n";
  };
  TestSupport::WriteFileBytes(m_data / L"ratings.ini", ratings(12));
  KORA_Context context = {};
  Register(context);
  // Looking up "FULL.test" must find the "full.test" line, so host matching ignores case.
  const std::vector<const char*> hosts = {"FULL.test", "ported.test"};
  KORA_DataHandleWrapper result;
  ASSERT_EQ(kSuccess, RateBatch(context, hosts, 2, result));
  KORA_DataHandleWrapper record;
  ASSERT_GE(KORA_Msg_GetDataAt(result.Get(), 0x101B8, 0, record.Put()), 0);
  int32_t status = 0, reason7 = 0;
  uint32_t value = 0, count = 0, length = 0;
  uint8_t score = 0;
  int8_t categories[4] = {};
  uint8_t data[32] = {};
  KORA_Msg_GetInt32At(record.Get(), 0x20AA0, 0, &status);
  KORA_Msg_GetUInt32At(record.Get(), 0x20708, 0, &value);
  KORA_Msg_GetInt32At(record.Get(), 0x20B0B, 0, &reason7);
  KORA_Msg_GetUInt32At(record.Get(), 0x20A38, 0, &count);
  KORA_Msg_GetBinaryAt(record.Get(), 0x20AA7, 0, &score, 1, &length);
  EXPECT_EQ(static_cast<int32_t>(0xE00E0004), status);
  EXPECT_EQ(0x1234u, value);
  EXPECT_EQ(1, reason7);
  EXPECT_EQ(5u, count);
  EXPECT_EQ(12, score);
  ASSERT_GE(KORA_Msg_GetBinaryAt(record.Get(), 0x20B09, 0, categories, 4, &length), 0);
  EXPECT_EQ((std::vector<int8_t>{0x27, 0x40, 0x7F}), std::vector<int8_t>(categories, categories + length));
  // The data field is written as 32 hex byte pairs from 00 to 1F, so the last byte must be 0x1F.
  ASSERT_GE(KORA_Msg_GetBinaryAt(record.Get(), 0x20B0A, 0, data, 32, &length), 0);
  EXPECT_EQ(32u, length);
  EXPECT_EQ(0x1F, data[31]);
  KORA_DataHandleWrapper extra;
  ASSERT_GE(KORA_Msg_GetDataAt(record.Get(), 0x101B9, 0, extra.Put()), 0);
  KORA_Msg_GetUInt32At(extra.Get(), 0x20A96, 0, &value);
  EXPECT_EQ(77u, value);
  char text[40] = {};
  KORA_Msg_GetStringAt(extra.Get(), 0x20AA9, 0, text, sizeof(text), &length);
  EXPECT_STREQ("why", text);
  KORA_DataHandleWrapper ported;
  ASSERT_GE(KORA_Msg_GetDataAt(result.Get(), 0x101B8, 1, ported.Put()), 0);
  KORA_Msg_GetBinaryAt(ported.Get(), 0x20AA7, 0, &score, 1, &length);
  EXPECT_EQ(33, score);  // port 80 and the path beat the host alone

  // The new scores 13, 14 and 15 have the same digit count as 12, so each rewrite leaves the file
  // size unchanged. Only the first host is rated, and each batch must see the new score.
  for (int next : {13, 14, 15}) {
    TestSupport::WriteFileBytes(m_data / L"ratings.ini", ratings(next));
    ASSERT_EQ(kSuccess, RateBatch(context, hosts, 1, result));
    KORA_DataHandleWrapper again;
    ASSERT_GE(KORA_Msg_GetDataAt(result.Get(), 0x101B8, 0, again.Put()), 0);
    KORA_Msg_GetBinaryAt(again.Get(), 0x20AA7, 0, &score, 1, &length);
    EXPECT_EQ(next, score);
  }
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
  // Each call builds a blacklist request carrying one record. The URL is stored as a 2084-byte
  // binary field, padded with zeros, and strncpy always leaves the last byte zero.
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
  // The returned check reads the int32 under 0x20ACD. It starts at -1, so a missing field fails
  // both expectations.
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
         // The request puts 10 under 0x20A38, but the file defines two groups, so both the count
         // and the number of records come back as 2.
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
         // Each variable starts opposite its expected value (c at 1, a and b at 0). A field the
         // reply leaves out therefore fails instead of passing on its default.
         int32_t a = 0, b = 0, c = 1;
         KORA_Msg_GetInt32At(r, 0x20A2A, 0, &a);
         KORA_Msg_GetInt32At(r, 0x20B0C, 0, &b);
         KORA_Msg_GetInt32At(r, 0x20AF2, 0, &c);
         EXPECT_EQ(1, a);
         EXPECT_EQ(1, b);
         EXPECT_EQ(0, c);
       }},
  };
  // Checker turns a query's check into the helper's parse callback. The called flag makes a query
  // whose callback never ran fail at the EXPECT_TRUE below.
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
    // The helper does its work inside the constructor, so Status and the callback's effect can be
    // read as soon as it has been built.
    KoraPxHelperConfig run(&context, 4, query.configId, request, &KORA_CLI_GetConfig, parse);
    EXPECT_EQ(kSuccess, run.Status()) << std::hex << query.configId;
    EXPECT_TRUE(parse.called);
  }
}

// Eight threads share one context, each sending 2000 mails. Thread t uses code 600+t and a request
// unique to (t, i), so any reply delivered to the wrong caller is caught.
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
        // A negative transport status counts as a failure. Any other reply must contain this
        // call's exact request and code, or it counts as a mismatch.
        if (Mail(context, kDiagnostics, 600 + t, request, 0, &mailResult, &reply) < 0) {
          ++failures;
        } else if (reply.find(L"\"request\":" + request) == std::wstring::npos ||
                   reply.find(L"\"code\":" + std::to_wstring(600 + t)) == std::wstring::npos) {
          ++mismatches;
        }
      }
    });
  }
  // The counters are read only after every thread has joined, so the totals are final.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(0, mismatches.load());
}

}  // namespace
