// KoraCli.dll: the client library. A pool of pipe connections to the
// service; each call borrows one for one request and its reply.
//
// Whom it talks to. Before anything is sent on a new connection, the
// process serving the pipe (GetNamedPipeServerProcessId) must be the service
// itself, not merely a copy of its file:
//  - the process the service manager runs as the installed service
//    "KoraService" (QueryServiceStatusEx's process ID), or
//  - a process of a service account (LocalSystem, LocalService,
//    NetworkService: its token's user, or, when the token cannot be read, the
//    pipe's owner), or
//  - only where HKLM "Software\Corvane\Zelkin" "AllowConsoleService" (DWORD)
//    is 1, which only administrators can write (development and test
//    machines): a process whose image is "<InstallPath>\KoraService.exe"
//    (the installation record's "InstallPath" in the same key), such as the
//    service run in a console.
// Any other server is refused (0xE0FF0021) with a line in the platform log
// (module "KoraCli", severity 5).
//
// Connections. At most kMaxConnections are open at once, pooled or in use:
// the service gives each client process a share of its connections and
// closes the least recently used one of a process past it. A call that finds
// none free waits for one (for at most kConnectTimeoutMs).
//
// Time-outs. Connecting waits through busy pipes for at most kConnectTimeoutMs;
// every request and its reply each have at most the reply time-out (HKLM
// "Software\Corvane\Zelkin" "ServiceReplyTimeout", milliseconds, default
// 30,000, read at KORA_CLI_InitWithPrepare), after which the call answers
// 0xE0FF0021 and the connection is dropped.
//
// Its own libraries. KoraMsg.dll and KoraLog.dll are delay-loaded from this
// library's folder and nowhere else (CvCommon/OwnLibraries.h), whoever loads
// it and from wherever. Every path into them binds them first: a call that
// needs the message library answers 0xE0FF0021 without it, and log lines go
// only to the debugger without the log library.
#define KORA_CLI_BUILDING
#include "KoraCli.h"

#include <windows.h>
#include <aclapi.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CvCommon/OwnLibraries.h"
#include "CvCommon/Storage.h"
#include "CvCommon/UniqueHandle.h"
#include "KoraDataHandleWrapper.h"
#include "KoraLog.h"
#include "KoraProtocol/Channel.h"
#include "KoraProtocol/Handshake.h"
#include "KoraProtocol/Wire.h"
#include "KoraStatus.h"

namespace {

using namespace KoraProtocol;
using namespace Kora;

// Below the service's share per process (16), so a busy process of ours
// never makes the service close its own connections.
constexpr uint32_t kMaxConnections = 12;
// A pooled connection idle longer than this is closed rather than used, so
// a request never races the service's own idle time-out (60 s by default).
constexpr ULONGLONG kMaxPooledIdleMs = 30000;
constexpr DWORD kConnectTimeoutMs = 10000;
constexpr DWORD kDefaultReplyTimeoutMs = 30000;
const wchar_t kPlatformKey[] = L"Software\\Corvane\\Zelkin";
const wchar_t kLogModule[] = L"KoraCli";
const wchar_t kServiceName[] = L"KoraService";

HMODULE g_hThisModule = nullptr;

// Guards every g_ variable below; g_inFlight is waited on with g_drained.
//
// Lock order: g_initLock, then g_renewLock, then g_lock. g_lock is the
// innermost and is never held while this library calls out (the pipe, the
// caller's fill and encrypt callbacks, the log library), which the two
// others may be. A caller's own locks come before all three: in Tessaly.dll
// the mail lock, the client helper lock and the product client helper's
// mutex (toolbar/src/Mail.h).
std::mutex g_lock;
std::condition_variable g_drained;
std::string g_clientId;
KORA_FILL_CALLBACK g_fill = nullptr;
KORA_ENCRYPT_CALLBACK g_encrypt = nullptr;
DWORD g_replyTimeoutMs = kDefaultReplyTimeoutMs;
// Open connections (g_idle and those in use), at most kMaxConnections;
// g_connectionFreed is signalled when one is closed or given back.
uint32_t g_open = 0;
std::condition_variable g_connectionFreed;

// One of the kMaxConnections places, held by a connection from before it is
// made until it is closed. Never released while g_lock is held.
class OpenPlace {
 public:
  OpenPlace() = default;
  OpenPlace(OpenPlace&& other) noexcept : m_held(other.m_held) { other.m_held = false; }
  OpenPlace& operator=(OpenPlace&& other) noexcept {
    if (this != &other) {
      Release();
      m_held = other.m_held;
      other.m_held = false;
    }
    return *this;
  }
  ~OpenPlace() { Release(); }
  // Under g_lock, with g_open below kMaxConnections.
  void Take() {
    ++g_open;
    m_held = true;
  }

 private:
  void Release() {
    if (!m_held) return;
    m_held = false;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      --g_open;
    }
    g_connectionFreed.notify_all();
  }
  bool m_held = false;
};

// A verified connection and the event its overlapped I/O signals.
struct Connection {
  OpenPlace place;
  CvCommon::unique_hfile pipe;
  CvCommon::unique_handle event;
  ULONGLONG idleSince = 0;
};
std::vector<Connection> g_idle;
uint32_t g_inFlight = 0;
// The tracking IDs that requests under way carry (a command's, or the one
// a request destroys), counted: what KORA_CLI_ClientWaitEnding waits for.
std::map<std::string, uint32_t> g_inFlightTracking;
// Successful KORA_CLI_InitWithPrepare calls not yet balanced by
// KORA_CLI_UnInit: several product client helpers of one process share the
// one client identity, and only the last UnInit ends it.
uint32_t g_initCount = 0;
// Serialises InitWithPrepare and UnInit, so two first users cannot both
// make a client identity.
std::mutex g_initLock;
// Serialises renewing the client identity after the service forgot it, so
// that threads which all met the restart make one new identity, not one
// each (every new one would orphan the products registered under the last).
// Taken after g_initLock (the request of the last UnInit may renew), before
// g_lock.
std::mutex g_renewLock;
// The server process last verified, kept open so its ID cannot pass to
// another process while it is trusted.
DWORD g_verifiedServerId = 0;
CvCommon::unique_handle g_verifiedServer;

bool MessageLibraryReady() { return CvCommon::OwnLibraries::BindDelayLoaded("KoraMsg.dll"); }

void LogLine(const std::wstring& text) {
  ::OutputDebugStringW((L"KoraCli: " + text + L"\n").c_str());
  if (!CvCommon::OwnLibraries::BindDelayLoaded("KoraLog.dll")) return;
  const KORA_LOG_HANDLE log = Log_GetDefaultHandle();
  const uint32_t level = log ? Log_GetLogLevel(log, kLogModule) : 0;
  if (level >= 1 && level <= 5) {
    Log_Flush(log, kLogModule, 5, L"KoraCli.cpp", __LINE__, text.c_str(), static_cast<uint32_t>(text.size() * 2));
  }
}

std::wstring PipeName() {
  wchar_t fromEnvironment[256] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"KORA_SERVICE_PIPE", fromEnvironment, 256);
  if (length > 0 && length < 256) return fromEnvironment;
  const std::wstring configured =
      CvCommon::Storage::RegReadString(kPlatformKey, L"ServicePipe", L"", CvCommon::Storage::kView64);
  return configured.empty() ? kDefaultPipe : configured;
}

std::wstring FullPath(const std::wstring& path) {
  wchar_t full[MAX_PATH * 2];
  const DWORD length = ::GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
  return length > 0 && length < MAX_PATH * 2 ? std::wstring(full, length) : path;
}

bool SamePath(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

bool IsServiceAccount(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinLocalServiceSid, WinNetworkServiceSid}) {
    if (sid != nullptr && ::IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

// Whether `process` runs as one of the accounts services run as: its
// token's user, or, when the token cannot be read (a user may not open a
// service's token), the owner of the pipe it made.
bool RunsAsServiceAccount(HANDLE process, HANDLE pipe) {
  HANDLE token = nullptr;
  if (process != nullptr && ::OpenProcessToken(process, TOKEN_QUERY, &token)) {
    CvCommon::unique_handle owned(token);
    union {
      TOKEN_USER user;
      uint8_t bytes[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    } buffer;
    DWORD size = 0;
    return ::GetTokenInformation(token, TokenUser, &buffer, sizeof(buffer), &size) &&
           IsServiceAccount(buffer.user.User.Sid);
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  CvCommon::unique_hlocal ownedDescriptor(descriptor);
  return IsServiceAccount(owner);
}

// The process the service manager runs as the installed service; 0 when it
// is not installed or not running.
DWORD InstalledServiceProcessId() {
  CvCommon::unique_schandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return 0;
  CvCommon::unique_schandle service(::OpenServiceW(manager.get(), kServiceName, SERVICE_QUERY_STATUS));
  SERVICE_STATUS_PROCESS status = {};
  DWORD size = 0;
  if (!service || !::QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                          sizeof(status), &size)) {
    return 0;
  }
  return status.dwCurrentState == SERVICE_STOPPED ? 0 : status.dwProcessId;
}

// Whether the process serving `pipe` is the service (see the file comment);
// logs the refusal.
bool VerifyServer(HANDLE pipe, const std::wstring& name) {
  ULONG serverId = 0;
  if (!::GetNamedPipeServerProcessId(pipe, &serverId)) {
    LogLine(L"refusing the server of " + name + L": its process is unknown (error " +
            std::to_wstring(::GetLastError()) + L")");
    return false;
  }
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (serverId == g_verifiedServerId && g_verifiedServer &&
        ::WaitForSingleObject(g_verifiedServer.get(), 0) == WAIT_TIMEOUT) {
      return true;
    }
  }
  // Held open while it is trusted, so that its ID cannot pass to another
  // process meanwhile; opened before the service manager is asked.
  CvCommon::unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, serverId));
  const DWORD serviceId = InstalledServiceProcessId();
  bool trusted = serviceId != 0 && serviceId == serverId;
  if (!trusted) trusted = RunsAsServiceAccount(process.get(), pipe);
  wchar_t image[MAX_PATH * 2];
  DWORD length = MAX_PATH * 2;
  const bool known = process && ::QueryFullProcessImageNameW(process.get(), 0, image, &length);
  const std::wstring imagePath = known ? std::wstring(image, length) : std::wstring(L"an image that cannot be read");
  const uint32_t none = 0;
  const bool consoleAllowed = CvCommon::Storage::RegReadDWord(HKEY_LOCAL_MACHINE, kPlatformKey, L"AllowConsoleService",
                                                              &none, CvCommon::Storage::kView64) == 1;
  std::wstring installed;
  if (!trusted && consoleAllowed) {
    const std::wstring folder =
        CvCommon::Storage::RegReadString(kPlatformKey, L"InstallPath", L"", CvCommon::Storage::kView64);
    if (!folder.empty()) installed = FullPath(folder + (folder.back() == L'\\' ? L"" : L"\\") + L"KoraService.exe");
    trusted = known && !installed.empty() && SamePath(FullPath(imagePath), installed);
  }
  if (!trusted) {
    const std::wstring service =
        serviceId ? L"which runs as process " + std::to_wstring(serviceId) : std::wstring(L"which is not running");
    const std::wstring console = !consoleAllowed    ? std::wstring(L"; a console service is not allowed here")
                                 : installed.empty() ? std::wstring(L", nor an installed KoraService.exe (no record)")
                                                     : L", nor " + installed;
    LogLine(L"refusing the server of " + name + L": process " + std::to_wstring(serverId) + L" (" + imagePath +
            L") is not the service " + kServiceName + L" (" + service + L"), nor of a service account" + console);
    return false;
  }
  std::lock_guard<std::mutex> guard(g_lock);
  g_verifiedServerId = serverId;
  g_verifiedServer = std::move(process);
  return true;
}

// A new connection to a verified server; false when there is none.
bool Connect(Connection& connection) {
  const std::wstring name = PipeName();
  const DWORD error = OpenPipe(name, kConnectTimeoutMs, connection.pipe);
  if (error != ERROR_SUCCESS) {
    // Nothing serving the name is the plain "not running"; anything else is worth a line.
    if (error != ERROR_FILE_NOT_FOUND) LogLine(L"the pipe " + name + L" cannot be opened (error " + std::to_wstring(error) + L")");
    return false;
  }
  if (!VerifyServer(connection.pipe.get(), name)) {
    connection.pipe.reset();
    return false;
  }
  connection.event.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  return static_cast<bool>(connection.event);
}

struct InFlight {
  InFlight() {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_inFlight;
  }
  ~InFlight() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (--g_inFlight == 0) g_drained.notify_all();
  }
};

// Closes every pooled connection (outside the lock, which the closing
// destructors do not need).
void DropIdleConnections() {
  std::vector<Connection> idle;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    idle.swap(g_idle);
  }
}

// Marks a request that carries `trackingId` as under way for its life.
class TrackingInFlight {
 public:
  explicit TrackingInFlight(std::string trackingId) : m_trackingId(std::move(trackingId)) {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_inFlightTracking[m_trackingId];
  }
  ~TrackingInFlight() {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_inFlightTracking.find(m_trackingId);
    if (it != g_inFlightTracking.end() && --it->second == 0) {
      g_inFlightTracking.erase(it);
      g_drained.notify_all();
    }
  }
  TrackingInFlight(const TrackingInFlight&) = delete;
  TrackingInFlight& operator=(const TrackingInFlight&) = delete;

 private:
  const std::string m_trackingId;
};

// One connection borrowed from the pool (or made), given back when it
// served a whole exchange, closed otherwise.
class Borrowed {
 public:
  Borrowed() = default;
  ~Borrowed() {
    if (!m_connection.pipe || !m_reusable) return;
    m_connection.idleSince = ::GetTickCount64();
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_idle.push_back(std::move(m_connection));
    }
    g_connectionFreed.notify_all();
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  // Takes an idle connection if there is one, else connects when fewer than
  // kMaxConnections are open, else waits for one of those.
  bool Take() {
    m_reusable = false;
    m_connection = Connection();
    const ULONGLONG deadline = ::GetTickCount64() + kConnectTimeoutMs;
    for (;;) {
      std::vector<Connection> stale;  // closed outside the lock
      {
        std::unique_lock<std::mutex> guard(g_lock);
        const ULONGLONG now = ::GetTickCount64();
        while (!g_idle.empty()) {
          Connection last = std::move(g_idle.back());
          g_idle.pop_back();
          if (now - last.idleSince <= kMaxPooledIdleMs) {
            m_connection = std::move(last);
            m_pooled = true;
            return true;
          }
          stale.push_back(std::move(last));
        }
        if (g_open < kMaxConnections) {
          m_connection.place.Take();
          break;
        }
        if (!stale.empty()) continue;  // closing them frees places
        if (now >= deadline) {
          guard.unlock();
          LogLine(L"every connection of this process stayed in use");
          return false;
        }
        g_connectionFreed.wait_for(guard, std::chrono::milliseconds(deadline - now));
      }
    }
    m_pooled = false;
    return Connect(m_connection);
  }

  // Sends `request`, reads the reply into `reply`; the reply's status or
  // the transport's failure is returned. A pooled connection that turns out
  // closed before the request went out (the service restarted, or closed it
  // while idle) is replaced once; a request that went out is never sent twice.
  int32_t Exchange(KORA_DataHandleWrapper& request, KORA_DataHandleWrapper& reply) {
    DWORD timeout;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      timeout = g_replyTimeoutMs;
    }
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!m_connection.pipe && !Take()) return kNotRunning;
      bool written = false;
      const Io io = KoraProtocol::Exchange(m_connection.pipe.get(), request.Get(), reply.Put(), timeout, &written,
                                           m_connection.event.get());
      if (io == Io::kOk) {
        m_reusable = true;
        m_pooled = false;  // a later exchange on it belongs to this one (the handshake's Init)
        int32_t status = kFail;
        KORA_Msg_GetInt32At(reply.Get(), Name::kStatus, 0, &status);
        return status;
      }
      // A connection the service closed before the request went out (it
      // restarted, or closed it to make room) is replaced once.
      const bool retry = !written && io == Io::kBroken;
      const bool pooled = m_pooled;
      m_connection = Connection();
      if (io == Io::kTimedOut) LogLine(L"the service did not answer in time; the connection is dropped");
      if (!retry) return kNotRunning;
      // The other idle connections most likely went with the same service
      // process: the retry connects afresh rather than trying them in turn.
      if (pooled) DropIdleConnections();
    }
    return kNotRunning;
  }

 private:
  Connection m_connection;
  bool m_pooled = false;
  bool m_reusable = false;
};

int32_t Exchange(KORA_DataHandleWrapper& request, KORA_DataHandleWrapper& reply) {
  InFlight counted;
  Borrowed connection;
  return connection.Exchange(request, reply);
}

int32_t Handshake();

// A new client identity in place of `staleId`, which the service no longer
// knows; nothing to do when another thread has already replaced it.
int32_t RenewClient(const std::string& staleId) {
  std::lock_guard<std::mutex> renewGuard(g_renewLock);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_clientId != staleId) return g_clientId.empty() ? kNoHelper : kSuccess;
  }
  return Handshake();
}

// Exchange with this client's ID. A service that no longer knows the client
// (it restarted) gets the handshake again and the request once more.
int32_t Call(KORA_DataHandleWrapper& request, KORA_DataHandleWrapper& reply) {
  for (int attempt = 0;; ++attempt) {
    std::string clientId;
    {
      std::lock_guard<std::mutex> guard(g_lock);
      clientId = g_clientId;
    }
    if (clientId.empty()) return kNoHelper;
    KORA_DataHandleWrapper sent;
    if (KORA_Msg_DuplicateDataHandle(request.Get(), sent.Put()) < 0) return kOutOfMemory;
    KORA_Msg_PutString(sent.Get(), Name::kClientId, clientId.c_str(), static_cast<uint32_t>(clientId.size()));
    const int32_t status = Exchange(sent, reply);
    if (status != kNoHelper || attempt > 0) return status;
    const int32_t again = RenewClient(clientId);
    if (again < 0) return again;
  }
}

bool ReadText(KORA_DATA_HANDLE h, uint32_t name, char* buffer, uint32_t capacity) {
  uint32_t length = 0;
  return KORA_Msg_GetStringAt(h, name, 0, buffer, capacity, &length) >= 0;
}

bool IsId(const char* text) { return text != nullptr && strnlen(text, kIdLength + 1) == kIdLength; }

// Runs a call that builds or reads message buffers: only with the message
// library bound, and without letting an exception out.
template <typename F>
int32_t Guarded(F f) {
  if (!MessageLibraryReady()) return kNotRunning;
  try {
    return f();
  } catch (...) {
    return kOutOfMemory;
  }
}

// The handshake on one connection: the service's challenge, then this
// client's nonce and the MAC the caller's encrypt callback makes possible
// (KoraProtocol/Handshake.h).
int32_t HandshakeOnce();

// A connection that breaks between the challenge and the answer (the
// service restarted, or closed it to make room) costs one more handshake.
int32_t Handshake() {
  const int32_t status = HandshakeOnce();
  return status == kNotRunning ? HandshakeOnce() : status;
}

int32_t HandshakeOnce() {
  KORA_FILL_CALLBACK fill;
  KORA_ENCRYPT_CALLBACK encrypt;
  {
    std::lock_guard<std::mutex> guard(g_lock);
    fill = g_fill;
    encrypt = g_encrypt;
  }
  if (fill == nullptr || encrypt == nullptr) return kNoHelper;
  InFlight counted;
  Borrowed connection;
  KORA_DataHandleWrapper challenge(kOpChallenge), challenged;
  int32_t status = connection.Exchange(challenge, challenged);
  if (status < 0) return status;
  uint8_t serverNonce[kNonceBytes];
  uint32_t length = 0;
  if (KORA_Msg_GetBinaryAt(challenged.Get(), Name::kServerNonce, 0, serverNonce, kNonceBytes, &length) < 0 ||
      length != kNonceBytes) {
    return kFail;
  }
  // The client nonce: fresh random bytes, with the caller's fill text mixed in.
  char text[64] = {};
  fill(text, sizeof(text));
  std::vector<uint8_t> seed(kNonceBytes);
  if (!RandomBytes(seed.data(), kNonceBytes)) return kFail;
  seed.insert(seed.end(), text, text + strnlen(text, sizeof(text)));
  uint8_t clientNonce[kNonceBytes];
  if (!Sha256(seed.data(), seed.size(), clientNonce)) return kFail;

  const std::vector<uint8_t> input = HandshakeInput(serverNonce, clientNonce);
  std::vector<uint8_t> material(input.size() + 64);
  uint32_t materialLength = 0;
  if (encrypt(nullptr, input.data(), static_cast<uint32_t>(input.size()), material.data(),
              static_cast<uint32_t>(material.size()), &materialLength) < 0 ||
      materialLength == 0 || materialLength > material.size()) {
    return kFail;
  }
  material.resize(materialLength);
  uint8_t mac[kMacBytes];
  if (!HandshakeMac(material, serverNonce, clientNonce, mac)) return kFail;
  KORA_DataHandleWrapper init(kOpInit), reply;
  KORA_Msg_PutBinary(init.Get(), Name::kClientNonce, clientNonce, kNonceBytes);
  KORA_Msg_PutBinary(init.Get(), Name::kMac, mac, kMacBytes);
  status = connection.Exchange(init, reply);
  if (status < 0) return status;
  char clientId[kIdLength + 1] = {};
  if (!ReadText(reply.Get(), Name::kClientId, clientId, sizeof(clientId))) return kFail;
  std::lock_guard<std::mutex> guard(g_lock);
  g_clientId = clientId;
  return status;
}

}  // namespace

extern "C" int32_t KORA_CLI_GetClientPath(wchar_t* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity == 0) return kBadArgument;
  const DWORD length = ::GetModuleFileNameW(g_hThisModule, buffer, capacity);
  return length == 0 || length >= capacity ? kBadArgument : kSuccess;
}

extern "C" int32_t KORA_CLI_InitWithPrepare(KORA_FILL_CALLBACK fill, KORA_ENCRYPT_CALLBACK encrypt, uint32_t,
                                            uint32_t) {
  if (fill == nullptr || encrypt == nullptr) return kBadArgument;
  std::lock_guard<std::mutex> initGuard(g_initLock);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_initCount > 0 && !g_clientId.empty()) {
      ++g_initCount;
      return kSuccess;
    }
  }
  const int32_t status = Guarded([&] {
    const uint32_t fallback = kDefaultReplyTimeoutMs;
    const DWORD timeout = CvCommon::Storage::RegReadDWord(HKEY_LOCAL_MACHINE, kPlatformKey, L"ServiceReplyTimeout",
                                                          &fallback, CvCommon::Storage::kView64);
    {
      std::lock_guard<std::mutex> guard(g_lock);
      g_fill = fill;
      g_encrypt = encrypt;
      g_replyTimeoutMs = timeout == 0 ? kDefaultReplyTimeoutMs : timeout;
    }
    return Handshake();
  });
  if (status >= 0) {
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_initCount;
  }
  return status;
}

extern "C" int32_t KORA_CLI_GenerateTrackingID(char* buffer, uint32_t capacity) {
  if (buffer == nullptr || capacity < kIdLength + 1) return kBadArgument;
  return Guarded([&] {
    KORA_DataHandleWrapper request(kOpGenerateTrackingId), reply;
    const int32_t status = Call(request, reply);
    if (status >= 0 && !ReadText(reply.Get(), Name::kTrackingId, buffer, capacity)) return kFail;
    return status;
  });
}

extern "C" int32_t KORA_CLI_RegisterProductInfo(const KORA_PRODUCT_INFO* product,
                                                KORA_PRODUCT_REGISTRATION* registration) {
  if (product == nullptr || registration == nullptr) return kBadArgument;
  return Guarded([&] {
    KORA_DataHandleWrapper request(kOpRegisterProduct), reply;
    KORA_Msg_PutBinary(request.Get(), Name::kProduct, product, sizeof(*product));
    const int32_t status = Call(request, reply);
    if (status >= 0 && !ReadText(reply.Get(), Name::kProductId, registration->szProductId,
                                 sizeof(registration->szProductId))) {
      return kFail;
    }
    return status;
  });
}

extern "C" int32_t KORA_CLI_CreateContextWithContextKey(const char* productId, const char* contextKey,
                                                        KORA_Context* context) {
  if (!IsId(productId) || context == nullptr || (contextKey != nullptr && !IsId(contextKey))) return kBadArgument;
  return Guarded([&] {
    KORA_DataHandleWrapper request(kOpCreateContext), reply;
    KORA_Msg_PutString(request.Get(), Name::kProductId, productId, kIdLength);
    if (contextKey != nullptr) KORA_Msg_PutString(request.Get(), Name::kContextKey, contextKey, kIdLength);
    const int32_t status = Call(request, reply);
    if (status < 0) return status;
    KORA_Context filled = {};
    uint32_t length = 0;
    if (KORA_Msg_GetBinaryAt(reply.Get(), Name::kContext, 0, &filled, sizeof(filled), &length) < 0 ||
        length != sizeof(filled)) {
      return kFail;
    }
    *context = filled;
    return status;
  });
}

extern "C" int32_t KORA_CLI_CreateContext(const char* productId, KORA_Context* context) {
  return KORA_CLI_CreateContextWithContextKey(productId, nullptr, context);
}

extern "C" int32_t KORA_CLI_ExecuteCommand(KORA_COMMAND* command, uint32_t, KORA_COMMAND_RESULT* result) {
  if (command == nullptr || result == nullptr || command->hData.pData == nullptr) return kBadArgument;
  return Guarded([&] {
    KORA_DataHandleWrapper request(kOpExecuteCommand), reply;
    const KORA_DATA_HANDLE r = request.Get();
    KORA_Msg_PutBinary(r, Name::kContext, &command->context, sizeof(command->context));
    KORA_Msg_PutUInt32(r, Name::kCommand, command->uiCommand);
    KORA_Msg_PutUInt32(r, Name::kValue, command->uiValue);
    KORA_Msg_PutString(r, Name::kTrackingId, command->szTrackingId,
                       static_cast<uint32_t>(strnlen(command->szTrackingId, sizeof(command->szTrackingId))));
    uint32_t payloadName = 0;
    KORA_Msg_GetNameID(command->hData, &payloadName);
    KORA_Msg_PutUInt32(r, Name::kPayload, payloadName);
    if (KORA_Msg_PutData(r, command->hData) < 0) return kBadArgument;
    TrackingInFlight tracked(std::string(command->szTrackingId, strnlen(command->szTrackingId,
                                                                         sizeof(command->szTrackingId))));
    const int32_t status = Call(request, reply);
    if (status < 0) return status;
    uint32_t replyName = 0;
    KORA_DATA_HANDLE answer = {};
    if (KORA_Msg_GetUInt32At(reply.Get(), Name::kPayload, 0, &replyName) < 0 ||
        KORA_Msg_ReadDataAt(reply.Get(), replyName, 0, &answer) < 0) {
      return kFail;
    }
    result->hData = answer;
    return status;
  });
}

extern "C" int32_t KORA_CLI_CreateDataHandle(uint32_t nameId, KORA_DATA_HANDLE* handle) {
  if (!MessageLibraryReady()) return kNotRunning;
  return KORA_Msg_CreateDataHandle(nameId, handle);
}

extern "C" int32_t KORA_CLI_DestroyDataHandle(KORA_DATA_HANDLE* handle) {
  if (!MessageLibraryReady()) return kNotRunning;
  return KORA_Msg_DestroyDataHandle(handle);
}

extern "C" int32_t KORA_CLI_GetConfig(const KORA_Context* context, KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply) {
  if (context == nullptr || batch.pData == nullptr || reply.pData == nullptr) return kBadArgument;
  return Guarded([&] {
    KORA_DataHandleWrapper request(kOpGetConfig), answer;
    KORA_Msg_PutBinary(request.Get(), Name::kContext, context, sizeof(*context));
    uint32_t batchName = 0;
    KORA_Msg_GetNameID(batch, &batchName);
    KORA_Msg_PutUInt32(request.Get(), Name::kPayload, batchName);
    if (KORA_Msg_PutData(request.Get(), batch) < 0) return kBadArgument;
    const int32_t status = Call(request, answer);
    if (status < 0) return status;
    uint32_t replyName = 0;
    if (KORA_Msg_GetUInt32At(answer.Get(), Name::kPayload, 0, &replyName) < 0 ||
        KORA_Msg_ReadDataAt(answer.Get(), replyName, 0, &reply) < 0) {
      return kFail;
    }
    return status;
  });
}

namespace {
int32_t SimpleCall(uint32_t operation, uint32_t name, const char* id, const void* binary = nullptr,
                   uint32_t binaryLength = 0) {
  return Guarded([&] {
    KORA_DataHandleWrapper request(operation), reply;
    if (id != nullptr) {
      KORA_Msg_PutString(request.Get(), name, id, static_cast<uint32_t>(strnlen(id, kIdLength + 1)));
    }
    if (binary != nullptr) KORA_Msg_PutBinary(request.Get(), name, binary, binaryLength);
    return Call(request, reply);
  });
}
}  // namespace

extern "C" int32_t KORA_CLI_DestroyContext(const KORA_Context* context) {
  if (context == nullptr) return kBadArgument;
  return SimpleCall(kOpDestroyContext, Name::kContext, nullptr, context, sizeof(*context));
}

extern "C" int32_t KORA_CLI_ProductLogOff(const char* productId) {
  if (!IsId(productId)) return kBadArgument;
  return SimpleCall(kOpProductLogOff, Name::kProductId, productId);
}

extern "C" int32_t KORA_CLI_DestroyTrackingID(const char* trackingId) {
  if (!IsId(trackingId)) return kBadArgument;
  return Guarded([&] {
    TrackingInFlight tracked(std::string(trackingId, kIdLength));
    return SimpleCall(kOpDestroyTrackingId, Name::kTrackingId, trackingId);
  });
}

// A user's own requests, not the process's: in a process that serves
// several callers (the broker), one caller's helper must not wait for
// another caller's slow request. What the client's end needs, that nothing
// is under way, is waited for by the last KORA_CLI_UnInit.
extern "C" int32_t KORA_CLI_ClientWaitEnding(const char* trackingId) {
  return Guarded([&] {
    std::unique_lock<std::mutex> guard(g_lock);
    if (trackingId == nullptr) {
      g_drained.wait(guard, [] { return g_inFlight == 0; });
    } else {
      const std::string id(trackingId, strnlen(trackingId, kIdLength + 1));
      g_drained.wait(guard, [&id] { return g_inFlightTracking.count(id) == 0; });
    }
    return kSuccess;
  });
}

extern "C" int32_t KORA_CLI_UnInit(void) {
  std::lock_guard<std::mutex> initGuard(g_initLock);
  {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_initCount > 1) {
      --g_initCount;
      return kSuccess;
    }
    g_initCount = 0;
  }
  {
    // The client ends: every request under way finishes first.
    std::unique_lock<std::mutex> guard(g_lock);
    g_drained.wait(guard, [] { return g_inFlight == 0; });
  }
  const int32_t status = Guarded([] {
    KORA_DataHandleWrapper request(kOpUnInit), reply;
    return Call(request, reply);
  });
  {
    std::lock_guard<std::mutex> guard(g_lock);
    g_clientId.clear();
    g_fill = nullptr;
    g_encrypt = nullptr;
  }
  DropIdleConnections();
  return status == kNoHelper ? kSuccess : status;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_hThisModule = instance;
    ::DisableThreadLibraryCalls(instance);
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    DropIdleConnections();
    CvCommon::OwnLibraries::ReleaseDelayLoaded();
  }
  return TRUE;
}
