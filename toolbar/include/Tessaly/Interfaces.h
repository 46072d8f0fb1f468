// The interfaces Tessaly.dll hands to the toolbar add-on through
// tb_newHelper(type), and the exports that make and free them.
//
// Each interface is an abstract class whose virtual operations stand in the
// order given here; the add-on is built against this order. Only ILogManager
// has a virtual destructor: objects of the other types are freed by
// tb_deleteHelper, never by the caller. Every text crossing an interface is
// UTF-16. No operation throws.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "AtlLite/AtlString.h"

namespace Tessaly {

// Interface type codes of tb_newHelper / tb_deleteHelper.
enum HelperType : uint32_t {
  kURLRating = 1,
  kMsgComm = 2,
  kResourceLoader = 3,
  kConfig = 4,
  kLogManager = 5,
};

}  // namespace Tessaly

// Filled by both IURLRating slots.
struct RatingResult {
  int32_t iScore;
  int32_t iStatus;  // rating level
  bool bPhishing;
};

class IURLRating {
 public:
  // Rates `url`; a non-zero `option` resolves short and redirect URLs first.
  // `shortUrlList` holds the supported short-URL patterns.
  virtual void rateURL(RatingResult& result, const wchar_t* url, int32_t ratingType, uint32_t option,
                       const std::list<std::wstring>& shortUrlList) = 0;
  virtual void rateURLDirectly(RatingResult& result, const wchar_t* url, int32_t ratingType,
                               uint32_t option, const std::list<std::wstring>& shortUrlList) = 0;
};

// The site-rating feedback form, completed in place by Feedback2Quillon.
struct FeedbackRecord {
  std::string url;
  std::string score;
  std::string dont_block;
  std::string lic_type;
  std::string site_owner;
  std::string spn_guid;
  std::string name;
  std::string version;
  std::string language;
  std::string email;
  std::string description;
};

// Result of IMsgComm::CheckSSLCert: non-zero when the certificate is to be blocked.
struct SSLCertCheckResult {
  int32_t bBlock;
};

class IMsgComm {
 public:
  virtual void DispatchPSMsg(const wchar_t* message) = 0;                           // 0
  virtual ATL::CStringW DispatchBrowserPSMsg(const wchar_t* jsonText) = 0;          // 1
  virtual ATL::CStringW GetBrowserStatusString() = 0;                               // 2
  virtual void launchSettingPage() = 0;                                             // 3
  virtual int EnableRating(int value) = 0;                                          // 4
  virtual int EnableManualRating(int value) = 0;                                    // 5
  virtual int EnableFBScanner(int value) = 0;                                       // 6
  virtual int EnableSNS(int value) = 0;                                             // 7
  virtual int EnableWM(int value) = 0;                                              // 8
  virtual int EnableSR(int value) = 0;                                              // 9
  virtual int EnableCheckSSLCert(int value) = 0;                                    // 10
  virtual int SetFirstFBScanner(int value) = 0;                                     // 11
  virtual int SetFirstTwitterScanner(int value) = 0;                                // 12
  virtual int SetFirstGooglePlusScanner(int value) = 0;                             // 13
  virtual int SetFirstLinkedInScanner(int value) = 0;                               // 14
  virtual int SetFirstSaveChanges(int value) = 0;                                   // 15
  virtual int SetFirstFixTwitter(int value) = 0;                                    // 16
  virtual int SetFirstFixLinkedIn(int value) = 0;                                   // 17
  virtual int launchHelp(const wchar_t* functionId) = 0;                            // 18
  virtual int launchURL(const wchar_t* url) = 0;                                    // 19
  virtual int WriteToolbarReport(const wchar_t* url, int& ratingType, int& score,
                                 int& status) = 0;                                  // 20
  virtual int updatePrivacyScannerUBM() = 0;                                        // 21
  virtual int SetContentPageConnectionStatus(const wchar_t* page, int status) = 0;  // 22
  virtual int SendPSCollectionData(const wchar_t* data) = 0;                        // 23
  virtual int SendPSUsageInfo(int usage) = 0;                                       // 24
  virtual int Feedback2Quillon(FeedbackRecord& feedback) = 0;                       // 25
  virtual int SendExtraInfo(std::wstring& info) = 0;                                // 26
  virtual ATL::CStringW QueryExtraInfo(std::wstring& query) = 0;                    // 27
  virtual int setImageSafeSearchState(int state) = 0;                               // 28
  virtual SSLCertCheckResult CheckSSLCert(const wchar_t* url, const wchar_t* hostName, int& port,
                                          bool useIEProxy, const wchar_t* proxy) = 0;  // 29
};

// Keys 0 to 13 of the toolbar's settings map (see IConfig::getSetting).
using SettingsMap = std::map<int32_t, int32_t>;

class IConfig {
 public:
  virtual bool isFirstLoad() = 0;                   // 0
  virtual bool setFirstLoad() = 0;                  // 1
  virtual bool isFirstFBScanner() = 0;              // 2
  virtual bool isFirstTwitterScanner() = 0;         // 3
  virtual bool isFirstGooglePlusScanner() = 0;      // 4
  virtual bool isFirstLinkedInScanner() = 0;        // 5
  virtual bool isFirstSaveChanges() = 0;            // 6
  virtual bool isFirstFixTwitter() = 0;             // 7
  virtual bool isFirstFixLinkedIn() = 0;            // 8
  virtual bool getSetting(SettingsMap& settings) = 0;  // 9
  virtual bool notifyConfig() = 0;                  // 10
};

class IResourceLoader {
 public:
  virtual bool init(const wchar_t* baseFolder, const wchar_t* unused, const wchar_t* subFolderA,
                    const wchar_t* subFolderB) = 0;                    // 0
  virtual ATL::CStringW loadString(const wchar_t* stringId) = 0;      // 1
  virtual ATL::CStringW loadImagePath(const wchar_t* imageId) = 0;    // 2
  virtual ATL::CStringW getCommonResDir() = 0;                        // 3
  virtual ATL::CStringW getLocaleResDir() = 0;                        // 4
  virtual ATL::CStringW getDefaultResDir() = 0;                       // 5
  virtual ATL::CStringW getDefaultResDir2() = 0;                      // 6
  virtual ATL::CStringW getPSPromotionImageDir() = 0;                 // 7
  virtual ATL::CStringW getProductName() = 0;                         // 8
  virtual ATL::CStringW getProductNameDirectly() = 0;                 // 9
  virtual ATL::CStringW getURL(const wchar_t* functionId) = 0;        // 10
};

// Holding one keeps nothing alive; destroying one switches the debug log
// off for the whole process.
class ILogManager {
 public:
  virtual ~ILogManager() = default;
};

extern "C" {
// Makes the interface object of `type` (see Tessaly::HelperType); null for an
// unknown type or on failure. Every call counts, also a failed one.
void* tb_newHelper(uint32_t type);
// Frees an object made by tb_newHelper (null is accepted) and uncounts it.
void tb_deleteHelper(uint32_t type, void* helper);
}

using PFN_tb_newHelper = void* (*)(uint32_t type);
using PFN_tb_deleteHelper = void (*)(uint32_t type, void* helper);
