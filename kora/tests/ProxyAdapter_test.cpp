// The URL security adapter against the real service process: the user's
// URL-filter settings and the ratings come from the service's files, so each
// reason is reached the way a user's settings would reach it.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "KoraCli.h"
#include "KoraLog.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "cvpxy_HelperCommon.h"
#include "cvpxy_HelperConfigUrlFiltering.h"
#include "kora/CodeIntegrity.h"
#include "kora/KORA_ZK_ProxyAdapter.h"

using namespace Kora;
using UrlFilter::kAllow;
using UrlFilter::kBlock;
using UrlFilter::kUnknown;
namespace control = TestSupport::ServiceControl;

namespace {

const wchar_t kName[] = L"c11t1100v1.1.0l1p1r1o1";

// Ratings per host, optionally with a path. The fields read as score, status, space-separated hex
// categories and flags, as the record checks below show: both.test gives score 90 with categories
// 0x30, 0x2B, 7, and e3.test gives status 0xE00E0003.
const char kRatings[] =
    "[Ratings]\r\n"
    "safe.test=90\r\n"
    "safe.test/deep=20\r\n"
    "rated50.test=50\r\n"
    "rated60.test=60\r\n"
    "adult.test=90,0,2B\r\n"
    "gamble.test=90,0,30\r\n"
    "both.test=90,0,30 2B 7\r\n"
    "lowadult.test=40,0,2B\r\n"
    "e2.test=90,E00E0002\r\n"
    "e3.test=90,E00E0003\r\n"
    "e4.test=90,E00E0004\r\n"
    "fail.test=90,E0FF0001\r\n"
    "white.test=10\r\n"
    "black.test=90\r\n"
    "whiteblack.test=10\r\n"
    "zero.test=90,0,0\r\n"
    "r7.test=90,0,,reason7=1\r\n";

// Every filter on; whitelist mode 1.
const char kAllFilters[] =
    "[Filter]\r\nSetAOn=1\r\nSetBOn=1\r\nScoreOn=1\r\nScoreThreshold=60\r\nWhitelistMode=1\r\nReason7On=1\r\n"
    "GroupsA=adult\r\nGroupsB= Gambling ,unknown\r\n"
    "[Uuc]\r\nUntestedOn=1\r\nUntestedEnabled=1\r\nUntestedSuspended=0\r\n"
    "[Groups]\r\nADULT=0x2b, 0\r\nGambling=30\r\n"
    "[Whitelist]\r\nhttp://white.test/\r\nhttp://whiteblack.test/\r\n"
    "[Blacklist]\r\nhttp://black.test/\r\nhttp://whiteblack.test/\r\n";

// Scheme 0 is http on port 80; any other scheme is https on port 443.
KoraPxUrlRequest Url(const char* host, const char* path = "/", uint32_t scheme = 0) {
  KoraPxUrlRequest request;
  request.uiScheme = scheme;
  request.strHost = host;
  request.strPath = path;
  request.usPort = scheme == 0 ? 80 : 443;
  return request;
}

std::wstring ClientLibraryPath() {
  wchar_t path[261] = {};
  KORA_CLI_GetClientPath(path, 261);
  return path;
}

class ProxyAdapterTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so m_data exists before m_service is given its path.
  ProxyAdapterTest()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_digests(HKEY_LOCAL_MACHINE, CodeIntegrity::kDigestKey),
        m_service(m_data.Path()) {
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
    // Both digests are recorded so the integrity check lets the client library be used (see the
    // client helper tests).
    CodeIntegrity::RecordFile(CodeIntegrity::OwnModulePath());
    CodeIntegrity::RecordFile(ClientLibraryPath());
    TestSupport::WriteFileBytes(m_data / L"ratings.ini", kRatings);
    // The service reads these files while it answers, which is why rewriting urlfilter.ini later
    // in a test changes the decisions.
    TestSupport::WriteFileBytes(m_data / L"urlfilter.ini", kAllFilters);
    // The platform log of this process, before any helper makes its own.
    TestSupport::WriteFileBytes(m_log / L"KoraLog.ini",
                                "[Levels]\r\nDefault=0\r\nClient Helper Proxy=3\r\nZKOuterProxyAdapter=3\r\n");
    // Levels of 3 for the two modules let both the S3 and S5 lines the tests look for reach
    // Kora.log.
    Log_ConstructServer(m_log.Path().c_str());
    Log_SetLogFilePath(Log_GetDefaultHandle(), L"", (m_log / L"debug").c_str(), L"Kora");
  }
  ~ProxyAdapterTest() override { Log_Destroy(Log_GetDefaultHandle()); }

  std::string Log() { return TestSupport::ReadFileBytes(m_log / L"debug\\Kora.log"); }

  TestSupport::TempFolder m_data;
  TestSupport::TempFolder m_log;
  TestSupport::ScopedRegKey m_platform;
  TestSupport::ScopedRegKey m_digests;
  TestSupport::ServiceProcess m_service;
};

// `line` is the row's __LINE__, so a failing row names itself.
struct Expected {
  KoraPxUrlRequest request;
  uint32_t verdict;
  uint32_t reason;
  int line;
};

// All rows go in one call, so URLs decided by the lists and rated URLs share one evaluation, and
// results must keep request order.
void ExpectDecisions(KoraZKProxyAdapter& adapter, const std::vector<Expected>& rows) {
  std::vector<KoraPxUrlRequest> requests;
  for (const Expected& row : rows) requests.push_back(row.request);
  std::vector<KoraPxUrlResult> results;
  ASSERT_EQ(kSuccess, adapter.GetURLSecurityInfo(requests, results));
  ASSERT_EQ(rows.size(), results.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].verdict, results[i].uiVerdict) << "line " << rows[i].line;
    EXPECT_EQ(rows[i].reason, results[i].uiReason) << "line " << rows[i].line;
  }
}

TEST_F(ProxyAdapterTest, ReasonsFromTheServiceFiles) {
  ASSERT_TRUE(m_service.Ready());
  KoraZKProxyAdapter adapter(nullptr, kName);
  // Example of the set checks: adult.test carries category 0x2B. That code belongs to group ADULT
  // through the "0x2b" entry, and GroupsA names "adult", so the URL is blocked with reason 8.
  // gamble.test's 0x30 is in Gambling, which GroupsB lists as " Gambling ", so the URL is blocked
  // with reason 6.
  ExpectDecisions(adapter, {
      {Url("safe.test"), kAllow, 0, __LINE__},
      {Url("safe.test", "/deep/x"), kBlock, 9, __LINE__},        // the path prefix's own rating
      {Url("rated50.test"), kBlock, 9, __LINE__},
      {Url("rated60.test"), kAllow, 0, __LINE__},                // the threshold itself passes
      {Url("adult.test"), kBlock, 8, __LINE__},                  // group names ignore case, codes are hex
      {Url("gamble.test"), kBlock, 6, __LINE__},
      {Url("both.test"), kBlock, 8, __LINE__},                   // set A before set B
      {Url("lowadult.test"), kBlock, 9, __LINE__},               // the score before the sets
      {Url("zero.test"), kAllow, 0, __LINE__},                   // the group's code 0 is dropped
      {Url("e2.test"), kAllow, 2, __LINE__},
      {Url("e3.test"), kAllow, 3, __LINE__},
      {Url("e4.test"), kAllow, 4, __LINE__},
      {Url("fail.test"), kUnknown, 11, __LINE__},
      {Url("white.test"), kAllow, 1, __LINE__},
      {Url("black.test"), kBlock, 5, __LINE__},
      {Url("whiteblack.test"), kAllow, 1, __LINE__},             // the whitelist wins
      {Url("black.test", "/", 1), kAllow, 0, __LINE__},          // listed as http://, asked as https://
      {Url("unknown.test"), kBlock, 10, __LINE__},               // untested, with the untested filter on
      {Url("r7.test"), kBlock, 7, __LINE__},
  });

  // The rating records come through whole.
  std::vector<KoraPxUrlResult> results;
  // black.test is decided by the blacklist and takes no rating record, while the other two URLs
  // take one record each in order.
  ASSERT_EQ(kSuccess, adapter.GetURLSecurityInfo({Url("both.test"), Url("e3.test"), Url("black.test")}, results));
  ASSERT_EQ(3u, results.size());
  EXPECT_EQ(0, results[0].rating.iStatus);
  EXPECT_EQ(90, results[0].rating.ucScore);
  ASSERT_EQ(3u, results[0].rating.uiCategoryCount);
  // Categories keep the order the ratings file gives them.
  EXPECT_EQ(0x30, results[0].rating.categories[0]);
  EXPECT_EQ(0x2B, results[0].rating.categories[1]);
  EXPECT_EQ(7, results[0].rating.categories[2]);
  EXPECT_EQ(static_cast<int32_t>(0xE00E0003), results[1].rating.iStatus);
  EXPECT_EQ(0u, results[2].rating.ucScore) << "decided locally: no rating";

  // Other whitelist modes and suspended filters.
  TestSupport::WriteFileBytes(m_data / L"urlfilter.ini",
                              "[Filter]\r\nWhitelistMode=2\r\nSetAOn=1\r\nSetASuspended=1\r\nScoreOn=1\r\n"
                              "ScoreSuspended=1\r\nScoreThreshold=60\r\nSetBOn=1\r\nGroupsA=adult\r\nGroupsB=gambling\r\n"
                              "[Uuc]\r\nUntestedOn=1\r\nUntestedEnabled=1\r\nUntestedSuspended=1\r\n"
                              "[Groups]\r\nadult=2B\r\ngambling=30\r\n"
                              "[Whitelist]\r\nhttp://white.test/\r\n"
                              "[WtpWhitelist]\r\nhttp://wtp.test/\r\n[CategoryWhitelist]\r\nhttp://cat.test/\r\n");
  // In whitelist mode 2 both the WtpWhitelist and the CategoryWhitelist allow with reason 1. Set B
  // is on and not suspended, so gamble.test is still blocked.
  ExpectDecisions(adapter, {
      {Url("wtp.test"), kAllow, 1, __LINE__},
      {Url("cat.test"), kAllow, 1, __LINE__},
      {Url("white.test"), kAllow, 0, __LINE__},   // the list of mode 1 is not asked in mode 2
      {Url("adult.test"), kAllow, 0, __LINE__},   // set A suspended
      {Url("rated50.test"), kAllow, 0, __LINE__}, // score filter suspended
      {Url("gamble.test"), kBlock, 6, __LINE__},
      {Url("unknown.test"), kAllow, 0, __LINE__}, // untested filter suspended
  });
  TestSupport::WriteFileBytes(m_data / L"urlfilter.ini", "[Filter]\r\nWhitelistMode=0\r\n"
                                                         "[Whitelist]\r\nhttp://white.test/\r\n");
  // In mode 0 no whitelist is asked, and with no filter on, white.test's score of 10 is simply
  // allowed.
  ExpectDecisions(adapter, {{Url("white.test"), kAllow, 0, __LINE__}});
}

TEST_F(ProxyAdapterTest, NoRequestAndNothingToRate) {
  ASSERT_TRUE(m_service.Ready());
  KoraZKProxyAdapter adapter(nullptr, kName);
  std::vector<KoraPxUrlResult> results(1);
  results[0].uiReason = 77;
  // An empty request fails before anything is written, so the result vector keeps its size and its
  // reason of 77.
  EXPECT_EQ(kBadArgument, adapter.GetURLSecurityInfo({}, results));
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(77u, results[0].uiReason) << "untouched";
  EXPECT_NE(std::string::npos, Log().find("[Client Helper Proxy] S5 Invalid Parameters."));

  // The next rating command would find its connection dropped; URLs decided
  // by the lists alone never send one.
  ASSERT_EQ(kSuccess, m_service.Control(control::kControlDrop, 1, control::kOpExecuteCommand));
  ExpectDecisions(adapter, {{Url("black.test"), kBlock, 5, __LINE__}, {Url("white.test"), kAllow, 1, __LINE__}});
  EXPECT_GT(0, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
  EXPECT_NE(std::string::npos, Log().find("[Client Helper Proxy] S5 Error: KORA_CLI_ExecuteCommand asStatus: 0xe0ff0021"));
}

TEST_F(ProxyAdapterTest, NotRegisteredIsTriedOnceMore) {
  ASSERT_TRUE(m_service.Ready());
  KoraZKProxyAdapter adapter(nullptr, kName);
  std::vector<KoraPxUrlResult> results;
  // One "not registered" reply: the adapter registers again, resends once, and succeeds.
  ASSERT_EQ(kSuccess, m_service.Control(control::kControlNotRegistered, 1, control::kOpExecuteCommand));
  EXPECT_EQ(kSuccess, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0u, results[0].uiReason);
  EXPECT_NE(std::string::npos,
            Log().find("[ZKOuterProxyAdapter] S3 not register yet. register this client helper to KORA now. nProductID=0x6a4"));

  // Two in a row exhaust the one resend, so the status reaches the caller.
  ASSERT_EQ(kSuccess, m_service.Control(control::kControlNotRegistered, 2, control::kOpExecuteCommand));
  EXPECT_EQ(kNotRegistered, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
  // A configuration read that fails stops the evaluation before any URL.
  ASSERT_EQ(kSuccess, m_service.Control(control::kControlBusy, 2, control::kOpGetConfig));
  EXPECT_EQ(kNoHelper, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
  EXPECT_TRUE(results.empty());
  EXPECT_NE(std::string::npos, Log().find("Error: KoraPxUrlfReadConfig asStatus: 0xe0ff0031"));
}

// A helper that outlives the query keeps the product registered (as the mail
// path's helper does); after a service restart the adapter registers again.
TEST_F(ProxyAdapterTest, ServiceRestartUnderALongLivedRegistration) {
  ASSERT_TRUE(m_service.Ready());
  // The keeper holds the product's registration for the whole test, so each adapter below shares
  // it instead of logging the product off.
  KoraZKClientHelper keeper(KoraZKProxyAdapter::kProductNumber, kName, 0);
  ASSERT_LE(0, keeper.State());
  std::vector<KoraPxUrlResult> results;
  {
    KoraZKProxyAdapter adapter(nullptr, kName);
    ASSERT_EQ(kSuccess, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
  }
  // After the reset, creating the old context fails, as the log line below records, yet the
  // adapter still decides adult.test.
  ASSERT_EQ(kSuccess, m_service.Control(control::kControlReset));
  {
    KoraZKProxyAdapter adapter(nullptr, kName);
    EXPECT_EQ(kSuccess, adapter.GetURLSecurityInfo({Url("adult.test")}, results));
    ASSERT_EQ(1u, results.size());
    EXPECT_EQ(8u, results[0].uiReason);
  }
  const std::string log = Log();
  EXPECT_NE(std::string::npos, log.find("create context failed. szContext=00000003-0002-0001-0000-000000000001, nRet=0xe012003d"));
  // The keeper's registration is the renewed one: a later query works at once.
  KoraZKProxyAdapter adapter(keeper);
  EXPECT_EQ(kSuccess, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
}

TEST_F(ProxyAdapterTest, BusyContextIsRetried) {
  ASSERT_TRUE(m_service.Ready());
  KoraZKClientHelper keeper(KoraZKProxyAdapter::kProductNumber, kName, 0);
  KoraZKProxyAdapter adapter(keeper);
  // Two busy answers to context creation; the query succeeds, and no failure line is logged.
  ASSERT_EQ(kSuccess, m_service.Control(control::kControlBusy, 2, control::kOpCreateContext));
  std::vector<KoraPxUrlResult> results;
  EXPECT_EQ(kSuccess, adapter.GetURLSecurityInfo({Url("safe.test")}, results));
  EXPECT_EQ(std::string::npos, Log().find("create context failed")) << "the keyed context was made in the end";
}

TEST_F(ProxyAdapterTest, CategoryGroupReads) {
  ASSERT_TRUE(m_service.Ready());
  TestSupport::WriteFileBytes(m_data / L"urlfilter.ini", "[Groups]\r\nfirst=1,2\r\nsecond=3\r\nthird=4\r\n");
  KoraZKClientHelper helper(KoraZKProxyAdapter::kProductNumber, kName, 0);
  const KORA_Context& context = KoraZKClientHelper::ProductContext();

  EXPECT_EQ(UrlFilterQuery::kNullOutput, KoraPxUrlfReadCategoryGroup(&context, nullptr, nullptr));
  int32_t count = 0;
  // With no buffer, only the count is read: 3 groups and kBufferTooSmall.
  EXPECT_EQ(UrlFilterQuery::kBufferTooSmall, KoraPxUrlfReadCategoryGroup(&context, nullptr, &count));
  EXPECT_EQ(3, count);
  _KoraPxUrlCategoryGroup groups[4] = {};
  count = 2;
  // A buffer of 2 for 3 groups fills two records, reports 3 and again returns kBufferTooSmall.
  EXPECT_EQ(UrlFilterQuery::kBufferTooSmall, KoraPxUrlfReadCategoryGroup(&context, groups, &count));
  EXPECT_EQ(3, count);
  EXPECT_STREQ("first", groups[0].szName);
  EXPECT_STREQ("1,2", groups[0].szCategories);
  EXPECT_STREQ("second", groups[1].szName);
  EXPECT_EQ('\0', groups[2].szName[0]) << "beyond the buffer: not written";
  count = 4;
  // With room for 4, all 3 groups are read and the call succeeds.
  EXPECT_EQ(kSuccess, KoraPxUrlfReadCategoryGroup(&context, groups, &count));
  EXPECT_EQ(3, count);
  EXPECT_STREQ("4", groups[2].szCategories);

  EXPECT_EQ(UrlFilterQuery::kNullOutput, KoraPxUrlfReadConfig_OffLine(nullptr, &context, nullptr));
  EXPECT_EQ(UrlFilterQuery::kNullOutput, KoraPxUrlfReadUucConfig(&context, nullptr));
  EXPECT_EQ(UrlFilterQuery::kNullOutput, KoraPxUrlfReadWhitelistConfig(&context, nullptr));
  EXPECT_EQ(UrlFilterQuery::kNullOutput, KoraPxUrlfIsRecordExisted(&context, nullptr, 0, "http://x/"));
  EXPECT_EQ(UrlFilterQuery::kNullOutput, KoraPxUrlfIsUrlInWhitelist(&context, 1, "http://x/", nullptr));
}

// A reply built by hand: what a service may send beyond what ours does.
class RatingReplyTest : public ::testing::Test {
 protected:
  // Here KoraPxApplyRatings runs on a hand-built 0x10014 reply, with default-constructed filters
  // and the helper's log at level 5 only.
  RatingReplyTest() : m_reply(0x10014) {
    TestSupport::WriteFileBytes(m_log / L"KoraLog.ini", "[Levels]\r\nDefault=0\r\nClient Helper Proxy=5\r\n");
    Log_ConstructServer(m_log.Path().c_str());
    Log_SetLogFilePath(Log_GetDefaultHandle(), L"", (m_log / L"debug").c_str(), L"Kora");
  }
  ~RatingReplyTest() override { Log_Destroy(Log_GetDefaultHandle()); }

  // A record carries a status only when withStatus is set; its score is one byte.
  void AddRecord(int32_t status, uint8_t score, bool withStatus = true) {
    KORA_DataHandleWrapper record(0x101B8);
    KORA_Msg_PutUInt32(record.Get(), 0x20001, 0);
    if (withStatus) KORA_Msg_PutInt32(record.Get(), 0x20AA0, status);
    KORA_Msg_PutBinary(record.Get(), 0x20AA7, &score, 1);
    KORA_Msg_PutData(m_reply.Get(), record.Get());
  }
  std::vector<KoraPxUrlResult> Undecided(size_t n) { return std::vector<KoraPxUrlResult>(n); }

  TestSupport::TempFolder m_log;
  KORA_DataHandleWrapper m_reply;
  UrlFilter::Filters m_filters;
};

TEST_F(RatingReplyTest, FewerRecordsThanUrlsLeaveTheRestUndecided) {
  KORA_Msg_PutUInt32(m_reply.Get(), 0x20A38, 5);  // announces more than it holds
  AddRecord(0, 90);
  AddRecord(0, 20, false);  // no rating status: counts as missing
  AddRecord(0, 30);
  std::vector<KoraPxUrlResult> results = Undecided(4);
  results[1].uiVerdict = kBlock;  // decided locally: takes no record
  results[1].uiReason = 5;
  // Three URLs were sent for four results: results[0], [2] and [3] take the three records in
  // order. The second record has no status, so results[2] stays undecided with reason 11, and the
  // error line counts 1 of 3.
  KoraPxApplyRatings(m_reply.Get(), m_filters, results, 3);
  EXPECT_EQ(0u, results[0].uiReason);
  EXPECT_EQ(90, results[0].rating.ucScore);
  EXPECT_EQ(5u, results[1].uiReason);
  EXPECT_EQ(kUnknown, results[2].uiVerdict);
  EXPECT_EQ(11u, results[2].uiReason);
  EXPECT_EQ(0, results[2].rating.ucScore);
  EXPECT_EQ(0u, results[3].uiReason);
  EXPECT_EQ(30, results[3].rating.ucScore);

  std::vector<KoraPxUrlResult> more = Undecided(5);
  // Five undecided results against three records: entries 0 to 2 take them, and the statusless one
  // leaves [1] undecided. [3] and [4] get no record, so 3 of 5 are missing.
  KoraPxApplyRatings(m_reply.Get(), m_filters, more, 5);
  EXPECT_EQ(11u, more[3].uiReason);
  EXPECT_EQ(11u, more[4].uiReason);
  const std::string log = TestSupport::ReadFileBytes(m_log / L"debug\\Kora.log");
  EXPECT_NE(std::string::npos, log.find("S5 Error: the rating reply holds no rating for 0x1 of 0x3 URLs; they stay undecided"));
  EXPECT_NE(std::string::npos, log.find("no rating for 0x3 of 0x5 URLs"));
}

// The first record's fields are larger than the rating holds. A 2-byte score, 6 category bytes
// with a count of 200, 40 data bytes and a 60-character extra text are all cut to fit.
TEST_F(RatingReplyTest, ExtraRecordsAndOversizedFields) {
  KORA_Msg_PutUInt32(m_reply.Get(), 0x20A38, 2);
  KORA_DataHandleWrapper record(0x101B8);
  KORA_Msg_PutInt32(record.Get(), 0x20AA0, 0);
  KORA_Msg_PutUInt32(record.Get(), 0x20A38, 200);
  const std::string categories = "\x01\x02\x03\x04\x05\x06";
  KORA_Msg_PutBinary(record.Get(), 0x20B09, categories.data(), static_cast<uint32_t>(categories.size()));
  KORA_Msg_PutBinary(record.Get(), 0x20AA7, "\x63\x10", 2);
  const std::string data(40, '\x7f');
  KORA_Msg_PutBinary(record.Get(), 0x20B0A, data.data(), static_cast<uint32_t>(data.size()));
  KORA_Msg_PutInt32(record.Get(), 0x20B0B, 1);
  KORA_DataHandleWrapper extra(0x101B9);
  KORA_Msg_PutUInt32(extra.Get(), 0x20A96, 7);
  const std::string text(60, 't');
  KORA_Msg_PutString(extra.Get(), 0x20AA9, text.c_str(), static_cast<uint32_t>(text.size()));
  KORA_Msg_PutData(record.Get(), extra.Get());
  KORA_Msg_PutData(m_reply.Get(), record.Get());
  // This second record goes beyond the one URL sent, so it is not used.
  AddRecord(0, 10);

  std::vector<KoraPxUrlResult> results = Undecided(1);
  KoraPxApplyRatings(m_reply.Get(), m_filters, results, 1);
  const KoraPxUrlRating& r = results[0].rating;
  EXPECT_EQ(0x63, r.ucScore) << "one byte";
  // The count is kept as the reply states it, although only 6 category bytes were sent.
  EXPECT_EQ(200u, r.uiCategoryCount);
  EXPECT_EQ(4, r.categories[3]);
  EXPECT_EQ(0x7f, r.data[31]);
  EXPECT_TRUE(r.bReason7);
  EXPECT_EQ(7u, r.uiExtraValue);
  // The 60-character text comes back as 39 characters, leaving room for the terminator.
  EXPECT_EQ(std::string(39, 't'), r.szExtraText);
  EXPECT_EQ(0u, results[0].uiReason);
  EXPECT_EQ(std::string(), TestSupport::ReadFileBytes(m_log / L"debug\\Kora.log")) << "the extra record is ignored";
}

}  // namespace
