// The TLS handshake of the certificate check (ServerCertificate.h).
//
// Why our own handshake and not WinHTTP: a WinHTTP request must send HTTP and
// wait for an answer before its certificate can be read, and Wine's
// WinHttpSendRequest already waits there for the response (with the
// receive-response time-out, unlimited by default), so a server that does not
// answer the request holds the check; WinHTTP's time-outs do not bound the
// handshake either. On our own socket every stage has the same deadline, and
// every wait also ends when the caller's stop event is set: the socket's
// events signal an event of ours (WSAEventSelect), and a wait waits for both.
//
// Credentials: SCH_CREDENTIALS first (the form through which Windows offers
// TLS 1.3); a system that does not know it (Windows before 10 1809, Wine)
// refuses it, and SCHANNEL_CRED is used, with the system's default protocols.
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <ntdef.h>  // UNICODE_STRING, which SCH_CREDENTIALS needs
#define SCHANNEL_USE_BLACKLISTS
#include <schannel.h>
#include <security.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "CvCommon/UniqueSocket.h"
#include "CvCommon/UniqueSspi.h"
#include "ServerCertificate.h"

namespace KoraService {

namespace {

// Bounds on what a peer can make us hold: the head of a CONNECT reply, the
// handshake bytes received but not yet taken by Schannel (a record is at most
// 16 KiB and some), all handshake bytes, and the rounds of the handshake.
constexpr size_t kMaxProxyReply = 8 * 1024;
constexpr size_t kMaxPendingInput = 64 * 1024;
constexpr size_t kMaxHandshakeBytes = 1024 * 1024;
constexpr int kMaxHandshakeRounds = 64;

using CvCommon::unique_credentials;
using CvCommon::unique_security_context;
using CvCommon::unique_socket;
using CvCommon::unique_sspi_buffer;

std::wstring Hex(long value) {
  wchar_t text[16];
  std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(value));
  return text;
}

std::string Narrow(const std::wstring& text) {
  // Host names and addresses here are ASCII (checked where the request is read).
  return std::string(text.begin(), text.end());
}

bool StartWinsock() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

// When a stage gives up: at the check's deadline, or at once when the
// caller's stop event is set.
class Deadline {
 public:
  Deadline(ULONGLONG end, HANDLE stop) : m_end(end), m_stop(stop) {}
  DWORD Left() const {
    const ULONGLONG now = ::GetTickCount64();
    return now >= m_end ? 0 : static_cast<DWORD>(m_end - now);
  }
  // Waits for `event` until the deadline or the stop: WAIT_OBJECT_0 (the
  // event), WAIT_OBJECT_0 + 1 (the stop), WAIT_TIMEOUT or WAIT_FAILED.
  DWORD Wait(HANDLE event) const {
    const HANDLE events[2] = {event, m_stop};
    return ::WaitForMultipleObjects(m_stop ? 2 : 1, events, FALSE, Left());
  }

 private:
  ULONGLONG m_end;
  HANDLE m_stop;
};

// A connection and the event its network events signal (WSAEventSelect,
// which also makes the socket non-blocking). The socket closes first.
struct Connection {
  CvCommon::unique_handle event;
  unique_socket socket;
};

enum class Ready { kYes, kTimedOut, kFailed, kStopped };

// Waits until the connection can be written (or read), or failed, or the
// deadline or the stop came first. Readiness is asked of select() without
// waiting; the wait is for the socket's event, reset after each wake.
Ready WaitFor(const Connection& connection, bool write, const Deadline& deadline) {
  const SOCKET socket = connection.socket.get();
  for (;;) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(socket, &ready);
    FD_SET(socket, &failed);
    timeval now = {0, 0};
    const int count = ::select(0, write ? nullptr : &ready, write ? &ready : nullptr, &failed, &now);
    if (count < 0 || FD_ISSET(socket, &failed)) return Ready::kFailed;
    if (count > 0) return Ready::kYes;
    const DWORD waited = deadline.Wait(connection.event.get());
    if (waited == WAIT_OBJECT_0 + 1) return Ready::kStopped;
    if (waited == WAIT_TIMEOUT) return Ready::kTimedOut;
    if (waited != WAIT_OBJECT_0) return Ready::kFailed;
    WSANETWORKEVENTS happened;
    ::WSAEnumNetworkEvents(socket, connection.event.get(), &happened);  // resets the event
  }
}

int SocketError(SOCKET socket) {
  int error = 0;
  int size = sizeof(error);
  ::getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size);
  return error ? error : ::WSAGetLastError();
}

// A name resolution: GetAddrInfoW has no time limit of its own, so a name
// the resolver must look up is resolved on a thread of its own, which the
// check stops waiting for at its deadline or stop; the thread (and this
// object) live on until the resolver answers. An address is taken at once.
struct Resolution {
  std::wstring host;
  std::wstring service;
  CvCommon::unique_handle done;  // set once `result` and `addresses` are in
  int result = 0;
  ADDRINFOW* addresses = nullptr;
  Resolution() = default;
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;
  ~Resolution() {
    if (addresses != nullptr) ::FreeAddrInfoW(addresses);
  }
};

std::atomic<int> g_resolutions{0};  // resolution threads running

ADDRINFOW StreamHints(int flags) {
  ADDRINFOW hints = {};
  hints.ai_flags = flags;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  return hints;
}

bool Resolve(const std::wstring& host, uint16_t port, const Deadline& deadline,
             std::shared_ptr<Resolution>& resolved, std::wstring& failure) {
  auto resolution = std::make_shared<Resolution>();
  resolution->host = host;
  resolution->service = std::to_wstring(port);
  const ADDRINFOW numeric = StreamHints(AI_NUMERICHOST);
  if (::GetAddrInfoW(host.c_str(), resolution->service.c_str(), &numeric, &resolution->addresses) == 0) {
    resolved = std::move(resolution);
    return true;
  }
  resolution->addresses = nullptr;
  resolution->done.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!resolution->done) {
    failure = host + L" not resolved (no event)";
    return false;
  }
  if (g_resolutions.fetch_add(1) >= kMaxResolutions) {
    --g_resolutions;
    failure = host + L" not resolved: " + std::to_wstring(kMaxResolutions) + L" name resolutions are under way";
    return false;
  }
  try {
    std::thread([resolution] {
      const ADDRINFOW hints = StreamHints(0);
      resolution->result =
          ::GetAddrInfoW(resolution->host.c_str(), resolution->service.c_str(), &hints, &resolution->addresses);
      ::SetEvent(resolution->done.get());
      --g_resolutions;
    }).detach();
  } catch (const std::system_error&) {
    --g_resolutions;
    failure = host + L" not resolved (no thread)";
    return false;
  }
  const DWORD waited = deadline.Wait(resolution->done.get());
  if (waited != WAIT_OBJECT_0) {
    failure = waited == WAIT_OBJECT_0 + 1 ? L"stopped resolving " + host : L"timed out resolving " + host;
    return false;
  }
  if (resolution->result != 0) {
    failure = host + L" not resolved (" + std::to_wstring(resolution->result) + L")";
    return false;
  }
  resolved = std::move(resolution);
  return true;
}

// A connection to `host`:`port` (each address in turn) made by the deadline.
bool Connect(const std::wstring& host, uint16_t port, const Deadline& deadline, Connection& connection,
             std::wstring& failure) {
  std::shared_ptr<Resolution> resolution;
  if (!Resolve(host, port, deadline, resolution, failure)) return false;
  failure = L"no address for " + host;
  for (const ADDRINFOW* address = resolution->addresses; address != nullptr; address = address->ai_next) {
    Connection candidate;
    candidate.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    candidate.socket.reset(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
    if (!candidate.event || !candidate.socket ||
        ::WSAEventSelect(candidate.socket.get(), candidate.event.get(), FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) !=
            0) {
      continue;
    }
    if (::connect(candidate.socket.get(), address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 &&
        ::WSAGetLastError() != WSAEWOULDBLOCK) {
      failure = L"connection to " + host + L" failed (" + std::to_wstring(::WSAGetLastError()) + L")";
      continue;
    }
    const Ready ready = WaitFor(candidate, true, deadline);
    if (ready == Ready::kYes) {
      connection = std::move(candidate);
      return true;
    }
    if (ready == Ready::kTimedOut || ready == Ready::kStopped) {
      failure = ready == Ready::kStopped ? L"stopped connecting to " + host : L"timed out connecting to " + host;
      return false;
    }
    failure = L"connection to " + host + L" refused (" + std::to_wstring(SocketError(candidate.socket.get())) + L")";
  }
  return false;
}

// Sends everything; a full send buffer is waited for (FD_WRITE is signalled
// once a send has met WSAEWOULDBLOCK).
bool SendAll(const Connection& connection, const char* data, size_t size, const Deadline& deadline) {
  while (size > 0) {
    const int chunk = size > 65536 ? 65536 : static_cast<int>(size);
    const int sent = ::send(connection.socket.get(), data, chunk, 0);
    if (sent > 0) {
      data += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK) return false;
    if (WaitFor(connection, true, deadline) != Ready::kYes) return false;
  }
  return true;
}

enum class Received { kData, kClosed, kTimedOut, kFailed, kStopped };

// Appends what arrives next (at most `room` bytes) to `buffer`.
Received ReceiveSome(const Connection& connection, std::string& buffer, size_t room, const Deadline& deadline) {
  char chunk[16 * 1024];
  for (;;) {
    const Ready ready = WaitFor(connection, false, deadline);
    if (ready == Ready::kTimedOut) return Received::kTimedOut;
    if (ready == Ready::kStopped) return Received::kStopped;
    if (ready == Ready::kFailed) return Received::kFailed;
    const int wanted = room < sizeof(chunk) ? static_cast<int>(room) : static_cast<int>(sizeof(chunk));
    const int got = ::recv(connection.socket.get(), chunk, wanted, 0);
    if (got > 0) {
      buffer.append(chunk, static_cast<size_t>(got));
      return Received::kData;
    }
    if (got == 0) return Received::kClosed;
    if (::WSAGetLastError() != WSAEWOULDBLOCK) return Received::kFailed;
  }
}

// Asks the proxy for a tunnel to the server. Bytes that came after the
// proxy's reply (none from a proxy that waits for us) go to `early`.
bool OpenTunnel(const Connection& connection, const CertificateSource& source, const Deadline& deadline,
                std::string& early, std::wstring& failure) {
  const std::string target = Narrow(source.host) + ":" + std::to_string(source.port);
  const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (!SendAll(connection, request.data(), request.size(), deadline)) {
    failure = L"the CONNECT request to the proxy failed";
    return false;
  }
  std::string reply;
  size_t end = std::string::npos;
  while ((end = reply.find("\r\n\r\n")) == std::string::npos) {
    if (reply.size() >= kMaxProxyReply) {
      failure = L"the proxy's reply is too long";
      return false;
    }
    const Received received = ReceiveSome(connection, reply, kMaxProxyReply - reply.size(), deadline);
    if (received == Received::kTimedOut || received == Received::kStopped) {
      failure = received == Received::kStopped ? L"stopped waiting for the proxy's reply"
                                               : L"timed out waiting for the proxy's reply";
      return false;
    }
    if (received != Received::kData) {
      failure = L"the proxy closed the connection without a reply";
      return false;
    }
  }
  // "HTTP/1.x 200 ..." opens the tunnel; anything else is the proxy's refusal.
  const std::string status = reply.substr(0, reply.find("\r\n"));
  const bool opened = status.size() >= 12 && status.compare(0, 7, "HTTP/1.") == 0 &&
                      status.compare(8, 4, " 200") == 0 && (status.size() == 12 || status[12] == ' ');
  if (!opened) {
    std::wstring shown;
    for (char c : status.substr(0, 64)) shown += (c >= ' ' && c < 0x7F) ? static_cast<wchar_t>(c) : L'?';
    failure = L"the proxy refused the tunnel (" + shown + L")";
    return false;
  }
  early = reply.substr(end + 4);
  return true;
}

bool AcquireCredentials(unique_credentials& credentials, std::wstring& failure) {
  TimeStamp expiry;
  SCH_CREDENTIALS modern = {};
  modern.dwVersion = SCH_CREDENTIALS_VERSION;
  modern.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
  SECURITY_STATUS status =
      ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &modern,
                                  nullptr, nullptr, credentials.out(), &expiry);
  if (status != SEC_E_OK) {
    SCHANNEL_CRED classic = {};
    classic.dwVersion = SCHANNEL_CRED_VERSION;
    classic.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    status = ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                         &classic, nullptr, nullptr, credentials.out(), &expiry);
  }
  if (status != SEC_E_OK) {
    failure = L"no TLS credentials (" + Hex(status) + L")";
    return false;
  }
  credentials.set_valid();
  return true;
}

// The client side of the handshake on `connection`, starting with the bytes in
// `input`; true when it completed, with `context` holding the session.
bool Handshake(const Connection& connection, const std::wstring& host, const Deadline& deadline,
               unique_credentials& credentials, unique_security_context& context, std::string input, std::wstring& failure) {
  const ULONG wanted = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                       ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
  size_t received = input.size();
  bool needInput = false;  // the first call makes the client's hello from nothing
  for (int round = 0; round < kMaxHandshakeRounds; ++round) {
    if (needInput) {
      if (input.size() >= kMaxPendingInput || received >= kMaxHandshakeBytes) {
        failure = L"the server's handshake is too large";
        return false;
      }
      const size_t before = input.size();
      const Received got = ReceiveSome(connection, input, kMaxPendingInput - input.size(), deadline);
      if (got == Received::kTimedOut || got == Received::kStopped) {
        failure = got == Received::kStopped ? L"stopped during the TLS handshake"
                                            : L"timed out during the TLS handshake";
        return false;
      }
      if (got != Received::kData) {
        failure = L"the server closed the connection during the TLS handshake";
        return false;
      }
      received += input.size() - before;
    }
    SecBuffer inBuffers[2] = {{static_cast<ULONG>(input.size()), SECBUFFER_TOKEN, input.empty() ? nullptr : &input[0]},
                              {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, inBuffers};
    SecBuffer outBuffer = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;
    CtxtHandle* existing = context.existing();
    const SECURITY_STATUS status =
        ::InitializeSecurityContextW(credentials.get(), existing, const_cast<wchar_t*>(host.c_str()), wanted, 0, 0,
                                     existing ? &inDesc : nullptr, 0, context.out(), &outDesc, &attributes, &expiry);
    if (!existing && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) context.set_valid();
    unique_sspi_buffer token(outBuffer.pvBuffer);
    if (token && outBuffer.cbBuffer > 0 &&
        !SendAll(connection, static_cast<const char*>(token.get()), outBuffer.cbBuffer, deadline)) {
      failure = L"sending the TLS handshake failed";
      return false;
    }
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
      needInput = true;
      continue;
    }
    if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
      // The server asks for a client certificate; we have none to give, and
      // the same input goes in again without one.
      needInput = false;
      continue;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
      failure = L"TLS handshake refused (" + Hex(status) + L")";
      return false;
    }
    // What Schannel did not take yet stays for the next round.
    if (existing && inBuffers[1].BufferType == SECBUFFER_EXTRA && inBuffers[1].cbBuffer <= input.size()) {
      input.erase(0, input.size() - inBuffers[1].cbBuffer);
    } else if (existing) {
      input.clear();
    }
    if (status == SEC_E_OK) return true;
    needInput = input.empty();
  }
  failure = L"the TLS handshake did not end";
  return false;
}

}  // namespace

bool FetchServerCertificate(const CertificateSource& source, ULONGLONG deadlineTick, HANDLE stop,
                            CvCommon::unique_cert_context& certificate, std::wstring& failure) {
  const Deadline deadline(deadlineTick, stop);
  if (!StartWinsock()) {
    failure = L"Winsock did not start";
    return false;
  }
  const bool viaProxy = !source.proxyHost.empty();
  Connection connection;
  if (!Connect(viaProxy ? source.proxyHost : source.host, viaProxy ? source.proxyPort : source.port, deadline,
               connection, failure)) {
    if (viaProxy) failure = L"proxy: " + failure;
    return false;
  }
  std::string early;
  if (viaProxy && !OpenTunnel(connection, source, deadline, early, failure)) return false;
  unique_credentials credentials;
  if (!AcquireCredentials(credentials, failure)) return false;
  unique_security_context context;
  if (!Handshake(connection, source.host, deadline, credentials, context, std::move(early), failure)) {
    return false;
  }
  PCCERT_CONTEXT presented = nullptr;
  const SECURITY_STATUS status = ::QueryContextAttributesW(context.get(), SECPKG_ATTR_REMOTE_CERT_CONTEXT, &presented);
  if (status != SEC_E_OK || presented == nullptr) {
    failure = L"the server presented no certificate (" + Hex(status) + L")";
    return false;
  }
  certificate.reset(presented);
  return true;
}

}  // namespace KoraService
