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
// Time: one check, one time-out. The handler answers within kCheckTimeoutMs
// (10 s) whatever the host does: the check runs on a thread of its own with
// a deadline a little earlier for every stage (connect, proxy reply,
// handshake), so it normally reports its own failure; only a name resolution
// that hangs outlives the answer ("not reached") and ends on its own.
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "CvCommon/UniqueHandle.h"
#include "KoraStatus.h"
#include "ProductPlugins.h"
#include "ServerCertificate.h"
#include "ServiceLog.h"
#include "kora/JsonValue.h"

namespace KoraService {

namespace {

using namespace Kora;

constexpr int kCheckTimeoutMs = 10000;
// The stages' deadline, earlier than the answer's so that a check that runs
// out of time says where.
constexpr int kStagesTimeoutMs = kCheckTimeoutMs - 500;
// A check whose name resolution hangs keeps its thread after the answer; at
// most this many run at once.
constexpr int kMaxChecksRunning = 32;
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
  if (!root.IsMember(L"HOSTNAME") || !root.IsMember(L"PORT")) return false;
  // One member at a time: taking the next member ends the previous one.
  CJsonValue& host = root.Member(L"HOSTNAME");
  request.host = host.GetString();
  if (host.Result() < 0 || !IsHostName(request.host)) return false;
  CJsonValue& portValue = root.Member(L"PORT");
  const int32_t port = portValue.GetInt();
  if (portValue.Result() < 0 || port < 1 || port > 65535) return false;
  request.port = static_cast<uint16_t>(port);
  if (root.IsMember(L"URL")) {
    CJsonValue& url = root.Member(L"URL");
    url.GetString();
    if (url.Result() < 0) return false;
  }
  if (root.IsMember(L"PROXY")) {
    CJsonValue& proxy = root.Member(L"PROXY");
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

// One check on a thread of its own, so that the handler can stop waiting at
// kCheckTimeoutMs whatever the connection does.
struct Check {
  CertificateSource request;
  ULONGLONG deadline = 0;
  std::mutex lock;
  std::condition_variable finished;
  bool done = false;
  bool reached = false;
  std::wstring failure;
  DWORD verdict = 0;
};

std::atomic<int> g_checksRunning{0};

void RunCheck(Check& check) {
  CvCommon::unique_cert_context cert;
  std::wstring failure;
  const bool reached = FetchServerCertificate(check.request, check.deadline, cert, failure);
  const DWORD verdict = reached ? VerifyServerCertificate(cert.get(), check.request.host) : 0;
  std::lock_guard<std::mutex> guard(check.lock);
  check.reached = reached;
  check.failure = std::move(failure);
  check.verdict = verdict;
  check.done = true;
  check.finished.notify_all();
}

class CertCheckHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailAnswer answer;
    const ULONGLONG start = ::GetTickCount64();
    auto check = std::make_shared<Check>();
    check->deadline = start + kStagesTimeoutMs;
    if (!ReadRequest(mail.json, check->request)) {
      Log(L"certificate check: refused a malformed request");
      answer.result = kBadArgument;
      return answer;
    }
    const CertificateSource& request = check->request;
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
    const ULONGLONG end = start + kCheckTimeoutMs;
    const ULONGLONG now = ::GetTickCount64();
    if (!check->finished.wait_for(guard, std::chrono::milliseconds(now < end ? end - now : 0),
                                  [&] { return check->done; })) {
      Log(L"certificate check: %ls:%u not reached: no answer within %d ms", request.host.c_str(), request.port,
          kCheckTimeoutMs);
      answer.result = kFail;
      return answer;
    }
    if (!check->reached) {
      Log(L"certificate check: %ls:%u not reached: %ls", request.host.c_str(), request.port, check->failure.c_str());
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
