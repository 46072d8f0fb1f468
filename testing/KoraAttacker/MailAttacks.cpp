// KoraAttacker's attacks through the toolbar plug-in's mails, as a client of
// its own (KoraCli.dll): certificate checks of a host that never answers, and
// mails that would grow or forge the plug-in's journal. See KoraAttacker.cpp
// for the commands.
#include "MailAttacks.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KoraCli.h"
#include "kora/ClientCallbacks.h"
#include "kora/Commands.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/MailFormat.h"
#include "KoraCodec/ToolbarMails.h"

namespace KoraAttacker {

namespace {

using Kora::KORA_DataHandleWrapper;

// A client of its own: the handshake, a product and its context.
bool Register(KORA_Context& context) {
  if (KORA_CLI_InitWithPrepare(Kora::FillCallback, Kora::EncryptCallback, 0, 0) < 0) return false;
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, L"attacker");
  KORA_PRODUCT_REGISTRATION registration = {};
  return KORA_CLI_RegisterProductInfo(&product, &registration) >= 0 &&
         KORA_CLI_CreateContext(registration.szProductId, &context) >= 0;
}

// One mail to the toolbar plug-in; the command's status, and the mail's
// result in `mailResult` when the command succeeded.
int32_t Mail(const KORA_Context& context, uint32_t code, const std::wstring& json, int32_t& mailResult) {
  KORA_DataHandleWrapper payload, mail;
  mailResult = 0;
  const int32_t built = Kora::BuildMail(ToolbarMail::kTarget, code, &json, 0, payload, mail);
  if (built < 0) return built;
  return Kora::ExecuteMail(context, mail, &mailResult, nullptr);
}

// A TCP listener on 127.0.0.1 that accepts every connection and never sends
// anything, until it is destroyed.
class SilentHost {
 public:
  SilentHost() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
    m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(address);
    if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { AcceptLoop(); });
  }
  ~SilentHost() {
    m_stopping = true;
    if (m_thread.joinable()) m_thread.join();
    for (SOCKET accepted : m_accepted) ::closesocket(accepted);
    ::closesocket(m_listener);
  }
  uint16_t Port() const { return m_port; }
  size_t Accepted() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_accepted.size();
  }

 private:
  void AcceptLoop() {
    while (!m_stopping) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(m_listener, &ready);
      timeval wait = {0, 50 * 1000};
      if (::select(0, &ready, nullptr, nullptr, &wait) <= 0) continue;
      const SOCKET accepted = ::accept(m_listener, nullptr, nullptr);
      if (accepted == INVALID_SOCKET) continue;
      std::lock_guard<std::mutex> guard(m_lock);
      m_accepted.push_back(accepted);
    }
  }

  SOCKET m_listener = INVALID_SOCKET;
  uint16_t m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_thread;
  std::mutex m_lock;  // guards m_accepted
  std::vector<SOCKET> m_accepted;
};

}  // namespace

int CertificateChecks(int checks, DWORD settleMs) {
  SilentHost host;
  if (host.Port() == 0) {
    printf("no listener\n");
    return 2;
  }
  KORA_Context context = {};
  if (!Register(context)) {
    printf("no client\n");
    return 2;
  }
  const std::wstring port = std::to_wstring(host.Port());
  const std::wstring json =
      L"{\"URL\":\"https://127.0.0.1:" + port + L"/\",\"HOSTNAME\":\"127.0.0.1\",\"PORT\":" + port + L"}";
  std::mutex lock;  // guards answers and longest
  std::map<int32_t, int> answers;  // mail result (or the command's failure) -> count
  ULONGLONG longest = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < checks; ++i) {
    threads.emplace_back([&] {
      const ULONGLONG start = ::GetTickCount64();
      int32_t mailResult = 0;
      const int32_t status = Mail(context, 686, json, mailResult);
      const ULONGLONG took = ::GetTickCount64() - start;
      std::lock_guard<std::mutex> guard(lock);
      ++answers[status < 0 ? status : mailResult];
      longest = took > longest ? took : longest;
    });
  }
  // The checks that got a place on the service connect; the others are
  // answered at once.
  const ULONGLONG start = ::GetTickCount64();
  while (host.Accepted() < static_cast<size_t>(checks) && ::GetTickCount64() - start < settleMs) ::Sleep(20);
  printf("hanging %zu\n", host.Accepted());
  fflush(stdout);
  for (auto& thread : threads) thread.join();
  printf("answered %d in %llu ms at most:", checks, static_cast<unsigned long long>(longest));
  for (const auto& answer : answers) printf(" 0x%08X x%d", static_cast<unsigned>(answer.first), answer.second);
  printf("\n");
  fflush(stdout);
  KORA_CLI_UnInit();
  return 0;
}

int JournalMails(int count, int bytes) {
  KORA_Context context = {};
  if (!Register(context)) {
    printf("no client\n");
    return 2;
  }
  int32_t mailResult = 0;
  // Large notices: the journal must stay within its bound.
  const std::wstring filler(bytes > 0 ? static_cast<size_t>(bytes) : 0, L'x');
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (Mail(context, 643, L"{\"n\":" + std::to_wstring(i) + L",\"fill\":\"" + filler + L"\"}", mailResult) >= 0) {
      ++sent;
    }
  }
  printf("large %d of %d\n", sent, count);
  // Line ends: between the tokens (valid JSON), and before a second line
  // that a journal writing the text as it came would take for a mail of its
  // own; a mail without a handler; a switch of the wrong kind.
  const struct {
    const char* what;
    uint32_t code;
    std::wstring json;
  } mails[] = {
      {"spaced", 645, L"{\r\n\"a\" : 1,\r\n\"b\" : \"two\"\r\n}"},
      {"forged", 643, L"{}\r\n644\t0\t{\"EnableRating\":0}"},
      {"unhandled", 660, L"{\"unhandled\":1}"},
      {"malformed", 644, L"{\"EnableRating\":\"on\"}"},
  };
  for (const auto& mail : mails) {
    const int32_t status = Mail(context, mail.code, mail.json, mailResult);
    printf("%s 0x%08X\n", mail.what, static_cast<unsigned>(status < 0 ? status : mailResult));
  }
  fflush(stdout);
  KORA_CLI_UnInit();
  return 0;
}

}  // namespace KoraAttacker
