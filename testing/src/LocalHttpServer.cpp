#include <winsock2.h>
#include <ws2tcpip.h>

#include "TestSupport/LocalHttpServer.h"

#include <algorithm>
#include <stdexcept>

namespace TestSupport {

namespace {

struct WinsockStartup {
  WinsockStartup() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
};

void EnsureWinsock() { static WinsockStartup startup; }

bool SendAll(SOCKET s, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = send(s, bytes.data() + sent, static_cast<int>(std::min<size_t>(bytes.size() - sent, 1 << 20)), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

// Reads one request; false when the peer went away first.
bool ReadRequest(SOCKET s, HttpExchange& exchange) {
  std::string data;
  char buffer[8192];
  size_t headerEnd;
  while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
  const std::string head = data.substr(0, headerEnd);
  size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const size_t space1 = requestLine.find(' ');
  const size_t space2 = requestLine.find(' ', space1 + 1);
  exchange.method = requestLine.substr(0, space1);
  exchange.target = requestLine.substr(space1 + 1, space2 - space1 - 1);
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    exchange.headers[Lower(line.substr(0, colon))] = value;
  }
  exchange.body = data.substr(headerEnd + 4);
  const auto length = exchange.headers.find("content-length");
  const size_t want = length == exchange.headers.end() ? 0 : std::stoul(length->second);
  while (exchange.body.size() < want) {
    const int n = recv(s, buffer, sizeof(buffer), 0);
    if (n <= 0) return false;
    exchange.body.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

LocalHttpServer::LocalHttpServer(Handler handler) : m_handler(std::move(handler)) {
  EnsureWinsock();
  m_listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (m_listener == INVALID_SOCKET || bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(m_listener, 64) != 0) {
    throw std::runtime_error("LocalHttpServer: cannot listen");
  }
  int size = sizeof(address);
  getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
  m_port = ntohs(address.sin_port);
  m_acceptThread = std::thread([this] { AcceptLoop(); });
}

LocalHttpServer::~LocalHttpServer() {
  m_stopping = true;
  closesocket(m_listener);
  m_acceptThread.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    for (uintptr_t client : m_clients) shutdown(client, SD_BOTH);
    workers.swap(m_workers);
  }
  for (auto& worker : workers) worker.join();
}

std::wstring LocalHttpServer::Url(const std::wstring& path) const {
  return L"http://127.0.0.1:" + std::to_wstring(m_port) + path;
}

std::vector<HttpExchange> LocalHttpServer::Requests() const {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_requests;
}

unsigned short LocalHttpServer::UnusedPort() {
  EnsureWinsock();
  SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  int size = sizeof(address);
  getsockname(probe, reinterpret_cast<sockaddr*>(&address), &size);
  closesocket(probe);
  return ntohs(address.sin_port);
}

void LocalHttpServer::AcceptLoop() {
  for (;;) {
    SOCKET client = accept(m_listener, nullptr, nullptr);
    if (client == INVALID_SOCKET) {
      if (m_stopping) return;
      continue;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_clients.push_back(client);
    m_workers.emplace_back([this, client] { Serve(client); });
  }
}

void LocalHttpServer::Serve(uintptr_t client) {
  HttpExchange exchange;
  if (ReadRequest(client, exchange)) {
    HttpReply reply;
    try {
      reply = m_handler(exchange);
    } catch (...) {
      reply.status = 500;
      reply.reason = "Handler Failed";
    }
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_requests.push_back(exchange);
    }
    if (reply.mode == HttpReply::kSilent) {
      // Polled, so a stopping server does not wait for a peer that never goes.
      char ignored[256];
      for (;;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(client, &readable);
        timeval pause = {0, 50 * 1000};
        const int ready = select(0, &readable, nullptr, nullptr, &pause);
        if (m_stopping || ready < 0) break;
        if (ready > 0 && recv(client, ignored, sizeof(ignored), 0) <= 0) break;
      }
    } else if (reply.mode == HttpReply::kRaw) {
      SendAll(client, reply.raw);
    } else if (reply.mode != HttpReply::kCloseAtOnce) {
      std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
      bool hasLength = false;
      for (const auto& header : reply.headers) {
        head += header.first + ": " + header.second + "\r\n";
        hasLength = hasLength || Lower(header.first) == "content-length";
      }
      if (!hasLength) head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
      head += "Connection: close\r\n\r\n";
      if (reply.mode == HttpReply::kDribble) {
        bool ok = SendAll(client, head);
        for (size_t at = 0; ok && at < reply.body.size() && !m_stopping; at += reply.dribbleChunk) {
          ok = SendAll(client, reply.body.substr(at, reply.dribbleChunk));
          Sleep(reply.dribblePauseMs);
        }
      } else {
        SendAll(client, head + reply.body);
      }
    }
  }
  shutdown(client, SD_SEND);
  DWORD drainTimeoutMs = 5000;  // a peer that never closes does not hold the test
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&drainTimeoutMs), sizeof(drainTimeoutMs));
  char drain[256];
  while (recv(client, drain, sizeof(drain), 0) > 0) {
  }
  std::lock_guard<std::mutex> guard(m_lock);
  m_clients.erase(std::remove(m_clients.begin(), m_clients.end(), client), m_clients.end());
  closesocket(client);
}

}  // namespace TestSupport
