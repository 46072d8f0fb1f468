// The toolbar's mails to the product's toolbar plug-in: the mail IDs, the
// JSON names of their requests and replies, and where the plug-in stores
// what the switches set. One vocabulary for both ends: the toolbar library
// (and the host program) send these mails, the Kora service's toolbar
// plug-in answers them. The README's "The Kora service" says what each mail
// does, stores and answers.
//
// A JSON name comes narrow (the service reads the request as UTF-8) and wide
// (the toolbar builds UTF-16 JSON values), both from one literal:
//
//   request.Member(ToolbarMail::Name::kUrl.wide).PutString(url);  // the toolbar
//   request.Text(ToolbarMail::Name::kUrl.narrow, limit, url);     // the service
#pragma once

#include <cstdint>

namespace ToolbarMail {

// The target ID of every toolbar mail: the product's toolbar plug-in.
constexpr uint32_t kTarget = 0x06A40017;
// The range the plug-in's mail IDs lie in (not every ID is used).
constexpr uint32_t kFirstId = 641;
constexpr uint32_t kLastId = 689;

// The mails, named for what the toolbar asks. Requests are JSON objects
// ({} where nothing is listed); "reply" marks the mails whose sender reads
// the reply.
enum Id : uint32_t {
  kLaunchSettingPage = 643,            // notice
  kEnableRating = 644,                 // value mail (kValueMails)
  kLaunchHelp = 645,                   // notice
  kSetFirstLoad = 647,                 // stores kFirstLoadValue = 0 for the sender's user
  kBrowserStatus = 655,                // reply {kBrowserStatus: text}
  kWtpState = 658,                     // reply {kWtpState: bool}
  kNotifyConfig = 659,                 // notice
  kEnableManualRating = 664,           // value mails, 664 to 669
  kEnableFBScanner = 665,
  kEnableSNS = 666,
  kEnableWM = 667,
  kEnableSR = 668,
  kSetFirstFBScanner = 669,
  kToolbarReport = 670,                // {kUrl, kCategory, kScore, kStatus}
  kUpdatePrivacyScannerUBM = 671,      // notice
  kDispatchPSMsg = 673,                // notice {kDispatchPSMsg: 1, kPSMsg: text}
  kContentPageConnectionStatus = 674,  // notice {kSiteId, kConnected}
  kSetFirstTwitterScanner = 675,       // value mails, 675 to 678
  kSetFirstGooglePlusScanner = 676,
  kSetFirstSaveChanges = 677,
  kSetFirstFixTwitter = 678,
  kPSCollection = 679,                 // notice {kType: kGeneral, kPSData} or {kType: kPSUsageInfo, kSourceId}
  kDispatchBrowserPSMsg = 681,         // any object; reply {kDataOut: {kRetStatus, kPrivacyScanner}}
  kImageSafeSearch = 682,              // {kSource, kType: kGet | kSet, kValue}; reply {kValue: bool} to kGet
  kSetFirstLinkedInScanner = 683,      // value mails, 683 and 684
  kSetFirstFixLinkedIn = 684,
  kCertCheck = 686,                    // {kUrl, kHostName, kPort, kProxy}; reply {kCertBlock: bool}
  kEnableCheckSSLCert = 687,           // value mail
  kSendExtraInfo = 688,                // {kExtra: text}
  kQueryExtraInfo = 689,               // {kIn: text}; reply {kOut: text}
};

// Every mail the toolbar sends; the plug-in serves each of them and no
// other ID of its range.
constexpr Id kAllIds[] = {
    kLaunchSettingPage,       kEnableRating,       kLaunchHelp,         kSetFirstLoad,
    kBrowserStatus,           kWtpState,           kNotifyConfig,       kEnableManualRating,
    kEnableFBScanner,         kEnableSNS,          kEnableWM,           kEnableSR,
    kSetFirstFBScanner,       kToolbarReport,      kUpdatePrivacyScannerUBM, kDispatchPSMsg,
    kContentPageConnectionStatus, kSetFirstTwitterScanner, kSetFirstGooglePlusScanner, kSetFirstSaveChanges,
    kSetFirstFixTwitter,      kPSCollection,       kDispatchBrowserPSMsg, kImageSafeSearch,
    kSetFirstLinkedInScanner, kSetFirstFixLinkedIn, kCertCheck,         kEnableCheckSSLCert,
    kSendExtraInfo,           kQueryExtraInfo,
};

// A JSON member name or string value, in both widths.
struct JsonName {
  const char* narrow;
  const wchar_t* wide;
};
#define TOOLBAR_MAIL_NAME(text) ::ToolbarMail::JsonName{text, L"" text}

namespace Name {
// Requests and replies of the mails above.
constexpr JsonName kBrowserStatus = TOOLBAR_MAIL_NAME("BrowserStatus");
constexpr JsonName kWtpState = TOOLBAR_MAIL_NAME("WTPState");
constexpr JsonName kUrl = TOOLBAR_MAIL_NAME("URL");
constexpr JsonName kCategory = TOOLBAR_MAIL_NAME("CATEGORY");
constexpr JsonName kScore = TOOLBAR_MAIL_NAME("SCORE");
constexpr JsonName kStatus = TOOLBAR_MAIL_NAME("STATUS");
constexpr JsonName kDispatchPSMsg = TOOLBAR_MAIL_NAME("DispatchPSMsg");
constexpr JsonName kPSMsg = TOOLBAR_MAIL_NAME("PS_MSG");
constexpr JsonName kSiteId = TOOLBAR_MAIL_NAME("SiteID");
constexpr JsonName kConnected = TOOLBAR_MAIL_NAME("Connected");
constexpr JsonName kType = TOOLBAR_MAIL_NAME("type");
constexpr JsonName kPSData = TOOLBAR_MAIL_NAME("PSData");
constexpr JsonName kSourceId = TOOLBAR_MAIL_NAME("SourceID");
constexpr JsonName kDataOut = TOOLBAR_MAIL_NAME("dataOut");
constexpr JsonName kRetStatus = TOOLBAR_MAIL_NAME("ret_status");
constexpr JsonName kPrivacyScanner = TOOLBAR_MAIL_NAME("PrivacyScanner");
constexpr JsonName kSource = TOOLBAR_MAIL_NAME("source");
constexpr JsonName kValue = TOOLBAR_MAIL_NAME("value");
constexpr JsonName kHostName = TOOLBAR_MAIL_NAME("HOSTNAME");
constexpr JsonName kPort = TOOLBAR_MAIL_NAME("PORT");
constexpr JsonName kProxy = TOOLBAR_MAIL_NAME("PROXY");
constexpr JsonName kCertBlock = TOOLBAR_MAIL_NAME("CERT_BLOCK");
constexpr JsonName kExtra = TOOLBAR_MAIL_NAME("extra");
constexpr JsonName kIn = TOOLBAR_MAIL_NAME("in");
constexpr JsonName kOut = TOOLBAR_MAIL_NAME("out");
// String values of kType and kSource.
constexpr JsonName kGeneral = TOOLBAR_MAIL_NAME("General");
constexpr JsonName kPSUsageInfo = TOOLBAR_MAIL_NAME("PSUsageInfo");
constexpr JsonName kGet = TOOLBAR_MAIL_NAME("get");
constexpr JsonName kSet = TOOLBAR_MAIL_NAME("set");
constexpr JsonName kToolbar = TOOLBAR_MAIL_NAME("Toolbar");
}  // namespace Name

// The toolbar's machine-wide key (64-bit view), where the plug-in stores the
// value mails' values and the toolbar reads them; the first-load flag is
// kFirstLoadValue of the same key under each user (32-bit view).
constexpr wchar_t kToolbarKey[] = L"Software\\Corvane\\Peltra\\Toolbar";
constexpr wchar_t kFirstLoadValue[] = L"IsFirstLoad";

// A value mail: a switch or first-use flag. Its request holds one integer
// member, 0 to `maximum`, which the plug-in stores unchanged as the REG_DWORD
// `storedAs` of kToolbarKey.
struct ValueMail {
  Id id;
  JsonName member;
  const wchar_t* storedAs;
  int64_t maximum;
};
constexpr int64_t kAnyValue = 0x7FFFFFFF;
constexpr ValueMail kValueMails[] = {
    {kEnableRating, TOOLBAR_MAIL_NAME("EnableRating"), L"EnableRating", kAnyValue},
    {kEnableManualRating, TOOLBAR_MAIL_NAME("EnableManualRating"), L"EnableManualRating", kAnyValue},
    {kEnableFBScanner, TOOLBAR_MAIL_NAME("EnableFBScanner"), L"EnablePrivacyScanner", kAnyValue},
    {kEnableSNS, TOOLBAR_MAIL_NAME("EnableSNS"), L"SNSEnable", kAnyValue},
    {kEnableWM, TOOLBAR_MAIL_NAME("EnableWM"), L"WMEnable", kAnyValue},
    {kEnableSR, TOOLBAR_MAIL_NAME("EnableSR"), L"SREnable", kAnyValue},
    {kEnableCheckSSLCert, TOOLBAR_MAIL_NAME("EnableCheckSSLCert"), L"EnableCheckSSLCert", kAnyValue},
    {kSetFirstFBScanner, TOOLBAR_MAIL_NAME("EnableFirstFBScanner"), L"IsFirstFBScanner", 1},
    {kSetFirstTwitterScanner, TOOLBAR_MAIL_NAME("EnableFirstTwitterScanner"), L"IsFirstTwitterScanner", 1},
    {kSetFirstGooglePlusScanner, TOOLBAR_MAIL_NAME("EnableFirstGooglePlusScanner"), L"IsFirstGooglePlusScanner", 1},
    {kSetFirstLinkedInScanner, TOOLBAR_MAIL_NAME("EnableFirstLinkedInScanner"), L"IsFirstLinkedInScanner", 1},
    {kSetFirstSaveChanges, TOOLBAR_MAIL_NAME("EnableFirstSaveChanges"), L"IsFirstSaveChanges", 1},
    {kSetFirstFixTwitter, TOOLBAR_MAIL_NAME("EnableFirstFixTwitter"), L"IsFirstFixTwitter", 1},
    {kSetFirstFixLinkedIn, TOOLBAR_MAIL_NAME("EnableFirstFixLinkedIn"), L"IsFirstFixLinkedIn", 1},
};

// The value mail `id`; for another mail, one of id 0 with null names (a
// caller that names its mail as a constant checks that with static_assert).
constexpr ValueMail FindValueMail(uint32_t id) {
  for (const ValueMail& mail : kValueMails) {
    if (mail.id == id) return mail;
  }
  return ValueMail{static_cast<Id>(0), JsonName{nullptr, nullptr}, nullptr, 0};
}

}  // namespace ToolbarMail
