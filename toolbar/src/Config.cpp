#include "Config.h"

#include <windows.h>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Storage.h"
#include "Mail.h"
#include "Module.h"
#include "ToolbarRegistry.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"

namespace Tessaly {

namespace {

#define CONFIG_SCOPE(name) CvCommon::TraceScope scope(kLogModule, __FILE__, L"CConfig::" name, __LINE__)

// Where the plug-in stores value mail `kMail`'s value.
template <ToolbarMail::Id kMail>
const wchar_t* StoredAs() {
  constexpr const wchar_t* name = ToolbarMail::FindValueMail(kMail).storedAs;
  static_assert(name != nullptr, "not a value mail");
  return name;
}

// A first-use flag the plug-in stores for value mail `kMail`; set until then.
template <ToolbarMail::Id kMail>
bool FirstUseFlag() {
  return ReadToolbarDword(StoredAs<kMail>(), 1) != 0;
}

// Settings stored as 2 mean "off" for these two switches.
uint32_t TwoReadsAsZero(uint32_t value) { return value == 2 ? 0 : value; }

int32_t SendEmpty(uint32_t mailId, bool oneWay, CJsonValue& reply) {
  CJsonValue request;
  request.CreateEmptyObject();  // a request without members goes as {}
  reply.Create();
  return SendMailToToolbar(mailId, request, reply, oneWay);
}

// A boolean reply member; false when missing or of another kind.
bool ReplyFlag(CJsonValue& reply, const wchar_t* key) { return reply.IsMember(key) && reply.Member(key).GetBool(); }

}  // namespace

bool CConfig::isFirstLoad() {
  CONFIG_SCOPE(L"isFirstLoad");
  const uint32_t defaultValue = 1;
  return CvCommon::Storage::RegReadDWord(HKEY_CURRENT_USER, kToolbarKey, ToolbarMail::kFirstLoadValue, &defaultValue,
                                         CvCommon::Storage::kView32) != 0;
}

bool CConfig::setFirstLoad() {
  CONFIG_SCOPE(L"setFirstLoad");
  CJsonValue reply;
  return SendEmpty(ToolbarMail::kSetFirstLoad, true, reply) >= 0;
}

bool CConfig::isFirstFBScanner() {
  CONFIG_SCOPE(L"isFirstFBScanner");
  return FirstUseFlag<ToolbarMail::kSetFirstFBScanner>();
}
bool CConfig::isFirstTwitterScanner() {
  CONFIG_SCOPE(L"isFirstTwitterScanner");
  return FirstUseFlag<ToolbarMail::kSetFirstTwitterScanner>();
}
bool CConfig::isFirstGooglePlusScanner() {
  CONFIG_SCOPE(L"isFirstGooglePlusScanner");
  return FirstUseFlag<ToolbarMail::kSetFirstGooglePlusScanner>();
}
bool CConfig::isFirstLinkedInScanner() {
  CONFIG_SCOPE(L"isFirstLinkedInScanner");
  return FirstUseFlag<ToolbarMail::kSetFirstLinkedInScanner>();
}
bool CConfig::isFirstSaveChanges() {
  CONFIG_SCOPE(L"isFirstSaveChanges");
  return FirstUseFlag<ToolbarMail::kSetFirstSaveChanges>();
}
bool CConfig::isFirstFixTwitter() {
  CONFIG_SCOPE(L"isFirstFixTwitter");
  return FirstUseFlag<ToolbarMail::kSetFirstFixTwitter>();
}
bool CConfig::isFirstFixLinkedIn() {
  CONFIG_SCOPE(L"isFirstFixLinkedIn");
  return FirstUseFlag<ToolbarMail::kSetFirstFixLinkedIn>();
}

bool CConfig::getSetting(SettingsMap& settings) {
  CONFIG_SCOPE(L"getSetting");
  settings[0] = getWTPState() ? 1 : 0;
  settings[1] = static_cast<int32_t>(ReadToolbarDword(L"Enable", 1));
  settings[2] = static_cast<int32_t>(ReadToolbarDword(StoredAs<ToolbarMail::kEnableRating>(), 1));
  settings[3] = static_cast<int32_t>(ReadToolbarDword(StoredAs<ToolbarMail::kEnableManualRating>(), 1));
  settings[4] = static_cast<int32_t>(TwoReadsAsZero(ReadToolbarDword(StoredAs<ToolbarMail::kEnableFBScanner>(), 1)));
  settings[5] = static_cast<int32_t>(ReadToolbarDword(StoredAs<ToolbarMail::kEnableSNS>(), 1));
  settings[6] = static_cast<int32_t>(ReadToolbarDword(StoredAs<ToolbarMail::kEnableWM>(), 1));
  settings[7] = static_cast<int32_t>(ReadToolbarDword(StoredAs<ToolbarMail::kEnableSR>(), 1));
  settings[8] = static_cast<int32_t>(ReadToolbarDword(L"RatingTimeout", 2000));
  settings[9] = 0;
  settings[10] = static_cast<int32_t>(ReadToolbarDword(L"ShortURLEnable", 1));
  settings[11] = getImageSafeSearchState() ? 1 : 0;
  settings[12] =
      static_cast<int32_t>(TwoReadsAsZero(ReadToolbarDword(StoredAs<ToolbarMail::kEnableCheckSSLCert>(), 1)));
  settings[13] = (ReadToolbarDword(L"Enable_TB_FBFB", 0) != 0 || ReadToolbarDword(L"Enable_TB_TTFB", 0) != 0) ? 1 : 0;
  return true;
}

bool CConfig::notifyConfig() {
  CJsonValue reply;
  return SendEmpty(ToolbarMail::kNotifyConfig, true, reply) >= 0;
}

bool CConfig::getWTPState() {
  CONFIG_SCOPE(L"getWTPState");
  CJsonValue reply;
  return SendEmpty(ToolbarMail::kWtpState, false, reply) >= 0 && ReplyFlag(reply, ToolbarMail::Name::kWtpState.wide);
}

bool CConfig::getImageSafeSearchState() {
  CONFIG_SCOPE(L"getImageSafeSearchState");
  CJsonValue request, reply;
  request.Create();
  reply.Create();
  request.Member(ToolbarMail::Name::kSource.wide).PutString(ToolbarMail::Name::kToolbar.wide);
  request.Member(ToolbarMail::Name::kType.wide).PutString(ToolbarMail::Name::kGet.wide);
  return SendMailToToolbar(ToolbarMail::kImageSafeSearch, request, reply, false) >= 0 &&
         ReplyFlag(reply, ToolbarMail::Name::kValue.wide);
}

}  // namespace Tessaly
