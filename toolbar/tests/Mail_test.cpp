// Mails to the product plug-in through the process's product client helper,
// and the broker-side dispatcher, against the real service process.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "KoraCli.h"
#include "Mail.h"
#include "PluginReplies.h"
#include "TestSupport/ServiceProcess.h"
#include "Tessaly/Interfaces.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/TrustedClient.h"
#include "kora/CodeIntegrity.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/KoraTypes.h"

// The broker-side dispatcher's C entry points. DispatchMsg takes a JSON request and may hand back
// an allocated reply through its out pointer, which goes back through ReleaseMem. The tests below
// expect only 0 or 1 as its result.
extern "C" int CvBrowserProxy_DispatchMsg(const wchar_t* request, wchar_t** reply);
extern "C" bool CvBrowserProxy_ReleaseMem(wchar_t* text);

using namespace Tessaly;

namespace {

// The MSG_RETURN_STATUS value expected in the product-name reply (type 259), which is answered
// from the library's resource loader and not by a mail.
constexpr int32_t kNotSet = static_cast<int32_t>(0x20FF0000);

// Each test gets its own data folder, a trusted-client registration and a service process started
// on that folder. Members are built in declaration order, so m_data exists before m_service takes
// its path.
class MailTest : public ::testing::Test {
 protected:
  MailTest() : m_service(m_data.Path()) {
    // Canned plug-in answers, written before any mail is sent: mail 655 answers with a
    // BrowserStatus of "ok", and mail 660 gets the listed result instead of a reply.
    TestSupport::WriteFileBytes(m_data / L"mailreplies.ini",
                                PluginReplies("655={\"BrowserStatus\":\"ok\"}\r\n", {{660, -520159231}}));
  }
  // Drops the process's client helper so that the next test starts with a fresh one and not one
  // bound to a killed service.
  ~MailTest() override { ReleaseToolbarClientHelper(); }

  // The dispatcher's answer to `request`: its result and the reply text.
  static int Dispatch(const std::wstring& request, std::wstring* replyText, bool* replied = nullptr) {
    wchar_t* reply = nullptr;
    // reply stays null when the dispatcher writes no reply, so replied tells a written reply apart
    // from none.
    const int result = CvBrowserProxy_DispatchMsg(request.c_str(), &reply);
    if (replied) *replied = reply != nullptr;
    if (reply && replyText) *replyText = reply;
    // This is called even when reply is null. The last dispatcher test expects ReleaseMem(nullptr)
    // to return false, and the result is ignored here.
    CvBrowserProxy_ReleaseMem(reply);
    return result;
  }

  TestSupport::TempFolder m_data;
  TestSupport::TrustedClient m_trust;
  TestSupport::ServiceProcess m_service;
};

TEST_F(MailTest, DirectMailAndTheServiceStopped) {
  ASSERT_TRUE(m_service.Ready());
  TestSupport::TempFolder logFolder;
  // Sends the debug log to a temporary folder, so the retry error and the not-running warning can
  // be read back once the service is killed.
  ASSERT_TRUE(TestSupport::StartDebugLog(logFolder.Path(), L"VEDevozur"));
  CJsonValue payload, reply;
  payload.Create();
  payload.Member(L"x").PutInt(1);
  reply.Create();
  // false is the mode the journal records as 0, a mail that waits for an answer.
  EXPECT_EQ(Kora::kSuccess, SendMailToToolbarDirectly(655, payload, reply, false));
  EXPECT_EQ(L"ok", reply.Member(L"BrowserStatus").GetString());
  // The plug-in's own failure comes back after one retry with a fresh helper.
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0001), SendMailToToolbarDirectly(660, payload, reply, false));
  // Journal lines are "<id>\t<mode>\t<json>". 660 appears twice because the failing mail is sent
  // once more with a fresh helper.
  EXPECT_EQ("655\t0\t{\"x\":1}\r\n660\t0\t{\"x\":1}\r\n660\t0\t{\"x\":1}\r\n",
            TestSupport::ReadFileBytes(m_data / L"mails.log"));

  // From here the service is gone, and the same mail must fail as not running.
  m_service.Kill();
  EXPECT_EQ(Kora::kNotRunning, SendMailToToolbarDirectly(655, payload, reply, false));
  // Uninitialize closes the log before its file is read, so every line is in it.
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(logFolder / L"pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("[INFO] init KoraZKClientHelper"));
  EXPECT_NE(std::string::npos, log.find("Error code in SendMailToToolbar,error=-520159231"));
  const size_t warn = log.find("[WARN] KORA is not started");
  ASSERT_NE(std::string::npos, warn);
  // find and rfind agree only when the text appears exactly once: one warning for the one mail
  // sent after the kill.
  EXPECT_EQ(log.find("KORA is not started"), log.rfind("KORA is not started")) << "logged once";
}

// Objects come and go (the last one releasing the helper) while mails run.
TEST_F(MailTest, ReleaseAtCountZeroNeverFreesTheHelperUnderAMail) {
  ASSERT_TRUE(m_service.Ready());
  std::atomic<bool> done{false};
  std::atomic<int> answered{0}, failed{0};
  // churn creates and deletes an object in a tight loop, which drives the helper's count between
  // one and zero while the mailers run.
  std::thread churn([&] {
    while (!done) {
      void* object = tb_newHelper(kLogManager + 2);  // an unknown type: counted, nothing made
      tb_deleteHelper(kLogManager + 2, object);      // count back to zero: the helper is released
    }
  });
  std::vector<std::thread> mailers;
  // 8 threads of 25 mails give the 200 expected answers. Each answer must be "ok", so no mail may
  // run on a helper that churn has freed.
  for (int t = 0; t < 8; ++t) {
    mailers.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        CJsonValue payload, reply;
        payload.Create();
        payload.Member(L"n").PutInt(t * 1000 + i);
        reply.Create();
        const int32_t status = SendMailToToolbarDirectly(655, payload, reply, false);
        if (status == Kora::kSuccess && reply.Member(L"BrowserStatus").GetString() == L"ok") {
          ++answered;
        } else {
          ++failed;
        }
      }
    });
  }
  for (std::thread& mailer : mailers) mailer.join();
  // done is set only after every mailer has joined, so churn runs for the whole mailing phase.
  done = true;
  churn.join();
  EXPECT_EQ(200, answered.load());
  EXPECT_EQ(0, failed.load());
}

TEST_F(MailTest, DispatcherBranches) {
  ASSERT_TRUE(m_service.Ready());
  // A template with %ID% and %MODE% placeholders. make replaces them, and 4 and 6 are the lengths
  // of the placeholders.
  const std::wstring mail = L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":%ID%,\"SENDMAIL_IN_MAIL_DATA\":{\"a\":1},"
                            L"\"MSG_MODE\":%MODE%}";
  auto make = [&](const wchar_t* id, const wchar_t* mode) {
    std::wstring text = mail;
    text.replace(text.find(L"%ID%"), 4, id);
    text.replace(text.find(L"%MODE%"), 6, mode);
    return text;
  };
  // Each row gives a request, the dispatcher's expected result, and whether a reply must be
  // written. Only the ids with canned answers (655, 660) reply; 660 replies but its result is 0.
  struct Row {
    std::wstring request;
    int result;
    bool replied;
  } rows[] = {
      {make(L"640", L"false"), 1, false},
      {make(L"690", L"false"), 1, false},
      {make(L"4294967296", L"false"), 1, false},  // not a 32-bit id: reads as 0
      {make(L"641", L"true"), 1, false},            // one-way: no reply
      {make(L"655", L"false"), 1, true},
      {make(L"660", L"false"), 0, true},  // the plug-in's failure travels in the reply
      {L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":655,\"MSG_MODE\":false}", 1, false},
      {L"{\"MSG_TYPE\":255}", 0, false},
      {L"{\"MSG_TYPE\":300}", 0, false},
      {L"{\"MSG_TYPE\":\"256\"}", 0, false},  // a text is no type: reads as 0
      {L"{}", 1, false},
      {L"not json", 1, false},
      {L"", 1, false},
  };
  for (const Row& row : rows) {
    std::wstring reply;
    bool replied = false;
    EXPECT_EQ(row.result, Dispatch(row.request, &reply, &replied)) << TestSupport::Narrow(row.request);
    EXPECT_EQ(row.replied, replied) << TestSupport::Narrow(row.request);
  }

  std::wstring reply;
  // The reply for 655 parses as JSON and carries the mail's status in MSG_RETURN_STATUS next to
  // the plug-in's own members.
  ASSERT_EQ(1, Dispatch(make(L"655", L"false"), &reply));
  CJsonValue parsed;
  parsed.Create();
  ASSERT_LE(0, parsed.Parse(reply.c_str()));
  EXPECT_EQ(Kora::kSuccess, parsed.Member(L"MSG_RETURN_STATUS").GetInt());
  EXPECT_EQ(L"ok", parsed.Member(L"BrowserStatus").GetString());

  // The product name comes from the library's own resource loader.
  ASSERT_EQ(1, Dispatch(L"{\"MSG_TYPE\":259}", &reply));
  CJsonValue named;
  named.Create();
  ASSERT_LE(0, named.Parse(reply.c_str()));
  EXPECT_TRUE(named.IsMember(L"PRODUCT_NAME_OUT_NAME"));
  EXPECT_EQ(kNotSet, named.Member(L"MSG_RETURN_STATUS").GetInt());

  // A null request with no reply slot gives 0. A valid request with no slot still gives 1.
  EXPECT_EQ(0, CvBrowserProxy_DispatchMsg(nullptr, nullptr));
  EXPECT_EQ(1, CvBrowserProxy_DispatchMsg(make(L"655", L"false").c_str(), nullptr)) << "no reply slot: nothing written";
  EXPECT_FALSE(CvBrowserProxy_ReleaseMem(nullptr));
}

// Hostile texts: deep nesting, wrong types, huge numbers, mutated requests.
// None may crash, hang or reply where the request was dropped.
TEST_F(MailTest, DispatcherSurvivesHostileTexts) {
  m_service.Kill();  // mails then fail fast; the parse-and-branch path is what is attacked
  // Fixed hostile cases: 100000 nested arrays, a 5000-digit number and one out of range, members
  // of the wrong JSON types, a huge and a negative list length, a duplicated MSG_TYPE, and a
  // surrogate pair followed by an unclosed brace.
  std::vector<std::wstring> texts = {
      std::wstring(100000, L'[') + std::wstring(100000, L']'),
      L"{\"MSG_TYPE\":" + std::wstring(5000, L'9') + L"}",
      L"{\"MSG_TYPE\":1e999}",
      L"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":7,\"RATEURL_IN_TYPE\":[],\"RATEURL_IN_OPTION\":{}}",
      L"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":\"http://a\",\"RATEURL_IN_TYPE\":1,\"RATEURL_IN_OPTION\":1,"
      L"\"RATEURL_IN_SHORT_URL_LIST\":\"x\",\"RATEURL_IN_SHORT_URL_LIST_LEN\":2147483647}",
      L"{\"MSG_TYPE\":258,\"RATEURL_IN_URL\":\"http://a\",\"RATEURL_IN_TYPE\":1,\"RATEURL_IN_OPTION\":1,"
      L"\"RATEURL_IN_SHORT_URL_LIST\":[],\"RATEURL_IN_SHORT_URL_LIST_LEN\":-5}",
      L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":-1,\"SENDMAIL_IN_MAIL_DATA\":null,\"MSG_MODE\":\"yes\"}",
      L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":650,\"SENDMAIL_IN_MAIL_DATA\":[1,2,3],\"MSG_MODE\":1}",
      L"{\"MSG_TYPE\":259,\"MSG_TYPE\":256}",
      L"\xD800\xDC00{",
  };
  const std::wstring seed =
      L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":650,\"SENDMAIL_IN_MAIL_DATA\":{\"k\":[1,{\"z\":\"v\"}]},"
      L"\"MSG_MODE\":false}";
  // The fixed seed makes the 600 mutated texts the same on every run, so any failure can be
  // reproduced.
  std::mt19937 random(20261213);
  // Mutation alphabet: JSON punctuation, digits, the letters of the literals, escape characters
  // and lone surrogate halves.
  const wchar_t alphabet[] = L"{}[]\":,0123456789-eE.truefalsn\\u \xD800\xDFFF";
  for (int i = 0; i < 600; ++i) {
    std::wstring text = seed;
    // Each text gets from 1 to 6 edits.
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int e = 0; e < edits; ++e) {
      // at may equal the size, so an insertion can land at the end; erase and replace check the
      // bounds themselves.
      const size_t at = random() % (text.size() + 1);
      switch (random() % 3) {
        // Subtracting one from the array length leaves the terminating null out of the characters
        // that can be picked.
        case 0: text.insert(at, 1, alphabet[random() % (sizeof(alphabet) / sizeof(wchar_t) - 1)]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[random() % (sizeof(alphabet) / sizeof(wchar_t) - 1)]; break;
      }
    }
    texts.push_back(text);
  }
  for (const std::wstring& text : texts) {
    std::wstring reply;
    bool replied = false;
    const int result = Dispatch(text, &reply, &replied);
    // Whatever the text, only 0 and 1 are accepted as results, and any reply written must parse.
    EXPECT_TRUE(result == 0 || result == 1);
    if (replied) {
      CJsonValue parsed;
      parsed.Create();
      EXPECT_LE(0, parsed.Parse(reply.c_str())) << "a reply is always JSON";
    }
  }
}

}  // namespace
