// Mail 686: is the certificate of HOSTNAME:PORT to be blocked?
//
// Request {"URL": s, "HOSTNAME": s, "PORT": n, "PROXY": s}; reply
// {"CERT_BLOCK": b}. The site is contacted for real: WinHTTP opens the TLS
// connection (through PROXY with an HTTP CONNECT when PROXY is not empty)
// with its own certificate checks relaxed only so that the handshake
// completes and the server's certificate can be taken; that certificate is
// then judged here with the platform's chain engine against the machine's
// trusted roots, its validity dates and the host name
// (CertGetCertificateChain + CertVerifyCertificateChainPolicy, SSL policy).
// Any fault of the chain or the name blocks. A site that cannot be reached
// (no connection, no handshake, time-out) is answered with an error status
// and no "CERT_BLOCK": we know nothing about its certificate.
//
// Time: every stage (name resolution, connection, sending, receiving) is
// limited to kStageTimeoutMs, so a silent host holds the worker at most
// about 4 x 2.5 s = 10 s.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <memory>
#include <string>

#include "CvCommon/UniqueWinHttp.h"
#include "KoraStatus.h"
#include "ProductPlugins.h"
#include "ServiceLog.h"
#include "kora/JsonValue.h"

namespace KoraService {

namespace {

using namespace Kora;

constexpr int kStageTimeoutMs = 2500;
constexpr size_t kMaxHostName = 255;   // a DNS name's limit
constexpr size_t kMaxProxyText = 300;  // host:port

// A host name as DNS spells it (letters, digits, '-', '.', and '_' which
// some internal names use); nothing that would change the URL we build.
bool IsHostName(const std::wstring& name) {
  if (name.empty() || name.size() > kMaxHostName) return false;
  for (wchar_t c : name) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                    c == L'.' || c == L'_';
    if (!ok) return false;
  }
  return true;
}

// One proxy "host:port" (WinHTTP would read ';', spaces and '=' as a list
// or per-scheme entries).
bool IsProxyText(const std::wstring& text) {
  if (text.size() > kMaxProxyText) return false;
  for (wchar_t c : text) {
    if (c <= L' ' || c == L';' || c == L'=' || c >= 0x7F) return false;
  }
  return true;
}

struct CertRequest {
  std::wstring host;
  INTERNET_PORT port = 0;
  std::wstring proxy;
};

// The request comes from another process: every member is checked.
bool ReadRequest(const std::wstring& json, CertRequest& request) {
  CJsonValue root;
  if (!root.Create() || root.Parse(json.c_str()) < 0) return false;
  if (!root.IsMember(L"HOSTNAME") || !root.IsMember(L"PORT")) return false;
  request.host = root.Member(L"HOSTNAME").GetString();
  if (root.Member(L"HOSTNAME").Result() < 0 || !IsHostName(request.host)) return false;
  const int32_t port = root.Member(L"PORT").GetInt();
  if (root.Member(L"PORT").Result() < 0 || port < 1 || port > 65535) return false;
  request.port = static_cast<INTERNET_PORT>(port);
  if (root.IsMember(L"URL")) {
    root.Member(L"URL").GetString();
    if (root.Member(L"URL").Result() < 0) return false;
  }
  if (root.IsMember(L"PROXY")) {
    request.proxy = root.Member(L"PROXY").GetString();
    if (root.Member(L"PROXY").Result() < 0 || !IsProxyText(request.proxy)) return false;
  }
  return true;
}

struct CertContextTraits {
  using pointer = PCCERT_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CertFreeCertificateContext(h); }
};
struct ChainContextTraits {
  using pointer = PCCERT_CHAIN_CONTEXT;
  static pointer invalid() noexcept { return nullptr; }
  static void close(pointer h) noexcept { ::CertFreeCertificateChain(h); }
};
using unique_cert = CvCommon::unique_any<CertContextTraits>;
using unique_chain = CvCommon::unique_any<ChainContextTraits>;

// The platform's SSL verdict on `cert` for `host`: 0 when it verifies, else
// the CERT_E_/TRUST_E_ code that refused it.
DWORD VerifyServerCertificate(PCCERT_CONTEXT cert, const std::wstring& host) {
  CERT_CHAIN_PARA chainPara = {};
  chainPara.cbSize = sizeof(chainPara);
  LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
  unique_chain chain;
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
  return status.dwError;
}

// Connects and takes the server's certificate: true with `cert` set when the
// handshake completed; false (with `error`) when the site was not reached.
bool FetchServerCertificate(const CertRequest& request, unique_cert& cert, DWORD& error) {
  using CvCommon::unique_hinternet_winhttp;
  // A session of its own per check: the proxy is the session's (a named
  // proxy, no bypass list), so it applies to "localhost" too.
  const bool viaProxy = !request.proxy.empty();
  unique_hinternet_winhttp session(::WinHttpOpen(
      L"Kora certificate check", viaProxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
      viaProxy ? request.proxy.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return error = ::GetLastError(), false;
  ::WinHttpSetTimeouts(session.get(), kStageTimeoutMs, kStageTimeoutMs, kStageTimeoutMs, kStageTimeoutMs);
  unique_hinternet_winhttp connection(::WinHttpConnect(session.get(), request.host.c_str(), request.port, 0));
  if (!connection) return error = ::GetLastError(), false;
  unique_hinternet_winhttp handle(::WinHttpOpenRequest(connection.get(), L"HEAD", L"/", nullptr, WINHTTP_NO_REFERER,
                                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!handle) return error = ::GetLastError(), false;
  // Our own verification below judges the certificate; WinHTTP's checks
  // would only stop the handshake before we can see it.
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  if (!::WinHttpSetOption(handle.get(), WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags))) {
    return error = ::GetLastError(), false;
  }
  if (!::WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0)) {
    return error = ::GetLastError(), false;
  }
  PCCERT_CONTEXT context = nullptr;
  DWORD size = sizeof(context);
  if (!::WinHttpQueryOption(handle.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &context, &size) || !context) {
    return error = ::GetLastError(), false;
  }
  cert.reset(context);
  return true;
}

class CertCheckHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailAnswer answer;
    CertRequest request;
    if (!ReadRequest(mail.json, request)) {
      Log(L"certificate check: refused a malformed request");
      answer.result = kBadArgument;
      return answer;
    }
    unique_cert cert;
    DWORD error = 0;
    if (!FetchServerCertificate(request, cert, error)) {
      Log(L"certificate check: %ls:%u not reached (%lu)", request.host.c_str(), request.port, error);
      answer.result = kFail;
      return answer;
    }
    const DWORD verdict = VerifyServerCertificate(cert.get(), request.host);
    if (verdict) Log(L"certificate check: %ls:%u blocked (0x%08lX)", request.host.c_str(), request.port, verdict);
    answer.json = verdict ? L"{\"CERT_BLOCK\":true}" : L"{\"CERT_BLOCK\":false}";
    return answer;
  }
};

}  // namespace

std::shared_ptr<IMailHandler> MakeCertCheckHandler() { return std::make_shared<CertCheckHandler>(); }

}  // namespace KoraService
