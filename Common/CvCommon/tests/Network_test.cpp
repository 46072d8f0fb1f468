// URL parsing and the blocking POST over Wine's real, asynchronous WinHTTP,
// against HTTP servers the tests start on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <thread>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Network.h"
#include "TestSupport/CvCommonSupport.h"
#include "TestSupport/LocalHttpServer.h"
#include "TestSupport/TestSupport.h"

using namespace CvCommon::Network;
using TestSupport::HttpExchange;
using TestSupport::HttpReply;
using TestSupport::LocalHttpServer;

namespace {

TEST(HttpRequestParse, Table) {
  struct Row {
    const wchar_t* url;
    bool ok;
    uint32_t flags;
    const wchar_t* address;
    uint32_t port;
    const wchar_t* uri;
  } rows[] = {
      {L"https://host/path?x=1", true, WINHTTP_FLAG_SECURE, L"host", 443, L"/path?x=1"},
      {L"http://host:8080", true, 0, L"host", 8080, L"/"},
      {L"http://host:0x1F90/", true, 0, L"host", 8080, L"/"},
      {L"http://host:010/a", true, 0, L"host", 8, L"/a"},
      {L"http://host/a#frag", true, 0, L"host", 80, L"/a#frag"},
      {L"http://[::1]:8080/x", true, 0, L"[::1]", 8080, L"/x"},
      {L"http://host:80abc/a", false, 0, L"", 0, L""},
      {L"http://host:65616/", false, 0, L"", 0, L""},
      {L"http://user:pass@host/a", false, 0, L"", 0, L""},
      {L"http:", true, 0, L"", 80, L"/"},
      {L"HTTP://host/", false, 0, L"", 0, L""},
      {L"ftp://host/", false, 0, L"", 0, L""},
      {L"host/path", false, 0, L"", 0, L""},
      {L"", false, 0, L"", 0, L""},
  };
  for (const Row& row : rows) {
    HttpRequest parsed(L"");
    EXPECT_EQ(row.ok, parsed.ParseUrl(row.url)) << TestSupport::Narrow(row.url);
    if (!row.ok) continue;
    EXPECT_EQ(row.flags, parsed.m_uiProtocolFlags);
    EXPECT_EQ(row.address, parsed.m_wstrServerAddress);
    EXPECT_EQ(row.port, parsed.m_uiPort);
    EXPECT_EQ(row.uri, parsed.m_wstrUri);
  }
}

TEST(HttpRequestParse, RejectionsLogTheirReason) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"Net"));
  HttpRequest(L"ftp://host/");
  HttpRequest(L"host/path");
  HttpRequest(L"http://host:65616/");
  HttpRequest(L"http://alice:s3cret@host/");
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccNet.log");
  EXPECT_NE(std::string::npos, log.find("[HttpRequest::ParseUrl()] Protocol not specified at the beginning"));
  EXPECT_NE(std::string::npos, log.find("[HttpRequest::ParseUrl()] Protocol not assigned"));
  EXPECT_NE(std::string::npos, log.find("[HttpRequest::ParseUrl()] Port not valid (1-65535): http://host:65616/"));
  EXPECT_NE(std::string::npos, log.find("[HttpRequest::ParseUrl()] User information before the host is not supported"));
  EXPECT_EQ(std::string::npos, log.find("s3cret"));
}

// Posts `body` to `url`; the request stays reachable for the checks.
struct PostResult {
  bool ok;
  int32_t status;
  DWORD httpStatus;
  std::string response;
};

PostResult PostTo(const std::wstring& url, const std::string& body, const std::wstring& user = L"",
                  const std::wstring& password = L"") {
  CSimpleHttpRequest request{HttpRequest(url)};
  PostResult result = {};
  if (!request.Connect()) return result;
  request.m_wstrUserName = user;
  request.m_wstrPassword = password;
  request.m_wstrHeaders =
      CvCommon::String::Format(L"CONTENT-TYPE:application/xml\nContent-Length:%ld", static_cast<long>(body.size()));
  result.ok = request.Post(body);
  if (request.Request()) {
    result.status = request.Request()->LastStatus();
    result.httpStatus = request.Request()->HttpStatusCode();
    result.response = request.Request()->ResponseBody();
  }
  return result;
}

TEST(SimplePost, SendsBodyAndHeadersAndReadsTheAnswer) {
  LocalHttpServer server([](const HttpExchange& in) {
    HttpReply reply;
    reply.body = "<ok>" + in.body + "</ok>";
    return reply;
  });
  const PostResult result = PostTo(server.Url(L"/submit?a=1"), "<feedback/>");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(200u, result.httpStatus);
  EXPECT_EQ("<ok><feedback/></ok>", result.response);
  const auto requests = server.Requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("POST", requests[0].method);
  EXPECT_EQ("/submit?a=1", requests[0].target);
  EXPECT_EQ("application/xml", requests[0].headers.at("content-type"));
  EXPECT_EQ("11", requests[0].headers.at("content-length"));
  EXPECT_EQ("<feedback/>", requests[0].body);
}

TEST(SimplePost, StatusTable) {
  struct Row {
    HttpReply reply;
    bool ok;
    DWORD httpStatus;
    const char* body;
  };
  HttpReply empty;
  HttpReply notFound;
  notFound.status = 404;
  notFound.body = "missing";
  HttpReply serverError;
  serverError.status = 500;
  serverError.body = "boom";
  HttpReply closes;
  closes.mode = HttpReply::kCloseAtOnce;
  HttpReply dribble;
  dribble.mode = HttpReply::kDribble;
  dribble.body = std::string(300, 'd');
  const Row rows[] = {
      {empty, true, 200, ""},
      {notFound, false, 404, ""},  // the body of a non-200 answer is not read
      {serverError, false, 500, ""},
      {closes, false, 0, ""},
      {dribble, true, 200, dribble.body.c_str()},
  };
  for (const Row& row : rows) {
    LocalHttpServer server([&](const HttpExchange&) { return row.reply; });
    const PostResult result = PostTo(server.Url(L"/"), "x");
    EXPECT_EQ(row.ok, result.ok) << row.reply.status << " mode " << row.reply.mode;
    EXPECT_EQ(row.httpStatus, result.httpStatus);
    EXPECT_EQ(row.body, result.response);
    if (row.httpStatus >= 400) {
      EXPECT_EQ(Status::kFail, result.status);
    }
  }
}

TEST(SimplePost, BodyArrivesWithoutACallerContentLength) {
  std::string received;
  LocalHttpServer server([&](const HttpExchange& in) {
    received = in.body;
    return HttpReply();
  });
  CSimpleHttpRequest request{HttpRequest(server.Url(L"/"))};
  ASSERT_TRUE(request.Connect());
  EXPECT_TRUE(request.Post("no length header"));
  EXPECT_EQ("no length header", received);
}

TEST(SimplePost, LargeBodiesBothWaysArriveWhole) {
  std::string binary(1 << 20, '\0');
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) ^ (i >> 8));
  const std::string upload(3 << 20, 'u');
  size_t received = 0;
  LocalHttpServer server([&](const HttpExchange& in) {
    received = in.body.size();
    HttpReply reply;
    reply.body = binary;
    return reply;
  });
  const PostResult result = PostTo(server.Url(L"/big"), upload);
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(upload.size(), received);
  EXPECT_TRUE(result.response == binary) << "response of " << result.response.size() << " bytes differs";
}

TEST(SimplePost, UnreachableServerAndMissingConnect) {
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"Net"));
  const PostResult result =
      PostTo(L"http://127.0.0.1:" + std::to_wstring(LocalHttpServer::UnusedPort()) + L"/", "x");
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(Status::kRequestError, result.status);

  CSimpleHttpRequest notConnected{HttpRequest(L"http://127.0.0.1/")};
  const std::string before = TestSupport::ReadFileBytes(folder / L"pccNet.log");
  EXPECT_FALSE(notConnected.Post("x"));
  CvCommon::TheDebugLog().Uninitialize();
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccNet.log");
  EXPECT_NE(std::string::npos, before.find("[CSimpleHttpRequest::Post()] Invoke SendRequestWithTimeouts fail"));
  EXPECT_EQ(std::string::npos, log.substr(before.size()).find("!!!"));  // no failure line for the missing Connect
}

TEST(SimplePost, PortBeyondSixteenBitsReachesNoServer) {
  LocalHttpServer server([](const HttpExchange&) { return HttpReply(); });
  const PostResult result = PostTo(L"http://127.0.0.1:" + std::to_wstring(server.Port() + 65536) + L"/", "x");
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(server.Requests().empty());
}

// A request whose store fails for the second piece of the body, as an
// append fails when memory runs out.
class StoreFailsOnSecondPiece : public WaitableWinHttpRequest {
 public:
  ~StoreFailsOnSecondPiece() override { CloseAndWaitForCallbacks(); }
  int32_t OnReadComplete(const void* data, DWORD count) override {
    if (++m_pieces == 2) return Status::kOutOfMemory;
    return WaitableWinHttpRequest::OnReadComplete(data, count);
  }
  std::atomic<int> m_pieces{0};
};

TEST(SimplePost, FailedStoreEndsTheRequestWithItsStatus) {
  const std::string body(256 * 1024, 'b');
  LocalHttpServer server([&](const HttpExchange&) {
    HttpReply reply;
    reply.body = body;
    return reply;
  });
  boost::shared_ptr<WinHttpSession> session;
  boost::shared_ptr<WinHttpConnection> connection;
  ASSERT_EQ(0, CWinHttpFactory::CreateSession(session, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr));
  ASSERT_EQ(0, CWinHttpFactory::CreateConnection(session, connection, L"127.0.0.1", server.Port()));
  auto request = boost::make_shared<StoreFailsOnSecondPiece>();
  ASSERT_EQ(0, request->Initialize(connection->Handle(), L"/big", 0));
  request->SetRequestData("x");
  EXPECT_EQ(Status::kOutOfMemory, request->SendRequestWithTimeouts());
  EXPECT_EQ(2, request->m_pieces.load());  // nothing was read after the failure
  EXPECT_LT(request->ResponseBody().size(), body.size());
  EXPECT_EQ(0u, body.compare(0, request->ResponseBody().size(), request->ResponseBody()));
}

TEST(SimplePost, CredentialsAreSetButThePasswordIsNeverLogged) {
  LocalHttpServer server([](const HttpExchange&) { return HttpReply(); });
  TestSupport::TempFolder folder;
  ASSERT_TRUE(TestSupport::StartDebugLog(folder.Path(), L"Net"));
  const PostResult result = PostTo(server.Url(L"/"), "x", L"alice", L"s3cret-pass");
  CvCommon::TheDebugLog().Uninitialize();
  EXPECT_TRUE(result.ok);
  const std::string log = TestSupport::ReadFileBytes(folder / L"pccNet.log");
  EXPECT_NE(std::string::npos, log.find("Invoke SetCredentials, username=alice, password=***"));
  EXPECT_EQ(std::string::npos, log.find("s3cret-pass"));
  EXPECT_EQ(std::string::npos, log.find("SetCredentials fail"));
}

TEST(SimplePost, UntrustedHttpsServerIsRefused) {
  char port[16] = {};
  if (!::GetEnvironmentVariableA("TESSALY_TLS_PORT", port, sizeof(port))) {
    GTEST_SKIP() << "no TLS fixture (scripts/tls-fixture.sh) is running";
  }
  const PostResult result = PostTo(L"https://127.0.0.1:" + TestSupport::Widen(port) + L"/", "x");
  EXPECT_FALSE(result.ok);
  EXPECT_TRUE(result.status == Status::kSecureFailure || result.status == Status::kRequestError)
      << std::hex << result.status;
}

TEST(SimplePost, ManyRequestsOnManyThreads) {
  LocalHttpServer server([](const HttpExchange& in) {
    HttpReply reply;
    reply.body = in.body;
    return reply;
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        const PostResult result = PostTo(server.Url(L"/echo"), body);
        if (!result.ok || result.response != body) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(80u, server.Requests().size());
}

TEST(SimplePost, RequestDestroyedWhileTheServerIsStillSending) {
  HttpReply slow;
  slow.mode = HttpReply::kDribble;
  // Wine delivers HANDLE_CLOSING of a request with a read in flight only
  // when that read ends, so the body is kept short.
  slow.body = std::string(320, 's');
  slow.dribblePauseMs = 30;
  LocalHttpServer server([&](const HttpExchange&) { return slow; });
  for (int round = 0; round < 3; ++round) {
    boost::shared_ptr<WinHttpSession> session;
    boost::shared_ptr<WinHttpConnection> connection;
    boost::shared_ptr<WaitableWinHttpRequest> request;
    ASSERT_EQ(0, CWinHttpFactory::CreateSession(session, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr));
    ASSERT_EQ(0, CWinHttpFactory::CreateConnection(session, connection, L"127.0.0.1", server.Port()));
    ASSERT_EQ(0, CWinHttpFactory::CreateRequest(connection, request, L"/slow", 0));
    request->SetRequestData("x");
    ASSERT_EQ(0, request->SendRequest());
    Sleep(60 + 60 * round);  // somewhere inside the dribbled body
    request.reset();            // returns only after HANDLE_CLOSING
    connection.reset();
    session.reset();
  }
}

TEST(WinHttpRequestObject, SecondInitializeIsRefused) {
  LocalHttpServer server([](const HttpExchange&) { return HttpReply(); });
  boost::shared_ptr<WinHttpSession> session;
  boost::shared_ptr<WinHttpConnection> connection;
  boost::shared_ptr<WaitableWinHttpRequest> request;
  CWinHttpFactory::CreateSession(session, WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr);
  CWinHttpFactory::CreateConnection(session, connection, L"127.0.0.1", server.Port());
  ASSERT_EQ(0, CWinHttpFactory::CreateRequest(connection, request, L"/", 0));
  EXPECT_EQ(Status::kOutOfMemory, request->Initialize(connection->Handle(), L"/", 0));
}

}  // namespace
