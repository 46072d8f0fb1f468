// A small HTTP/1.1 server on 127.0.0.1 for tests: listens on a free port in
// a thread of the test process, answers each connection through a handler
// and closes it, and records every request it saw.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TestSupport {

struct HttpExchange {
  std::string method;
  std::string target;  // as sent: a path, or an absolute URL through a proxy
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpReply {
  enum Mode {
    kNormal,          // status line, headers, body
    kCloseAtOnce,     // accept, read the request, close without a word
    kDribble,         // the body in small pieces with pauses
    kRaw,             // send `raw` as it is, then close
    kSilent,          // accept, read the request, then say nothing until the
                      // peer goes or the server stops
  };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = kNormal;
  std::string raw;
  int dribbleChunk = 16;
  int dribblePauseMs = 20;
};

class LocalHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpExchange&)>;

  explicit LocalHttpServer(Handler handler);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  unsigned short Port() const { return m_port; }
  std::wstring Url(const std::wstring& path = L"/") const;
  std::vector<HttpExchange> Requests() const;

  // A port on 127.0.0.1 where nothing listens (bound, then closed).
  static unsigned short UnusedPort();

 private:
  void AcceptLoop();
  void Serve(uintptr_t client);

  Handler m_handler;
  uintptr_t m_listener = ~uintptr_t(0);  // a SOCKET
  unsigned short m_port = 0;
  std::atomic<bool> m_stopping{false};
  std::thread m_acceptThread;
  mutable std::mutex m_lock;  // guards m_requests, m_workers, m_clients
  std::vector<HttpExchange> m_requests;
  std::vector<std::thread> m_workers;
  std::vector<uintptr_t> m_clients;  // SOCKETs being served
};

}  // namespace TestSupport
