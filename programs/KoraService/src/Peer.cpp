#include "Peer.h"

#include <sddl.h>

#include <map>
#include <mutex>
#include <vector>

#include "CvCommon/UniqueHandle.h"

namespace KoraService {

namespace {

std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid, &text)) return std::wstring();
  CvCommon::unique_hlocal owner(text);
  return text;
}

std::wstring LookUpAccount(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameLength = 256, domainLength = 256;
  SID_NAME_USE use;
  if (!::LookupAccountSidW(nullptr, sid, name, &nameLength, domain, &domainLength, &use)) return std::wstring();
  return domainLength ? std::wstring(domain) + L"\\" + name : std::wstring(name);
}

// Account names by SID text, looked up once rather than for every
// connection (a lookup is slow, and a client can connect at will). A SID
// names one account for the service's lifetime; the few users of a machine
// keep the map small, and it starts again past kAccountsKept.
std::mutex g_accountsLock;  // guards g_accounts
std::map<std::wstring, std::wstring> g_accounts;
constexpr size_t kAccountsKept = 256;

std::wstring AccountOf(PSID sid, const std::wstring& sidText) {
  {
    std::lock_guard<std::mutex> guard(g_accountsLock);
    const auto found = g_accounts.find(sidText);
    if (found != g_accounts.end()) return found->second;
  }
  const std::wstring account = LookUpAccount(sid);
  if (account.empty()) return account;
  std::lock_guard<std::mutex> guard(g_accountsLock);
  if (g_accounts.size() >= kAccountsKept) g_accounts.clear();
  g_accounts[sidText] = account;
  return account;
}

// The user of `token`: SID text and account name.
bool TokenUser(HANDLE token, std::wstring& sid, std::wstring* account) {
  DWORD size = 0;
  ::GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<uint8_t> buffer(size);
  if (!::GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size)) return false;
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  sid = SidText(user);
  if (account && !sid.empty()) *account = AccountOf(user, sid);
  return !sid.empty();
}

}  // namespace

bool IdentifyClient(HANDLE pipe, Peer& peer, DWORD& error) {
  ULONG processId = 0;
  if (!::GetNamedPipeClientProcessId(pipe, &processId)) {
    error = ::GetLastError();
    return false;
  }
  peer.processId = processId;
  CvCommon::unique_handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (process) {
    wchar_t image[MAX_PATH * 2];
    DWORD length = MAX_PATH * 2;
    if (::QueryFullProcessImageNameW(process.get(), 0, image, &length)) peer.image.assign(image, length);
  }
  // The client opened the pipe with identification-level impersonation:
  // enough to read its token, never to act as it. (Wine does not enforce
  // the level; nothing here does more than read the token either way.)
  if (!::ImpersonateNamedPipeClient(pipe)) {
    error = ::GetLastError();
    return false;
  }
  HANDLE rawToken = nullptr;
  const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &rawToken);
  error = opened ? ERROR_SUCCESS : ::GetLastError();
  // A thread that cannot stop impersonating must not go on serving.
  if (!::RevertToSelf()) ::TerminateProcess(::GetCurrentProcess(), 5);
  CvCommon::unique_handle token(opened ? rawToken : nullptr);
  if (!token) return false;
  if (!TokenUser(token.get(), peer.userSid, &peer.account)) {
    error = ::GetLastError();
    return false;
  }
  return true;
}

std::wstring ProcessUserSid() {
  HANDLE rawToken = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &rawToken)) return std::wstring();
  CvCommon::unique_handle token(rawToken);
  std::wstring sid;
  TokenUser(token.get(), sid, nullptr);
  return sid;
}

}  // namespace KoraService
