// The toolbar's switches, queries and reports end to end: IMsgComm and
// IConfig against the real service process (its toolbar plug-in's handlers,
// no fixture replies), the real registry and the service's data folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>

#include "Config.h"
#include "KoraCli.h"
#include "KoraStatus.h"
#include "Mail.h"
#include "MsgComm.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/ServiceProcess.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/TrustedClient.h"
#include "ToolbarRegistry.h"
#include "kora/CodeIntegrity.h"
#include "KoraCodec/JsonValue.h"

using namespace Tessaly;

namespace {

// The status every refused mail in the malformed-request test must come back with; it is compared
// with Send's result, not with a reply text.
constexpr int32_t kMalformedMail = static_cast<int32_t>(0xE06A0002);

// Runs the real service process over a temporary data folder and wipes the toolbar key in both
// hives before and after each test, so registry values set by one test never reach the next.
class PluginEndToEndTest : public ::testing::Test {
 protected:
  // m_service is built from m_data.Path(), which works only because m_data is declared before
  // m_service (members are initialized in declaration order).
  PluginEndToEndTest() : m_service(m_data.Path()) {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
    // The per-user key is wiped through the 32-bit view, the same view the first-load test opens
    // the user's key with.
    TestSupport::DeleteRegTree(HKEY_CURRENT_USER, kToolbarKey, KEY_WOW64_32KEY);
  }
  ~PluginEndToEndTest() override {
    // The destructor body runs before any member is destroyed, so the client helper and debug log
    // are released while the service process still exists.
    ReleaseToolbarClientHelper();
    CvCommon::TheDebugLog().Uninitialize();
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
    TestSupport::DeleteRegTree(HKEY_CURRENT_USER, kToolbarKey, KEY_WOW64_32KEY);
  }

  // A failed read is recorded as a test failure, but the map is still returned, so the caller goes
  // on indexing whatever it holds.
  SettingsMap Settings() {
    SettingsMap settings;
    EXPECT_TRUE(m_config.getSetting(settings));
    return settings;
  }
  // Sends `json` as mail `id` and waits for the plug-in's answer.
  int32_t Send(uint32_t id, const wchar_t* json, std::wstring* replyText = nullptr) {
    // The request is parsed from `json`; the reply is created empty for SendMailToToolbar to fill.
    CJsonValue request, reply;
    request.Create();
    request.Parse(json);
    reply.Create();
    const int32_t status = SendMailToToolbar(id, request, reply, false);
    // The reply text is copied only when the caller asks for it; the status is returned either
    // way.
    if (replyText) *replyText = reply.FastText();
    return status;
  }

  TestSupport::TempFolder m_data;
  TestSupport::TrustedClient m_trust;
  TestSupport::ServiceProcess m_service;
  CMsgComm m_comm;
  CConfig m_config;
};

// Each Enable* call returns 1 when accepted, and each switch lands on its own settings key: rating
// on 2, social scan on 5, privacy scanner on 4, and so on. Defaults of 1 on keys 2 and 5 are
// checked first, so the later 0 and 7 can only come from the calls.
TEST_F(PluginEndToEndTest, SwitchesReachTheSettingsTheToolbarReads) {
  ASSERT_TRUE(m_service.Ready());
  SettingsMap settings = Settings();
  EXPECT_EQ(1, settings[2]);
  EXPECT_EQ(1, settings[5]);

  EXPECT_EQ(1, m_comm.EnableRating(0));
  EXPECT_EQ(1, m_comm.EnableSNS(7));
  EXPECT_EQ(1, m_comm.EnableManualRating(0));
  EXPECT_EQ(1, m_comm.EnableFBScanner(2));
  EXPECT_EQ(1, m_comm.EnableWM(5));
  EXPECT_EQ(1, m_comm.EnableSR(0));
  EXPECT_EQ(1, m_comm.EnableCheckSSLCert(2));
  settings = Settings();
  EXPECT_EQ(0, settings[2]);
  EXPECT_EQ(7, settings[5]);
  EXPECT_EQ(0, settings[3]);
  EXPECT_EQ(0, settings[4]) << "stored as 2, read as off";
  // ReadToolbarDword's second argument is what it returns when the value is absent; 9 differs from
  // every stored value, so 2 here proves the raw value was written.
  EXPECT_EQ(2u, ReadToolbarDword(L"EnablePrivacyScanner", 9));
  EXPECT_EQ(5, settings[6]);
  EXPECT_EQ(0, settings[7]);
  EXPECT_EQ(0, settings[12]);
  // Turning rating back on shows the switch works both ways, not just once.
  EXPECT_EQ(1, m_comm.EnableRating(1));
  EXPECT_EQ(1, Settings()[2]);

  // First-use flags: the value sent is the flag stored.
  EXPECT_TRUE(m_config.isFirstFBScanner());
  EXPECT_EQ(1, m_comm.SetFirstFBScanner(0));
  EXPECT_FALSE(m_config.isFirstFBScanner());
  EXPECT_EQ(1, m_comm.SetFirstSaveChanges(0));
  EXPECT_FALSE(m_config.isFirstSaveChanges());
  EXPECT_EQ(1, m_comm.SetFirstFixLinkedIn(0));
  EXPECT_FALSE(m_config.isFirstFixLinkedIn());
  EXPECT_EQ(1, m_comm.SetFirstFixLinkedIn(1));
  EXPECT_TRUE(m_config.isFirstFixLinkedIn());
  // 5 is refused with 0, and the flag keeps its default of true.
  EXPECT_EQ(0, m_comm.SetFirstFixTwitter(5)) << "a flag is 0 or 1";
  EXPECT_TRUE(m_config.isFirstFixTwitter());
}

// The state lives in imagesafesearch.txt in the data folder ("1" after the switch), which is why
// it is still read as on after the service is killed and started again.
TEST_F(PluginEndToEndTest, ImageSafeSearchSurvivesARestart) {
  ASSERT_TRUE(m_service.Ready());
  EXPECT_EQ(0, Settings()[11]);
  EXPECT_EQ(Kora::kSuccess, m_comm.setImageSafeSearchState(1));
  EXPECT_EQ(1, Settings()[11]);
  EXPECT_EQ("1", TestSupport::ReadFileBytes(m_data / L"imagesafesearch.txt"));

  // Ready is asserted again after Start, because a query sent before the restarted service is
  // ready would fail for the wrong reason.
  m_service.Kill();
  m_service.Start();
  ASSERT_TRUE(m_service.Ready());
  EXPECT_EQ(1, Settings()[11]);
  EXPECT_TRUE(m_config.getImageSafeSearchState());
  EXPECT_EQ(Kora::kSuccess, m_comm.setImageSafeSearchState(0));
  EXPECT_FALSE(m_config.getImageSafeSearchState());
}

// setFirstLoad writes IsFirstLoad=0 under HKCU's 32-bit view; the raw read confirms the 0, and
// ReadToolbarDword returning its default 7 shows the value was not written where that helper
// reads.
TEST_F(PluginEndToEndTest, FirstLoadIsStoredForTheCallingUser) {
  ASSERT_TRUE(m_service.Ready());
  EXPECT_TRUE(m_config.isFirstLoad());
  EXPECT_TRUE(m_config.setFirstLoad());
  EXPECT_FALSE(m_config.isFirstLoad());
  HKEY key = nullptr;
  ASSERT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_CURRENT_USER, kToolbarKey, 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &key));
  // The value is preset to 9, so a query that fails to fill it cannot pass as 0.
  DWORD value = 9, size = sizeof(value);
  EXPECT_EQ(ERROR_SUCCESS, ::RegQueryValueExW(key, L"IsFirstLoad", nullptr, nullptr, reinterpret_cast<BYTE*>(&value),
                                              &size));
  ::RegCloseKey(key);
  EXPECT_EQ(0u, value);
  EXPECT_EQ(7u, ReadToolbarDword(L"IsFirstLoad", 7)) << "not the machine's key";
}

// Known state is stored first (rating off, image safe search on, extra info "kept"). Each
// malformed row must then be refused with kMalformedMail, and afterwards that state must be
// unchanged and no report log may exist.
TEST_F(PluginEndToEndTest, MalformedRequestsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(m_service.Ready());
  ASSERT_EQ(1, m_comm.EnableRating(0));
  ASSERT_EQ(Kora::kSuccess, m_comm.setImageSafeSearchState(1));
  std::wstring extra = L"kept";
  ASSERT_EQ(1, m_comm.SendExtraInfo(extra));
  // One character over 64 KiB of extra text, so this row probes the length bound just past its
  // edge.
  const std::wstring tooLong = L"{\"extra\":\"" + std::wstring(64 * 1024 + 1, L'x') + L"\"}";
  // The rows cover wrong value types (string, float, boolean), values out of range (-1, 2 for a
  // flag, 2147483648 past INT32_MAX), unknown keys, arrays or numbers where an object is expected,
  // a key sent with the wrong mail id, missing fields, and report URLs that are empty or hold a
  // newline.
  struct Row {
    uint32_t id;
    std::wstring json;
  } rows[] = {
      {644, L"{\"EnableRating\":\"1\"}"},
      {644, L"{\"EnableRating\":-1}"},
      {644, L"{\"EnableRating\":1.5}"},
      {644, L"{\"EnableRating\":2147483648}"},
      {644, L"{\"Enable\":1}"},
      {644, L"[1]"},
      {666, L"{\"EnableRating\":1}"},
      {669, L"{\"EnableFirstFBScanner\":2}"},
      {669, L"{\"EnableFirstFBScanner\":true}"},
      {682, L"{\"source\":\"Toolbar\",\"type\":\"set\",\"value\":\"0\"}"},
      {682, L"{\"source\":\"Toolbar\",\"type\":\"set\"}"},
      {682, L"{\"source\":\"Toolbar\",\"type\":\"toggle\",\"value\":0}"},
      {688, L"{\"extra\":1}"},
      {688, tooLong},
      {689, L"{}"},
      {681, L"[1]"},
      {643, L"7"},
      {670, L"{\"URL\":\"http://a.example/\",\"CATEGORY\":1,\"SCORE\":2}"},
      {670, L"{\"URL\":\"http://a.example/\\nforged\",\"CATEGORY\":1,\"SCORE\":2,\"STATUS\":3}"},
      {670, L"{\"URL\":\"\",\"CATEGORY\":1,\"SCORE\":2,\"STATUS\":3}"},
  };
  // The failure message keeps only the first 80 characters of the JSON, so the 64 KiB row stays
  // readable.
  for (const Row& row : rows) {
    EXPECT_EQ(kMalformedMail, Send(row.id, row.json.c_str())) << row.id << " " << row.json.substr(0, 80).c_str();
  }
  // 0 is the value stored in setup, not any row's; the 9s below mean those values were never
  // written at all.
  EXPECT_EQ(0u, ReadToolbarDword(L"EnableRating", 9));
  EXPECT_EQ(9u, ReadToolbarDword(L"SNSEnable", 9));
  EXPECT_EQ(9u, ReadToolbarDword(L"IsFirstFBScanner", 9));
  EXPECT_TRUE(m_config.getImageSafeSearchState());
  std::wstring query = L"q";
  EXPECT_EQ(L"\"kept\"", std::wstring(m_comm.QueryExtraInfo(query).GetString()));
  // None of the refused rows, the 670 ones included, may have created the reports log.
  EXPECT_FALSE(TestSupport::FileExists(m_data / L"toolbarreports.log"));
}

// The status string follows the plug-in's state: "protected", then "rating off" once rating is
// disabled, then "unprotected" once WTPState is 0, even though rating is still off at that point.
TEST_F(PluginEndToEndTest, QueriesAnswerFromThePluginsState) {
  ASSERT_TRUE(m_service.Ready());
  EXPECT_TRUE(m_config.getWTPState());
  EXPECT_EQ(1, Settings()[0]);
  EXPECT_EQ(L"protected", std::wstring(m_comm.GetBrowserStatusString().GetString()));
  m_comm.EnableRating(0);
  EXPECT_EQ(L"rating off", std::wstring(m_comm.GetBrowserStatusString().GetString()));
  // urlfilter.ini is written directly, with no mail, so the following queries can only see the
  // change if the plug-in reads the file when asked.
  TestSupport::WriteFileBytes(m_data / L"urlfilter.ini", "[Protection]\r\nWTPState=0\r\n");
  EXPECT_FALSE(m_config.getWTPState());
  EXPECT_EQ(0, Settings()[0]);
  EXPECT_EQ(L"unprotected", std::wstring(m_comm.GetBrowserStatusString().GetString()));

  // PrivacyScanner follows the scanner switch whatever the request body holds; after
  // EnableFBScanner(2) it reads false, like the 2-read-as-off rule above.
  EXPECT_EQ(L"{\"dataOut\":{\"ret_status\":200,\"PrivacyScanner\":true}}",
            std::wstring(m_comm.DispatchBrowserPSMsg(L"{\"a\":1}").GetString()));
  m_comm.EnableFBScanner(2);
  EXPECT_EQ(L"{\"dataOut\":{\"ret_status\":200,\"PrivacyScanner\":false}}",
            std::wstring(m_comm.DispatchBrowserPSMsg(L"{}").GetString()));
  std::wstring query = L"q";
  EXPECT_EQ(L"\"\"", std::wstring(m_comm.QueryExtraInfo(query).GetString())) << "nothing stored yet";
  std::wstring extra = L"say \"hi\"\tnow";
  EXPECT_EQ(1, m_comm.SendExtraInfo(extra));
  // The stored text comes back as a JSON string, with its quotes and tab escaped.
  EXPECT_EQ(L"\"say \\\"hi\\\"\\tnow\"", std::wstring(m_comm.QueryExtraInfo(query).GetString()));

  // Notices are answered with success (the journal records them).
  for (uint32_t id : {643u, 645u, 659u, 671u, 673u, 674u, 679u}) EXPECT_EQ(Kora::kSuccess, Send(id, L"{}")) << id;
}

// Each report is one tab-separated line ending in CRLF: a UTC time ending in Z, then URL,
// category, score and status. WriteToolbarReport returns 1 even for the refused URL holding a tab,
// so only the line count shows the refusal.
TEST_F(PluginEndToEndTest, ReportsAreAppendedWithinABound) {
  ASSERT_TRUE(m_service.Ready());
  int category = 2, score = 40, status = 3;
  EXPECT_EQ(1, m_comm.WriteToolbarReport(L"http://bad.example/a\tb", category, score, status));
  category = -1;
  EXPECT_EQ(1, m_comm.WriteToolbarReport(L"https://good.example/", category, score, status));
  const std::string reports = TestSupport::ReadFileBytes(m_data / L"toolbarreports.log");
  // The first report's URL holds a tab: refused.
  ASSERT_EQ(1u, std::count(reports.begin(), reports.end(), '\n')) << reports;
  EXPECT_NE(std::string::npos, reports.find("Z\thttps://good.example/\t-1\t40\t3\r\n")) << reports;
  EXPECT_EQ('2', reports[0]) << "starts with the UTC time";

  // A file that would pass 1 MiB starts over; the full one is kept as the old.
  const std::string full(1024 * 1024 - 10, 'r');
  // The file is left 10 bytes short of 1 MiB, so any report line longer than that would pass the
  // bound, and the next write must rotate the file.
  TestSupport::WriteFileBytes(m_data / L"toolbarreports.log", full);
  EXPECT_EQ(1, m_comm.WriteToolbarReport(L"http://next.example/", category, score, status));
  EXPECT_EQ(full, TestSupport::ReadFileBytes(m_data / L"toolbarreports.old.log"));
  const std::string fresh = TestSupport::ReadFileBytes(m_data / L"toolbarreports.log");
  EXPECT_NE(std::string::npos, fresh.find("\thttp://next.example/\t")) << fresh;
  // The fresh file holds only the new line, well under 100 bytes.
  EXPECT_LT(fresh.size(), 100u);
}

}  // namespace

namespace {

// The same path through the broker, as Internet Explorer on Windows 8.1 takes
// it: the host program named iexplore.exe (Wine reports 6.2 to it with
// AppDefaults "win81") in the UIFramework folder of a temporary product
// folder, beside the real Tessaly.dll and TessalyBroker.exe (registered); the
// broker runs the mail in its own process and reaches the service by the
// pipe name the platform key records.
class PluginThroughTheBrokerTest : public ::testing::Test {
 protected:
  // HKLM platform, digest and product keys, plus Wine's per-program defaults for iexplore.exe,
  // each held in a ScopedRegKey for the test's length; m_data again precedes m_service for the
  // same initialization-order reason.
  PluginThroughTheBrokerTest()
      : m_platform(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\Zelkin"),
        m_digests(HKEY_LOCAL_MACHINE, Kora::CodeIntegrity::kDigestKey),
        m_product(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Peltra"),
        m_appDefaults(HKEY_CURRENT_USER, L"Software\\Wine\\AppDefaults\\iexplore.exe"),
        m_service(m_data.Path()) {}

  // Leftover brokers must end first, so registration starts with no broker running. The service
  // must be ready before its pipe name is recorded, and the copied Tessaly.dll and KoraCli.dll are
  // recorded with CodeIntegrity before the broker is registered.
  void SetUp() override {
    TestSupport::AttachToDesktop();
    std::string report;
    ASSERT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
    ASSERT_TRUE(m_service.Ready());
    m_platform.SetString(L"DataProtectionKey", L"7E31B2C4-5A9F-4d2e-8B6C-1F0A3D9E5C27");
    m_platform.SetString(L"ServicePipe", m_service.Pipe());
    m_product.SetString(L"productPath", m_root.Path());
    m_appDefaults.SetString(L"Version", L"win81");
    m_uiFramework = m_root / L"UIFramework";
    m_host = TestSupport::CopyHostProgram(m_uiFramework, L"iexplore.exe");
    const std::wstring bin = TestSupport::ExeFolder();
    for (const wchar_t* file : {L"Tessaly.dll", L"TessalyBroker.exe", L"TessalyBrokerProxy.dll"}) {
      ASSERT_TRUE(::CopyFileW((bin + file).c_str(), (m_uiFramework + L"\\" + file).c_str(), FALSE)) << file;
    }
    Kora::CodeIntegrity::RecordFile(m_uiFramework + L"\\Tessaly.dll");
    Kora::CodeIntegrity::RecordFile(m_uiFramework + L"\\KoraCli.dll");
    const auto registered = TestSupport::RunProcess(m_uiFramework + L"\\TessalyBroker.exe", L"/RegServer /IdleTimeout:1000");
    ASSERT_EQ(0u, registered.exitCode) << registered.output;
  }
  // Unregisters the broker, then waits up to 15 s for its process to end, so the next test's SetUp
  // does not find it still running.
  void TearDown() override {
    TestSupport::RunProcess(m_uiFramework + L"\\TessalyBroker.exe", L"/UnregServer");
    std::string report;
    EXPECT_TRUE(TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", 15000, &report)) << report;
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
  }

  TestSupport::ProcessResult Host(const std::wstring& arguments) { return TestSupport::RunProcess(m_host, arguments); }

  TestSupport::TempFolder m_data;
  TestSupport::TempFolder m_root;
  TestSupport::ScopedRegKey m_platform;
  TestSupport::ScopedRegKey m_digests;
  TestSupport::ScopedRegKey m_product;
  TestSupport::ScopedRegKey m_appDefaults;
  TestSupport::ServiceProcess m_service;
  std::wstring m_uiFramework;
  std::wstring m_host;
};

// One line of the host's settings table, e.g. "   2  rating ... 0".
bool HasSetting(const std::string& output, int key, const char* name, int value) {
  // The key is right-aligned in two columns and the name padded to 24; for key 2, "rating", 1 the
  // line is "   2  rating", then 18 spaces, then " 1\n".
  char line[96];
  snprintf(line, sizeof(line), "  %2d  %-24s %d\n", key, name, value);
  // Matches either line ending; the CRLF form drops the trailing '\n' and appends "\r\n".
  return output.find(line) != std::string::npos || output.find(std::string(line, strlen(line) - 1) + "\r\n") !=
                                                       std::string::npos;
}

// The host must report broker mode, or the mails would not take the broker path this test is
// about.
TEST_F(PluginThroughTheBrokerTest, SwitchesFromInternetExplorerReachTheService) {
  const auto mode = Host(L"mode");
  ASSERT_NE(std::string::npos, mode.output.find("mode      broker")) << mode.output;
  auto before = Host(L"settings");
  ASSERT_EQ(0u, before.exitCode) << before.output;
  EXPECT_TRUE(HasSetting(before.output, 2, "rating", 1)) << before.output;

  const auto set = Host(L"set EnableRating 0");
  EXPECT_EQ(0u, set.exitCode) << set.output;
  EXPECT_EQ(0u, Host(L"set EnableSNS 7").exitCode);
  EXPECT_EQ(0u, Host(L"set setImageSafeSearchState 1").exitCode);
  const auto after = Host(L"settings");
  EXPECT_TRUE(HasSetting(after.output, 2, "rating", 0)) << after.output;
  EXPECT_TRUE(HasSetting(after.output, 5, "social network scan", 7)) << after.output;
  EXPECT_TRUE(HasSetting(after.output, 11, "image safe search", 1)) << after.output;
  // The mails went through the service's plug-in, sent by the broker (the
  // host's set waits for the plug-in's answer: not one-way).
  const std::string journal = TestSupport::ReadFileBytes(m_data / L"mails.log");
  // The service's journal line for mail 644 shows the mail reached the plug-in; the service output
  // naming TessalyBroker.exe shows the broker sent it.
  EXPECT_NE(std::string::npos, journal.find("644\t0\t{\"EnableRating\":0}")) << journal;
  EXPECT_NE(std::string::npos, m_service.Output().find("TessalyBroker.exe")) << m_service.Output();

  // After a restart the image safe search switch set from the host is still on.
  m_service.Kill();
  m_service.Start();
  ASSERT_TRUE(m_service.Ready());
  const auto restarted = Host(L"settings");
  EXPECT_TRUE(HasSetting(restarted.output, 11, "image safe search", 1)) << restarted.output;
}

}  // namespace
