// Cost of one blocking CSimpleHttpRequest::Post of 1 KB to a local server,
// against the same POST made with synchronous WinHTTP directly (the plain
// client API, no callbacks, no waiting layer) in the same run.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "CvCommon/Network.h"
#include "TestSupport/LocalHttpServer.h"

using Clock = std::chrono::steady_clock;

namespace {

bool PlainWinHttpPost(unsigned short port, const std::string& body) {
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
  HINTERNET connection = WinHttpConnect(session, L"127.0.0.1", port, 0);
  HINTERNET request = WinHttpOpenRequest(connection, L"POST", L"/post", nullptr, nullptr, nullptr, 0);
  bool ok = WinHttpSendRequest(request, L"CONTENT-TYPE:application/xml", DWORD(-1), const_cast<char*>(body.data()),
                               DWORD(body.size()), DWORD(body.size()), 0) &&
            WinHttpReceiveResponse(request, nullptr);
  std::string answer;
  char buffer[8192];
  DWORD read = 0;
  while (ok && WinHttpReadData(request, buffer, sizeof(buffer), &read) && read > 0) answer.append(buffer, read);
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  return ok && answer.size() == body.size();
}

bool LibraryPost(const std::wstring& url, const std::string& body) {
  CvCommon::Network::CSimpleHttpRequest request{CvCommon::Network::HttpRequest(url)};
  if (!request.Connect()) return false;
  request.m_wstrHeaders = L"CONTENT-TYPE:application/xml";
  return request.Post(body) && request.Request()->ResponseBody().size() == body.size();
}

template <typename F>
double MillisecondsPerPost(int posts, F post) {
  double best = 1e300;
  for (int run = 0; run < 3; ++run) {
    const auto start = Clock::now();
    for (int i = 0; i < posts; ++i) {
      if (!post()) {
        std::printf("a POST failed\n");
        return -1;
      }
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count() / posts;
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main() {
  TestSupport::LocalHttpServer server([](const TestSupport::HttpExchange& in) {
    TestSupport::HttpReply reply;
    reply.body = in.body;
    return reply;
  });
  const std::string body(1024, 'b');
  const std::wstring url = server.Url(L"/post");
  constexpr int kPosts = 100;
  const double plain = MillisecondsPerPost(kPosts, [&] { return PlainWinHttpPost(server.Port(), body); });
  const double library = MillisecondsPerPost(kPosts, [&] { return LibraryPost(url, body); });
  if (plain <= 0 || library <= 0) return 1;
  std::printf("plain WinHTTP POST   %8.3f ms\n", plain);
  std::printf("CSimpleHttpRequest   %8.3f ms\n", library);
  std::printf("RATIO http_blocking_post_vs_plain_winhttp %.3f (goal <= 1.5)\n", library / plain);
  return 0;
}
