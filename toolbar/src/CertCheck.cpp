// CMsgComm::CheckSSLCert: asks the product plug-in whether a site's
// certificate is to be blocked. The product maker's own service hosts are
// always examined through a fixed check endpoint. The request and the reading
// of the answer are also the host program's (Tessaly/CertCheck.h).
#include <windows.h>

#include <string>
#include <vector>

#include "CvCommon/DebugLog.h"
#include "Mail.h"
#include "Module.h"
#include "MsgComm.h"
#include "Tessaly/CertCheck.h"
#include "Tessaly/Proxy.h"
#include "ToolbarRegistry.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"

namespace Tessaly {

namespace {

// The check endpoint tables. Each is a toolbar key value of our choosing
// (comma-separated host names; the endpoint's address), with these defaults.
constexpr size_t kTableASize = 1;
constexpr size_t kTableBSize = 6;
constexpr wchar_t kDefaultHostsA[] = L"secure.halcyra.example";
constexpr wchar_t kDefaultHostsB[] =
    L"rating.halcyra.example,feedback.halcyra.example,update.halcyra.example,"
    L"license.halcyra.example,account.halcyra.example,cdn.halcyra.example";
constexpr wchar_t kDefaultEndpointAddress[] = L"192.0.2.10";
constexpr wchar_t kEndpointPortA[] = L":60000";
constexpr wchar_t kEndpointPortB[] = L":50000";

std::vector<std::wstring> HostTable(const wchar_t* valueName, const wchar_t* defaults, size_t size) {
  const std::wstring text = ReadToolbarString(valueName, defaults);
  std::vector<std::wstring> hosts;
  size_t start = 0;
  while (hosts.size() < size && start <= text.size()) {
    size_t comma = text.find(L',', start);
    if (comma == std::wstring::npos) comma = text.size();
    std::wstring host = text.substr(start, comma - start);
    if (!host.empty()) hosts.push_back(host);
    start = comma + 1;
  }
  return hosts;
}

bool AnyOccursIn(const std::vector<std::wstring>& hosts, const std::wstring& url) {
  for (const std::wstring& host : hosts) {
    if (url.find(host) != std::wstring::npos) return true;
  }
  return false;
}

}  // namespace

void BuildCertCheckRequest(const wchar_t* url, const wchar_t* hostName, int port, bool useIEProxy,
                           const wchar_t* proxy, CJsonValue& request) {
  const std::wstring address = url ? url : L"";
  request.Member(ToolbarMail::Name::kUrl.wide).PutString(address.c_str());
  request.Member(ToolbarMail::Name::kHostName.wide).PutString(hostName ? hostName : L"");
  request.Member(ToolbarMail::Name::kPort.wide).PutInt(port);
  request.Member(ToolbarMail::Name::kProxy.wide).PutString(L"");

  if (useIEProxy) {
    BYTE found = 0;
    std::wstring proxyHost;
    DWORD proxyPort = 0;
    if (GetIEProxySetting(&found, &proxyHost, &proxyPort, address.c_str()) && found) {
      wchar_t text[2100] = {};
      ::swprintf(text, 2100, L"%ls:%d", proxyHost.c_str(), static_cast<int>(proxyPort));
      request.Member(ToolbarMail::Name::kProxy.wide).PutString(text);
    }
  } else {
    request.Member(ToolbarMail::Name::kProxy.wide).PutString(proxy ? proxy : L"");
  }

  if (!address.empty()) {
    const std::wstring endpoint = ReadToolbarString(L"CertCheckEndpoint", kDefaultEndpointAddress);
    std::wstring chosen;
    if (AnyOccursIn(HostTable(L"CertCheckHostsA", kDefaultHostsA, kTableASize), address)) chosen = endpoint + kEndpointPortA;
    if (AnyOccursIn(HostTable(L"CertCheckHostsB", kDefaultHostsB, kTableBSize), address)) chosen = endpoint + kEndpointPortB;
    if (!chosen.empty()) request.Member(ToolbarMail::Name::kProxy.wide).PutString(chosen.c_str());
  }
}

CertCheckOutcome ReadCertCheckReply(int32_t status, CJsonValue& reply) {
  CertCheckOutcome outcome;
  outcome.status = status;
  if (status < 0 || !reply.IsMember(ToolbarMail::Name::kCertBlock.wide)) return outcome;
  CJsonValue& block = reply.Member(ToolbarMail::Name::kCertBlock.wide);
  const bool blocked = block.GetBool();
  if (block.Result() >= 0) outcome.verdict = blocked ? CertVerdict::kBlock : CertVerdict::kAllow;
  return outcome;
}

SSLCertCheckResult CMsgComm::CheckSSLCert(const wchar_t* url, const wchar_t* hostName, int& port, bool useIEProxy,
                                          const wchar_t* proxy) {
  CvCommon::TraceScope scope(kLogModule, __FILE__, L"CMsgComm::CheckSSLCert", __LINE__);
  SSLCertCheckResult result = {0};
  CJsonValue reply, request;
  reply.Create();
  request.Create();
  BuildCertCheckRequest(url, hostName, port, useIEProxy, proxy, request);
  // A check without a verdict does not block (the add-on reads one boolean).
  const int32_t status = SendMailToToolbar(ToolbarMail::kCertCheck, request, reply, false);
  result.bBlock = ReadCertCheckReply(status, reply).verdict == CertVerdict::kBlock ? 1 : 0;
  return result;
}

}  // namespace Tessaly
