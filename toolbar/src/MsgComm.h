// CMsgComm: the toolbar's messages to the security product (IMsgComm).
//
// Holds no data and owns nothing (it is freed as its concrete type, with no
// virtual destructor). Almost every slot is one mail to the product plug-in,
// sent directly or through the broker as the process mode says.
#pragma once

#include "Tessaly/Interfaces.h"

namespace Tessaly {

class CMsgComm final : public IMsgComm {
 public:
  void DispatchPSMsg(const wchar_t* message) override;
  ATL::CStringW DispatchBrowserPSMsg(const wchar_t* jsonText) override;
  ATL::CStringW GetBrowserStatusString() override;
  void launchSettingPage() override;
  int EnableRating(int value) override;
  int EnableManualRating(int value) override;
  int EnableFBScanner(int value) override;
  int EnableSNS(int value) override;
  int EnableWM(int value) override;
  int EnableSR(int value) override;
  int EnableCheckSSLCert(int value) override;
  int SetFirstFBScanner(int value) override;
  int SetFirstTwitterScanner(int value) override;
  int SetFirstGooglePlusScanner(int value) override;
  int SetFirstLinkedInScanner(int value) override;
  int SetFirstSaveChanges(int value) override;
  int SetFirstFixTwitter(int value) override;
  int SetFirstFixLinkedIn(int value) override;
  int launchHelp(const wchar_t* functionId) override;
  int launchURL(const wchar_t* url) override;
  int WriteToolbarReport(const wchar_t* url, int& ratingType, int& score, int& status) override;
  int updatePrivacyScannerUBM() override;
  int SetContentPageConnectionStatus(const wchar_t* page, int status) override;
  int SendPSCollectionData(const wchar_t* data) override;
  int SendPSUsageInfo(int usage) override;
  int Feedback2Quillon(FeedbackRecord& feedback) override;
  int SendExtraInfo(std::wstring& info) override;
  ATL::CStringW QueryExtraInfo(std::wstring& query) override;
  int setImageSafeSearchState(int state) override;
  SSLCertCheckResult CheckSSLCert(const wchar_t* url, const wchar_t* hostName, int& port, bool useIEProxy,
                                  const wchar_t* proxy) override;

  // Opens `url` with the shell, or in Internet Explorer's broker mode with
  // the browser's own launch function. Only absolute http/https addresses
  // are opened. Non-zero when the shell accepted the launch.
  int doLaunch(const wchar_t* url);
};

}  // namespace Tessaly
