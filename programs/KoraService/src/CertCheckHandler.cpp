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
// Time: the handler answers within kCheckTimeoutMs (10 s) whatever the host
// does: the connection runs on a thread of its own, and a check that has not
// finished by then is answered "not reached" and left to end on its own.
#include <windows.h>
#include <wincrypt.h>
#include <winhttp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "CvCommon/UniqueWinHttp.h"
#include "KoraStatus.h"
#include "ProductPlugins.h"
#include "ServiceLog.h"
#include "kora/JsonValue.h"

namespace KoraService {

namespace {

using namespace Kora;

constexpr int kCheckTimeoutMs = 10000;
// WinHTTP's own limit for each stage; Wine does not apply it to the TLS
// handshake, hence the outer limit above.
constexpr int kStageTimeoutMs = kCheckTimeoutMs;
// Checks whose host never answered keep their thread until the connection
// ends; at most this many run at once.
constexpr int kMaxChecksRunning = 32;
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
  // One member at a time: taking the next member ends the previous one.
  CJsonValue& host = root.Member(L"HOSTNAME");
  request.host = host.GetString();
  if (host.Result() < 0 || !IsHostName(request.host)) return false;
  CJsonValue& portValue = root.Member(L"PORT");
  const int32_t port = portValue.GetInt();
  if (portValue.Result() < 0 || port < 1 || port > 65535) return false;
  request.port = static_cast<INTERNET_PORT>(port);
  if (root.IsMember(L"URL")) {
    CJsonValue& url = root.Member(L"URL");
    url.GetString();
    if (url.Result() < 0) return false;
  }
  if (root.IsMember(L"PROXY")) {
    CJsonValue& proxy = root.Member(L"PROXY");
    request.proxy = proxy.GetString();
    if (proxy.Result() < 0 || !IsProxyText(request.proxy)) return false;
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

// One check on a thread of its own, so that the handler can stop waiting at
// kCheckTimeoutMs whatever the connection does.
struct Check {
  CertRequest request;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool reached = false;
  DWORD error = 0;
  DWORD verdict = 0;
};

std::atomic<int> g_checksRunning{0};

void RunCheck(Check& check) {
  unique_cert cert;
  DWORD error = 0;
  const bool reached = FetchServerCertificate(check.request, cert, error);
  const DWORD verdict = reached ? VerifyServerCertificate(cert.get(), check.request.host) : 0;
  std::lock_guard<std::mutex> guard(check.lock);
  check.reached = reached;
  check.error = error;
  check.verdict = verdict;
  check.done = true;
  check.finished.notify_all();
}

class CertCheckHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailAnswer answer;
    auto check = std::make_shared<Check>();
    if (!ReadRequest(mail.json, check->request)) {
      Log(L"certificate check: refused a malformed request");
      answer.result = kBadArgument;
      return answer;
    }
    const CertRequest& request = check->request;
    if (g_checksRunning.fetch_add(1) >= kMaxChecksRunning) {
      --g_checksRunning;
      Log(L"certificate check: %ls:%u refused, %d checks still running", request.host.c_str(), request.port,
          kMaxChecksRunning);
      answer.result = kBusy;
      return answer;
    }
    try {
      std::thread([check] {
        RunCheck(*check);
        --g_checksRunning;
      }).detach();
    } catch (const std::system_error&) {
      --g_checksRunning;
      answer.result = kFail;
      return answer;
    }
    std::unique_lock<std::mutex> guard(check->lock);
    if (!check->finished.wait_for(guard, std::chrono::milliseconds(kCheckTimeoutMs), [&] { return check->done; })) {
      Log(L"certificate check: %ls:%u gave no certificate within %d ms", request.host.c_str(), request.port,
          kCheckTimeoutMs);
      answer.result = kFail;
      return answer;
    }
    if (!check->reached) {
      Log(L"certificate check: %ls:%u not reached (%lu)", request.host.c_str(), request.port, check->error);
      answer.result = kFail;
      return answer;
    }
    if (check->verdict) {
      Log(L"certificate check: %ls:%u blocked (0x%08lX)", request.host.c_str(), request.port, check->verdict);
    }
    answer.json = check->verdict ? L"{\"CERT_BLOCK\":true}" : L"{\"CERT_BLOCK\":false}";
    return answer;
  }
};

}  // namespace

std::shared_ptr<IMailHandler> MakeCertCheckHandler() { return std::make_shared<CertCheckHandler>(); }

}  // namespace KoraService
