// IMsgComm, IConfig and IResourceLoader against the real service process
// (its toolbar plug-in journals every mail), the real registry and real
// resource files.
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>

#include "Config.h"
#include "KoraCli.h"
#include "Mail.h"
#include "MsgComm.h"
#include "PluginReplies.h"
#include "ResourceLoader.h"
#include "TestSupport/ServiceProcess.h"
#include "Tessaly/Interfaces.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/TrustedClient.h"
#include "ToolbarRegistry.h"
#include "kora/CodeIntegrity.h"

using namespace Tessaly;

namespace {

// The result the canned plug-in returns in place of a reply for the mails listed in Replies.
// setImageSafeSearchState passes it straight back to its caller.
constexpr int32_t kPluginFailure = static_cast<int32_t>(0xE0FF0001);

// The fixture clears the toolbar key both before and after each test, so registry values never
// carry over. Members are built in order, so m_data comes before the service that uses it.
class MessagingTest : public ::testing::Test {
 protected:
  MessagingTest() : m_service(m_data.Path()) {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
  }
  ~MessagingTest() override {
    ReleaseToolbarClientHelper();
    CvCommon::TheDebugLog().Uninitialize();
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
  }

  // Rewrites mailreplies.ini. The tests change it between mails and expect the next mail to see
  // the new answers.
  void Replies(const std::string& replies, const std::map<int, int32_t>& results = {}) {
    TestSupport::WriteFileBytes(m_data / L"mailreplies.ini", PluginReplies(replies, results));
  }
  // The plug-in's journal since the last call: "<id>\t<mode>\t<json>" lines.
  std::string TakeJournal() {
    // Re-reads the whole journal each time. The min keeps substr in range if the file is shorter
    // than what was already seen.
    const std::string all = TestSupport::ReadFileBytes(m_data / L"mails.log");
    // Example: the journal holds 40 bytes and m_seen is 25, so the last 15 bytes are returned and
    // m_seen becomes 40.
    std::string fresh = all.substr(std::min(m_seen, all.size()));
    m_seen = all.size();
    return fresh;
  }

  TestSupport::TempFolder m_data;
  TestSupport::TrustedClient m_trust;
  TestSupport::ServiceProcess m_service;
  // Bytes of mails.log that TakeJournal has already handed out.
  size_t m_seen = 0;
  CMsgComm m_comm;
  CConfig m_config;
};

TEST_F(MessagingTest, SwitchesSendTheirKeyAndReportAsSpecified) {
  ASSERT_TRUE(m_service.Ready());
  // Three of the first-use setters report the plug-in's failure.
  Replies("", {{677, kPluginFailure}, {678, kPluginFailure}, {684, kPluginFailure}, {682, kPluginFailure}});
  IMsgComm& comm = m_comm;
  // Each row holds the call, the journal line it must produce, and its return value. Most setters
  // return 1 even when the plug-in fails. The three first-use setters (677, 678, 684) return 0,
  // and setImageSafeSearchState returns the failure code itself.
  struct Row {
    std::function<int()> call;
    const char* journal;
    int result;
  } rows[] = {
      {[&] { return comm.EnableRating(0); }, "644\t1\t{\"EnableRating\":0}", 1},
      {[&] { return comm.EnableManualRating(1); }, "664\t1\t{\"EnableManualRating\":1}", 1},
      {[&] { return comm.EnableFBScanner(1); }, "665\t1\t{\"EnableFBScanner\":1}", 1},
      {[&] { return comm.EnableSNS(7); }, "666\t1\t{\"EnableSNS\":7}", 1},
      {[&] { return comm.EnableWM(0); }, "667\t1\t{\"EnableWM\":0}", 1},
      {[&] { return comm.EnableSR(-3); }, "668\t1\t{\"EnableSR\":-3}", 1},
      {[&] { return comm.EnableCheckSSLCert(2); }, "687\t1\t{\"EnableCheckSSLCert\":2}", 1},
      {[&] { return comm.SetFirstFBScanner(1); }, "669\t1\t{\"EnableFirstFBScanner\":1}", 1},
      {[&] { return comm.SetFirstTwitterScanner(0); }, "675\t1\t{\"EnableFirstTwitterScanner\":0}", 1},
      {[&] { return comm.SetFirstGooglePlusScanner(0); }, "676\t1\t{\"EnableFirstGooglePlusScanner\":0}", 1},
      {[&] { return comm.SetFirstLinkedInScanner(0); }, "683\t1\t{\"EnableFirstLinkedInScanner\":0}", 1},
      {[&] { return comm.SetFirstSaveChanges(1); }, "677\t1\t{\"EnableFirstSaveChanges\":1}", 0},
      {[&] { return comm.SetFirstFixTwitter(1); }, "678\t1\t{\"EnableFirstFixTwitter\":1}", 0},
      {[&] { return comm.SetFirstFixLinkedIn(1); }, "684\t1\t{\"EnableFirstFixLinkedIn\":1}", 0},
      {[&] { return comm.setImageSafeSearchState(1); },
       "682\t1\t{\"source\":\"Toolbar\",\"type\":\"set\",\"value\":1}", kPluginFailure},
      {[&] { return comm.updatePrivacyScannerUBM(); }, "671\t1\t{}", 1},
      {[&] { return comm.SetContentPageConnectionStatus(L"site-9", 1); },
       "674\t1\t{\"SiteID\":\"site-9\",\"Connected\":1}", 1},
      {[&] { return comm.SendPSCollectionData(L"d"); }, "679\t1\t{\"type\":\"General\",\"PSData\":\"d\"}", 1},
      {[&] { return comm.SendPSUsageInfo(4); }, "679\t1\t{\"type\":\"PSUsageInfo\",\"SourceID\":4}", 1},
      {[&] {
         int type = 2, score = 40, status = 3;
         return comm.WriteToolbarReport(L"http://bad.example/", type, score, status);
       },
       "670\t1\t{\"URL\":\"http://bad.example/\",\"CATEGORY\":2,\"SCORE\":40,\"STATUS\":3}", 1},
      {[&] {
         std::wstring extra = L"x";
         return comm.SendExtraInfo(extra);
       },
       "688\t1\t{\"extra\":\"x\"}", 1},
      {[&] {
         comm.DispatchPSMsg(L"hello");
         return 1;
       },
       "673\t1\t{\"DispatchPSMsg\":1,\"PS_MSG\":\"hello\"}", 1},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.result, row.call()) << row.journal;
    // A failing mail is sent once more with a fresh helper.
    std::string expected = std::string(row.journal) + "\r\n";
    // Both kinds of failing result expect the same line twice; for example, the 677 row expects
    // two identical journal lines.
    if (row.result == 0 || row.result == kPluginFailure) expected += expected;
    EXPECT_EQ(expected, TakeJournal());
  }
}

TEST_F(MessagingTest, RequestsWithAnswers) {
  ASSERT_TRUE(m_service.Ready());
  // Canned answers: 655 for the browser status, 681 for the PS message and 689 for the extra-info
  // query.
  Replies("655={\"BrowserStatus\":\"protected\"}\r\n681={\"scan\":\"done\"}\r\n689={\"out\":\"text\"}\r\n");
  IMsgComm& comm = m_comm;
  EXPECT_EQ(L"protected", std::wstring(comm.GetBrowserStatusString().GetString()));
  EXPECT_EQ(L"{\"scan\":\"done\"}", std::wstring(comm.DispatchBrowserPSMsg(L"{\"a\":1}").GetString()));
  // These requests are journaled with mode 0, against mode 1 for the setters above.
  EXPECT_EQ("655\t0\t{}\r\n681\t0\t{\"a\":1}\r\n", TakeJournal());
  std::wstring query = L"q";
  // QueryExtraInfo returns the answer's JSON text, so a string value keeps its quotes.
  EXPECT_EQ(L"\"text\"", std::wstring(comm.QueryExtraInfo(query).GetString())) << "the JSON form, quoted";

  // A failed mail: the request comes back marked, other "dataOut" members kept.
  Replies("", {{681, kPluginFailure}, {655, kPluginFailure}});
  EXPECT_EQ(L"{\"a\":1,\"dataOut\":{\"x\":2,\"ret_status\":301}}",
            std::wstring(comm.DispatchBrowserPSMsg(L"{\"a\":1,\"dataOut\":{\"x\":2}}").GetString()));
  EXPECT_EQ(L"", std::wstring(comm.GetBrowserStatusString().GetString()));
  Replies("655={}\r\n");
  EXPECT_EQ(L"", std::wstring(comm.GetBrowserStatusString().GetString())) << "member missing";
  TakeJournal();
  comm.DispatchBrowserPSMsg(nullptr);
  EXPECT_EQ("681\t0\tnull\r\n", TakeJournal()) << "a null text sends an empty value";
}

TEST_F(MessagingTest, WithTheServiceStopped) {
  // The service is killed before any mail, so each call below takes the not-running path.
  m_service.Kill();
  TestSupport::TempFolder logFolder;
  ASSERT_TRUE(TestSupport::StartDebugLog(logFolder.Path(), L"VEDevozur"));
  IMsgComm& comm = m_comm;
  EXPECT_EQ(1, comm.EnableRating(1));
  EXPECT_EQ(1, comm.SetFirstLinkedInScanner(1));
  EXPECT_EQ(0, comm.SetFirstSaveChanges(1));
  EXPECT_EQ(0, comm.SetFirstFixTwitter(1));
  EXPECT_EQ(0, comm.SetFirstFixLinkedIn(1));
  // setImageSafeSearchState hands back the failing status itself, not 0 or 1.
  EXPECT_EQ(static_cast<int32_t>(0xE0FF0021), comm.setImageSafeSearchState(1));
  EXPECT_EQ(L"{\"a\":1,\"dataOut\":{\"ret_status\":301}}",
            std::wstring(comm.DispatchBrowserPSMsg(L"{\"a\":1}").GetString()));
  // getSetting still succeeds here. Entries 0 and 11 come out 0, although with the service up and
  // the key missing both come out 1.
  SettingsMap settings;
  EXPECT_TRUE(m_config.getSetting(settings));
  EXPECT_EQ(0, settings[0]);
  EXPECT_EQ(0, settings[11]);
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(logFolder / L"pccVEDevozur.log");
  size_t count = 0;
  for (size_t at = log.find("KORA is not started"); at != std::string::npos; at = log.find("KORA is not started", at + 1)) {
    ++count;
  }
  // Nine warnings: seven IMsgComm calls above, plus the two mails getSetting sends (658 and 682,
  // as the settings test journals). A mail that finds the service not running is not retried.
  EXPECT_EQ(9u, count) << "once per mail";
}

TEST_F(MessagingTest, SettingsMapAndFirstUseFlags) {
  ASSERT_TRUE(m_service.Ready());
  Replies("658={\"WTPState\":true}\r\n682={\"value\":true}\r\n");
  IConfig& config = m_config;
  // Entries 3 and 20 are preset. getSetting overwrites 3 with its default of 1, while 20 is not
  // among the keys it writes and stays 5.
  SettingsMap settings = {{3, 77}, {20, 5}};
  {
    // With the key missing: every default.
    ASSERT_TRUE(config.getSetting(settings));
    // With the key missing, keys 0 to 13 are all written: 8 defaults to 2000, 9 and 13 to 0, and
    // the rest to 1.
    const SettingsMap expected = {{0, 1}, {1, 1}, {2, 1}, {3, 1},    {4, 1},  {5, 1},  {6, 1},  {7, 1},
                                  {8, 2000}, {9, 0}, {10, 1}, {11, 1}, {12, 1}, {13, 0}, {20, 5}};
    EXPECT_EQ(expected, settings);
    // getSetting sends 658 with an empty payload and 682 with a "get" request, both with mode 0.
    EXPECT_EQ("658\t0\t{}\r\n682\t0\t{\"source\":\"Toolbar\",\"type\":\"get\"}\r\n", TakeJournal());
  }
  TestSupport::ScopedRegKey key(HKEY_LOCAL_MACHINE, kToolbarKey);
  key.SetDword(L"EnableRating", 0);
  key.SetDword(L"EnablePrivacyScanner", 2);
  key.SetDword(L"EnableCheckSSLCert", 3);
  key.SetDword(L"SNSEnable", 7);
  key.SetDword(L"RatingTimeout", 4500);
  key.SetDword(L"Enable_TB_TTFB", 5);
  key.SetDword(L"IsFirstFBScanner", 0);
  key.SetString(L"IsFirstTwitterScanner", L"0");  // not a DWORD: absent
  Replies("658={\"WTPState\":1}\r\n");  // not a boolean: false
  ASSERT_TRUE(config.getSetting(settings));
  EXPECT_EQ(0, settings[0]);
  EXPECT_EQ(0, settings[2]);
  EXPECT_EQ(0, settings[4]);
  EXPECT_EQ(7, settings[5]);
  EXPECT_EQ(4500, settings[8]);
  EXPECT_EQ(0, settings[11]);
  EXPECT_EQ(3, settings[12]);
  EXPECT_EQ(1, settings[13]);
  // IsFirstFBScanner stored as 0 reads false. The Twitter value is stored as text, so it counts as
  // absent and reads true, as does LinkedIn, which has no value.
  EXPECT_FALSE(config.isFirstFBScanner());
  EXPECT_TRUE(config.isFirstTwitterScanner());
  EXPECT_TRUE(config.isFirstLinkedInScanner());

  // IsFirstLoad lives in the user's hive, 32-bit view.
  TestSupport::DeleteRegTree(HKEY_CURRENT_USER, kToolbarKey, KEY_WOW64_32KEY);
  // With no value in the user's hive, isFirstLoad reads true.
  EXPECT_TRUE(config.isFirstLoad());
  {
    TestSupport::ScopedRegKey user(HKEY_CURRENT_USER, kToolbarKey, KEY_WOW64_32KEY);
    user.SetDword(L"IsFirstLoad", 0);
    EXPECT_FALSE(config.isFirstLoad());
    key.SetDword(L"IsFirstLoad", 1);  // the machine's value is not the one read
    EXPECT_FALSE(config.isFirstLoad());
  }
  TakeJournal();
  // setFirstLoad sends 647 and notifyConfig sends 659, both with mode 1 and an empty payload.
  EXPECT_TRUE(config.setFirstLoad());
  EXPECT_TRUE(config.notifyConfig());
  EXPECT_EQ("647\t1\t{}\r\n659\t1\t{}\r\n", TakeJournal());
}

TEST_F(MessagingTest, ResourceFilesWithFallbacks) {
  TestSupport::TempFolder base;
  // Wine's file names ignore case, so the locale is one that is not English.
  TestSupport::WriteFileBytes(base / L"fr-fr\\toolbar\\resource.ini",
                              "[message]\r\nhello=Bonjour\r\nempty=\r\n[image]\r\nlogo=logo-fr.png\r\n");
  // The English file supplies the fallbacks: a name found only there, a name left empty in French,
  // and a 300-character value.
  TestSupport::WriteFileBytes(base / L"en-us\\toolbar\\resource.ini",
                              "[message]\r\nhello=Hello\r\nonly=English only\r\nempty=Empty in French\r\nlong=" +
                                  std::string(300, 'L') + "\r\n[image]\r\nicon=icon.png\r\n");
  TestSupport::ScopedRegKey key(HKEY_LOCAL_MACHINE, kToolbarKey);
  // OldLocale fr-ca is mapped through localemap_fr-ca to fr-fr, which names the locale folder
  // below.
  key.SetString(L"OldLocale", L"fr-ca");
  key.SetString(L"localemap_fr-ca", L"fr-fr");

  CResourceLoader loader;
  IResourceLoader& resources = loader;
  // The locale folder comes from the registry mapping, not from the second argument.
  ASSERT_TRUE(resources.init(base.Path().c_str(), L"ignored", L"toolbar", nullptr));
  EXPECT_EQ(base.Path() + L"\\fr-fr\\toolbar", std::wstring(resources.getLocaleResDir().GetString()));
  EXPECT_EQ(base.Path() + L"\\en-us\\toolbar", std::wstring(resources.getDefaultResDir().GetString()));
  EXPECT_EQ(base.Path() + L"\\en-us", std::wstring(resources.getDefaultResDir2().GetString()));
  EXPECT_EQ(base.Path() + L"\\common_resource\\", std::wstring(resources.getCommonResDir().GetString()));
  EXPECT_EQ(base.Path() + L"\\PrivacyScanner\\PSPromotion\\img",
            std::wstring(resources.getPSPromotionImageDir().GetString()));

  EXPECT_EQ(L"Bonjour", std::wstring(resources.loadString(L"hello").GetString()));
  EXPECT_EQ(L"English only", std::wstring(resources.loadString(L"only").GetString()));
  // A value that is empty in the locale file falls back to the English one.
  EXPECT_EQ(L"Empty in French", std::wstring(resources.loadString(L"empty").GetString()));
  // A name found in neither file comes back as the name itself.
  EXPECT_EQ(L"nowhere", std::wstring(resources.loadString(L"nowhere").GetString()));
  // The 300-character English value comes back cut to 259 characters.
  EXPECT_EQ(std::wstring(259, L'L'), std::wstring(resources.loadString(L"long").GetString()));
  EXPECT_EQ(base.Path() + L"\\fr-fr\\toolbar\\logo-fr.png", std::wstring(resources.loadImagePath(L"logo").GetString()));
  EXPECT_EQ(base.Path() + L"\\en-us\\toolbar\\icon.png", std::wstring(resources.loadImagePath(L"icon").GetString()));
  // Unlike loadString, an image name found nowhere gives an empty text.
  EXPECT_EQ(L"", std::wstring(resources.loadImagePath(L"nowhere").GetString()));

  // No locale values: "EN-US" as found.
  TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kToolbarKey);
  // With the key deleted and null arguments, the locale folder keeps "EN-US" as written, while the
  // default folder is lowercase.
  resources.init(L"C:\\R", nullptr, nullptr, nullptr);
  EXPECT_EQ(L"C:\\R\\EN-US", std::wstring(resources.getLocaleResDir().GetString()));
  EXPECT_EQ(L"C:\\R\\en-us", std::wstring(resources.getDefaultResDir().GetString()));
}

// Replaces the default value of an existing machine key for one test and puts
// the old text back (Wine's shell reads URL handlers from the machine's
// classes only, not the user's).
class ScopedDefaultValue {
 public:
  // Reads the old default value into at most 1023 characters plus a null. m_hadValue records
  // whether there was a value to put back.
  ScopedDefaultValue(const std::wstring& path, const std::wstring& value) : m_path(path) {
    wchar_t old[1024] = {};
    DWORD size = sizeof(old) - sizeof(wchar_t);
    m_hadValue = ::RegGetValueW(HKEY_LOCAL_MACHINE, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old, &size) ==
                 ERROR_SUCCESS;
    m_old = old;
    Set(value);
  }
  ~ScopedDefaultValue() {
    // Restores only when a value existed, so a key that had none keeps the test's command after
    // the test.
    if (m_hadValue) Set(m_old);
  }

 private:
  void Set(const std::wstring& value) {
    ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, m_path.c_str(), nullptr, REG_SZ, value.c_str(),
                      static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  std::wstring m_path;
  std::wstring m_old;
  bool m_hadValue = false;
};

// Web addresses open in the browser the shell names; anything else opens
// nothing. The http/https handlers point to a recording stand-in.
TEST_F(MessagingTest, LaunchingPages) {
  TestSupport::TempFolder folder;
  const std::wstring log = folder / L"launched.txt";
  ::SetEnvironmentVariableW(L"TESSALY_LAUNCH_LOG", log.c_str());
  // The shell puts the launched address in place of %1.
  const std::wstring command = L"\"" + TestSupport::ExeFolder() + L"RecordLaunch.exe\" \"%1\"";
  ScopedDefaultValue http(L"Software\\Classes\\http\\shell\\open\\command", command);
  ScopedDefaultValue https(L"Software\\Classes\\https\\shell\\open\\command", command);

  IMsgComm& comm = m_comm;
  const wchar_t* refused[] = {L"   ", L"", nullptr, L"file:///C:/windows/notepad.exe", L"javascript:alert(1)",
                              L"notepad.exe", L"\\\\server\\share\\x.exe", L"C:\\windows\\notepad.exe",
                              L"http://", L"ftp://example.test/"};
  // Each refused text returns 0: blank, empty or null text, file and script addresses, bare
  // programs, share and local paths, a scheme with no host, and ftp.
  for (const wchar_t* text : refused) EXPECT_EQ(0, comm.launchURL(text)) << (text ? TestSupport::Narrow(text) : "null");
  // Spaces and the tab around the address are trimmed, while the scheme's case and the query are
  // passed through unchanged.
  EXPECT_EQ(1, comm.launchURL(L"  HTTPS://example.test/page?q=1&r=2 \t"));

  std::string launched;
  // Polls for up to 100 rounds of 100 ms until the first launch is recorded.
  for (int i = 0; i < 100 && launched.empty(); ++i) {
    ::Sleep(100);
    launched = TestSupport::ReadFileBytes(log);
  }
  ::Sleep(500);  // anything refused would have arrived by now too
  // Exactly one line is expected, so only the accepted address was launched.
  EXPECT_EQ("HTTPS://example.test/page?q=1&r=2\n", TestSupport::ReadFileBytes(log));
  ::SetEnvironmentVariableW(L"TESSALY_LAUNCH_LOG", nullptr);
}

}  // namespace
