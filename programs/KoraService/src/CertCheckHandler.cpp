// Mail 686: is the certificate of HOSTNAME:PORT to be blocked?
//
// Request {"URL": s, "HOSTNAME": s, "PORT": n, "PROXY": s}; reply
// {"CERT_BLOCK": b}. The site is contacted for real: our own TLS handshake
// (ServerCertificate.h; through PROXY with an HTTP CONNECT when PROXY is not
// empty) takes the certificate the server presents, and it is judged here
// with the platform's chain engine against the machine's trusted roots, its
// validity dates and the host name (CertGetCertificateChain +
// CertVerifyCertificateChainPolicy, SSL policy), plus the chain's own trust
// status: Wine's SSL policy passes a chain that does not reach any root
// (CERT_TRUST_IS_PARTIAL_CHAIN). Any fault blocks. A site that cannot be
// reached (no connection, proxy refusal, no handshake, time-out) is answered
// with an error status and no "CERT_BLOCK": we know nothing about its
// certificate.
//
// Time: one check, one time-out. The check runs on the service's slow-work
// pool (SlowWork.h), never on a pipe worker, and every stage (name
// resolution, connection, proxy reply, handshake) ends by one deadline
// kStagesTimeoutMs after the check began, or at once when the pool's stop
// event is set (the service stops, or the pool makes room for another
// process: the check then answers busy). Without a place on the pool (the
// request came to a pipe worker) the handler answers busy at once.
#include <windows.h>
#include <wincrypt.h>

#include <memory>
#include <string>

#include "CvCommon/UniqueHandle.h"
#include "KoraStatus.h"
#include "ProductPlugins.h"
#include "ServerCertificate.h"
#include "ServiceLog.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"

namespace KoraService {

namespace {

using namespace Kora;

constexpr int kCheckTimeoutMs = 10000;
// The stages' deadline, a little earlier than the answer's bound.
constexpr int kStagesTimeoutMs = kCheckTimeoutMs - 500;
constexpr size_t kMaxHostName = 255;  // a DNS name's limit
constexpr uint16_t kDefaultProxyPort = 80;

// A host name as DNS spells it (letters, digits, '-', '.', and '_' which
// some internal names use); nothing that would change the CONNECT request
// we send.
bool IsHostName(const std::wstring& name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  for (wchar_t c : name) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                    c == L'.' || c == L'_';
    if (!ok) return false;
  }
  return true;
}

// A port: decimal digits, 1 to 65535.
bool ReadPort(const std::wstring& text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return false;
    value = value * 10 + static_cast<unsigned>(c - L'0');
  }
  if (value < 1 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The proxy as "host[:port]": a host name, an IPv4 address or a bracketed
// IPv6 address, and a port (80 when none is given).
bool ReadProxy(const std::wstring& text, std::wstring& host, uint16_t& port) {
  port = kDefaultProxyPort;
  std::wstring rest;
  if (!text.empty() && text[0] == L'[') {
    const size_t close = text.find(L']');
    if (close == std::wstring::npos || close < 3 || close > 47) return false;
    host = text.substr(1, close - 1);
    for (wchar_t c : host) {
      const bool ok = (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F') || c == L':' ||
                      c == L'.';
      if (!ok) return false;
    }
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(L':');
    host = text.substr(0, colon);
    if (!IsHostName(host)) return false;
    if (colon != std::wstring::npos) rest = text.substr(colon);
  }
  if (rest.empty()) return true;
  return rest[0] == L':' && ReadPort(rest.substr(1), port);
}

// The request comes from another process: every member is checked.
bool ReadRequest(const std::wstring& json, CertificateSource& request) {
  CJsonValue root;
  if (!root.Create() || root.Parse(json.c_str()) < 0) return false;
  if (!root.IsMember(ToolbarMail::Name::kHostName.wide) || !root.IsMember(ToolbarMail::Name::kPort.wide)) return false;
  // One member at a time: taking the next member ends the previous one.
  CJsonValue& host = root.Member(ToolbarMail::Name::kHostName.wide);
  request.host = host.GetString();
  if (host.Result() < 0 || !IsHostName(request.host)) return false;
  CJsonValue& portValue = root.Member(ToolbarMail::Name::kPort.wide);
  const int32_t port = portValue.GetInt();
  if (portValue.Result() < 0 || port < 1 || port > 65535) return false;
  request.port = static_cast<uint16_t>(port);
  if (root.IsMember(ToolbarMail::Name::kUrl.wide)) {
    CJsonValue& url = root.Member(ToolbarMail::Name::kUrl.wide);
    url.GetString();
    if (url.Result() < 0) return false;
  }
  if (root.IsMember(ToolbarMail::Name::kProxy.wide)) {
    CJsonValue& proxy = root.Member(ToolbarMail::Name::kProxy.wide);
    const std::wstring text = proxy.GetString();
    if (proxy.Result() < 0) return false;
    if (!text.empty() && !ReadProxy(text, request.proxyHost, request.proxyPort)) return false;
  }
  return true;
}

// Faults of the chain that block even when the SSL policy lets them pass.
// (Not: CERT_TRUST_IS_NOT_TIME_NESTED, which Windows no longer counts, and
// the revocation bits: revocation is not asked for.)
constexpr DWORD kChainFaults = CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_REVOKED |
                               CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_NOT_VALID_FOR_USAGE |
                               CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_CYCLIC | CERT_TRUST_INVALID_EXTENSION |
                               CERT_TRUST_INVALID_POLICY_CONSTRAINTS | CERT_TRUST_INVALID_BASIC_CONSTRAINTS |
                               CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_EXPLICIT_DISTRUST;

// The platform's SSL verdict on `cert` for `host`: 0 when it verifies, else
// the CERT_E_/TRUST_E_ code that refused it (CERT_E_CHAINING for a fault of
// the chain the policy did not report).
DWORD VerifyServerCertificate(PCCERT_CONTEXT cert, const std::wstring& host) {
  CERT_CHAIN_PARA chainPara = {};
  chainPara.cbSize = sizeof(chainPara);
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  CvCommon::unique_cert_chain chain;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(HCCE_LOCAL_MACHINE, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr,
                                 &built)) {
    const DWORD error = ::GetLastError();
    return error ? error : static_cast<DWORD>(CERT_E_CHAINING);
  }
  chain.reset(built);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl = {};
  ssl.cbSize = sizeof(ssl);
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
  CERT_CHAIN_POLICY_PARA policyPara = {};
  policyPara.cbSize = sizeof(policyPara);
  policyPara.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS status = {};
  status.cbSize = sizeof(status);
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status)) {
    const DWORD error = ::GetLastError();
    return error ? error : static_cast<DWORD>(CERT_E_CHAINING);
  }
  if (status.dwError) return status.dwError;
  return (chain.get()->TrustStatus.dwErrorStatus & kChainFaults) ? static_cast<DWORD>(CERT_E_CHAINING) : 0;
}

class CertCheckHandler final : public IMailHandler {
 public:
  bool Waits() const override { return true; }

  MailAnswer OnMail(const Caller& caller, const Mail& mail) override {
    MailAnswer answer;
    CertificateSource request;
    if (!ReadRequest(mail.json, request)) {
      Log(L"certificate check: refused a malformed request");
      answer.result = kBadArgument;
      answer.malformed = true;
      return answer;
    }
    if (caller.stop == nullptr) {
      Log(L"certificate check: %ls:%u refused: no room for another check of process %u", request.host.c_str(),
          request.port, caller.peer.processId);
      answer.result = kBusy;
      return answer;
    }
    CvCommon::unique_cert_context cert;
    std::wstring failure;
    if (!FetchServerCertificate(request, ::GetTickCount64() + kStagesTimeoutMs, caller.stop, cert, failure)) {
      if (::WaitForSingleObject(caller.stop, 0) == WAIT_OBJECT_0) {
        Log(L"certificate check: %ls:%u stopped: the service stops or needs the room", request.host.c_str(),
            request.port);
        answer.result = kBusy;
        return answer;
      }
      Log(L"certificate check: %ls:%u not reached: %ls", request.host.c_str(), request.port, failure.c_str());
      answer.result = kFail;
      return answer;
    }
    const DWORD verdict = VerifyServerCertificate(cert.get(), request.host);
    if (verdict) {
      Log(L"certificate check: %ls:%u blocked (0x%08lX)", request.host.c_str(), request.port, verdict);
    }
    answer.json = std::wstring(L"{\"") + ToolbarMail::Name::kCertBlock.wide + (verdict ? L"\":true}" : L"\":false}");
    return answer;
  }
};

}  // namespace

std::shared_ptr<IMailHandler> MakeCertCheckHandler() { return std::make_shared<CertCheckHandler>(); }

}  // namespace KoraService
