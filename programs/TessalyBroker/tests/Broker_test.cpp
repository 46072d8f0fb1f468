// The broker for real: TessalyBroker.exe installed in a temporary UIFramework
// folder beside a dispatcher that echoes (EchoDispatcher.dll under the name
// Tessaly.dll), registered in the prefix, and reached through the toolbar's
// broker client as Internet Explorer's process would reach it.
//
// Every test registers the class itself and waits, at its end, for the
// server to stop by itself (it is registered with a short idle time): the
// next test's activation must start the server of its own installation.
#include <gtest/gtest.h>

#include <objbase.h>
#include <oleauto.h>
#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Tessaly/BrokerClient.h"
#include "BrokerInterface/BrokerPipe.h"
#include "BrokerInterface/TessalyBroker.h"
#include "CvCommon/UniqueHandle.h"
#include "BrokerServer.h"
#include "Dispatcher.h"
#include "PipeServer.h"
#include "TestSupport/ChildProcess.h"
#include "TestSupport/TestSupport.h"

using TestSupport::Narrow;

namespace {

constexpr DWORD kBrokerContext = 0x40004;  // what the toolbar's client asks for
constexpr wchar_t kIdleSwitch[] = L"/IdleTimeout:1000";
constexpr DWORD kExitWaitMs = 15000;

std::vector<DWORD> BrokerProcesses() { return TestSupport::ProcessesNamed(L"TessalyBroker.exe"); }

// Waits for every running broker to stop by itself, with exit code 0 (a
// clean stop that revoked its class).
bool WaitForBrokersToStop(std::string* report) {
  return TestSupport::WaitForProcessesToEnd(L"TessalyBroker.exe", kExitWaitMs, report);
}

std::string ReadText(const std::wstring& path) { return TestSupport::ReadFileBytes(path); }

size_t CountOf(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::wstring RegDefault(HKEY root, const std::wstring& path, REGSAM view = KEY_WOW64_64KEY) {
  CvCommon::unique_hkey key;
  wchar_t value[1024] = {};
  DWORD size = sizeof(value) - sizeof(wchar_t);
  if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_QUERY_VALUE | view, key.put()) != ERROR_SUCCESS ||
      ::RegQueryValueExW(key.get(), nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS) {
    return L"<absent>";
  }
  return value;
}

std::wstring GuidText(REFGUID guid) {
  wchar_t text[40] = {};
  ::StringFromGUID2(guid, text, 40);
  return text;
}

// One installation of the broker in a temporary product folder:
//   <temp>\UIFramework\TessalyBroker.exe
//   <temp>\UIFramework\TessalyBrokerProxy.dll      (the pipe proxy; see WithPipeProxy)
//   <temp>\UIFramework\Tessaly.dll                 (the echo dispatcher)
//   <temp>\UIFramework\Toolbar\components\cvdbg.ini, CvDbgLog.dll
// The broker's log goes to <temp>\pccTessalyBroker.log.
class BrokerTest : public ::testing::Test {
 protected:
  BrokerTest() {
    m_uiFramework = m_root / L"UIFramework";
    m_broker = m_uiFramework + L"\\TessalyBroker.exe";
    m_library = m_uiFramework + L"\\Tessaly.dll";
    m_proxy = m_uiFramework + L"\\TessalyBrokerProxy.dll";
  }

  // Installed with the pipe proxy, the broker's objects reach this process
  // over the broker's pipe; without, through COM's standard marshalling.
  virtual bool WithPipeProxy() const { return true; }

  void SetUp() override {
    TestSupport::AttachToDesktop();  // the clients below are COM apartments with windows
    std::string report;
    ASSERT_TRUE(WaitForBrokersToStop(&report)) << "a broker of an earlier run is still there: " << report;
    const std::wstring components = m_uiFramework + L"\\Toolbar\\components";
    TestSupport::MakeFolders(components);
    const std::wstring bin = TestSupport::ExeFolder();
    ASSERT_TRUE(::CopyFileW((bin + L"TessalyBroker.exe").c_str(), m_broker.c_str(), FALSE));
    if (WithPipeProxy()) {
      ASSERT_TRUE(::CopyFileW((bin + L"TessalyBrokerProxy.dll").c_str(), m_proxy.c_str(), FALSE));
    }
    ASSERT_TRUE(::CopyFileW((bin + L"EchoDispatcher.dll").c_str(), m_library.c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW((bin + L"CvDbgLog.dll").c_str(), (components + L"\\CvDbgLog.dll").c_str(), FALSE));
    TestSupport::WriteFileBytes(components + L"\\cvdbg.ini",
                                "[InteractiveSession]\r\nEnable=1\r\nLevel=0x111\r\nLogFolder=" +
                                    Narrow(m_root.Path()) + "\r\n");
    Register();
  }

  void TearDown() override {
    Tessaly::ReleaseKeptBroker();
    Run(L"/UnregServer");
    std::string report;
    EXPECT_TRUE(WaitForBrokersToStop(&report)) << report;
  }

  void Register() {
    const auto result = Run(std::wstring(L"/RegServer ") + kIdleSwitch);
    ASSERT_EQ(0u, result.exitCode) << result.output;
  }

  TestSupport::ProcessResult Run(const std::wstring& arguments) { return TestSupport::RunProcess(m_broker, arguments); }

  HRESULT Call(const wchar_t* request, ATL::CStringW& reply) {
    return Tessaly::CallBroker(m_library.c_str(), request, reply);
  }

  // The process ids that loaded the installed dispatcher, one line each.
  std::vector<std::string> Loads() const { return TestSupport::SplitLines(ReadText(m_uiFramework + L"\\loaded.txt")); }

  // True when some broker loaded the library and none loaded it twice. (A
  // busy machine may let a server reach its idle time between two calls;
  // the next call then starts another.)
  ::testing::AssertionResult LoadedOncePerServer() const {
    std::vector<std::string> loads = Loads();
    if (loads.empty()) return ::testing::AssertionFailure() << "never loaded";
    std::sort(loads.begin(), loads.end());
    if (std::adjacent_find(loads.begin(), loads.end()) != loads.end()) {
      return ::testing::AssertionFailure() << "a broker loaded the library twice";
    }
    return ::testing::AssertionSuccess();
  }
  std::string Log() const { return ReadText(m_root / L"pccTessalyBroker.log"); }

  // DispatchMsg of `text` on `broker` for the installed library, which
  // echoes it.
  ::testing::AssertionResult Echoes(ITessalyBroker* broker, const wchar_t* text) {
    CvCommon::unique_bstr path(::SysAllocString(m_library.c_str()));
    CvCommon::unique_bstr request(::SysAllocString(text));
    CvCommon::unique_bstr reply;
    const HRESULT hr = broker->DispatchMsg(path.get(), request.get(), reply.put());
    if (hr != S_OK) return ::testing::AssertionFailure() << "DispatchMsg answered 0x" << std::hex << hr;
    if (!reply || std::wcscmp(reply.get(), text) != 0) return ::testing::AssertionFailure() << "another reply";
    return ::testing::AssertionSuccess();
  }

  // The broker interface itself, for what the toolbar's client never sends.
  CvCommon::unique_com<ITessalyBroker> Connect() {
    CvCommon::unique_com<ITessalyBroker> broker;
    EXPECT_EQ(S_OK, ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker,
                                       broker.put_void()));
    return broker;
  }

  TestSupport::TempFolder m_root;
  std::wstring m_uiFramework;
  std::wstring m_broker;
  std::wstring m_library;
  std::wstring m_proxy;
};

// The tests that run over either path.
class BrokerPathsTest : public BrokerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool WithPipeProxy() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Broker, BrokerPathsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "OverThePipe" : "ThroughStandardMarshalling";
                         });

TEST_F(BrokerTest, RepliesComeBackAndEveryReplyIsReleased) {
  const std::wstring large(100000, L'x');
  const std::wstring limit(Broker::kMaxRequestLength, L'{');
  const std::wstring requests[] = {
      L"{\"MSG_TYPE\":256,\"MSG_MODE\":false}",
      L"{\"text\":\"\u00e9\u4e2d\U0001F600\"}",  // non-ASCII, a surrogate pair
      L"",
      large,
      limit,  // the longest request taken
  };
  for (const std::wstring& request : requests) {
    ATL::CStringW reply(L"preset");
    EXPECT_EQ(S_OK, Call(request.c_str(), reply)) << request.size();
    EXPECT_TRUE(reply == request.c_str()) << request.size() << " units came back as " << reply.GetLength();
  }
  ATL::CStringW outstanding;
  ASSERT_EQ(S_OK, Call(L"outstanding", outstanding));
  EXPECT_STREQ(L"0", outstanding.GetString()) << "replies the broker never handed back to the dispatcher";
  EXPECT_TRUE(LoadedOncePerServer());
}

TEST_P(BrokerPathsTest, WhatTheDispatcherDoesNotAnswerLeavesTheOutputAlone) {
  ATL::CStringW reply(L"untouched");
  EXPECT_EQ(S_OK, Call(L"noreply", reply));
  EXPECT_STREQ(L"untouched", reply.GetString());

  // A dispatcher that answers 0 still hands its reply back (a failed mail's
  // reply carries the failure's status); the call's result is slot 8's.
  EXPECT_EQ(S_OK, Call(L"fail:{\"MSG_RETURN_STATUS\":-1}", reply));
  EXPECT_STREQ(L"{\"MSG_RETURN_STATUS\":-1}", reply.GetString());

  // One unit over the limit: refused before the dispatcher sees it (by
  // the pipe proxy, unsent).
  reply = L"untouched";
  const std::wstring tooLong(Broker::kMaxRequestLength + 1, L'{');
  EXPECT_EQ(E_INVALIDARG, Call(tooLong.c_str(), reply));
  EXPECT_STREQ(L"untouched", reply.GetString());
  EXPECT_EQ(!WithPipeProxy(),
            Log().find("TessalyBroker: [ERROR] refused a request of 1048577 characters") != std::string::npos)
      << Log();
}

TEST_P(BrokerPathsTest, OnlyTheInstalledLibraryIsRun) {
  // A dispatcher elsewhere that would record its load.
  const std::wstring elsewhere = m_root / L"elsewhere";
  TestSupport::MakeFolders(elsewhere);
  ASSERT_TRUE(::CopyFileW(m_library.c_str(), (elsewhere + L"\\Tessaly.dll").c_str(), FALSE));

  std::wstring upper = m_library;
  for (wchar_t& c : upper) c = towupper(c);
  std::wstring slashes = m_library;
  for (wchar_t& c : slashes) c = c == L'\\' ? L'/' : c;
  struct Row {
    std::wstring path;
    HRESULT expected;
  } rows[] = {
      {m_library, S_OK},
      {upper, S_OK},                                                  // case does not matter
      {m_uiFramework + L"\\Toolbar\\..\\.\\Tessaly.dll", S_OK},       // normalised first
      {slashes, S_OK},
      {elsewhere + L"\\Tessaly.dll", E_ACCESSDENIED},                 // another copy
      {elsewhere + L"\\..\\UIFramework\\Tessaly.dll", S_OK},
      {m_uiFramework + L"\\Toolbar\\..\\..\\elsewhere\\Tessaly.dll", E_ACCESSDENIED},
      {m_broker, E_ACCESSDENIED},                                     // same folder, other file
      {m_library + L":payload", E_ACCESSDENIED},                      // a stream of it
      {L"\\\\?\\" + m_library, E_ACCESSDENIED},                       // the same file, not the same spelling
      {L"\\\\127.0.0.1\\share\\UIFramework\\Tessaly.dll", E_ACCESSDENIED},
      {L"Tessaly.dll.dll", E_ACCESSDENIED},
      {L"x\r\n[ERROR] forged", E_ACCESSDENIED},  // cannot start a log line of its own
      {L"", E_ACCESSDENIED},
      {m_uiFramework + L"\\" + std::wstring(40000, L'a') + L"\\..\\Tessaly.dll", E_ACCESSDENIED},  // past any path
  };
  size_t refused = 0;
  for (const Row& row : rows) {
    ATL::CStringW reply(L"untouched");
    EXPECT_EQ(row.expected, Tessaly::CallBroker(row.path.c_str(), L"ping", reply)) << Narrow(row.path);
    EXPECT_STREQ(row.expected == S_OK ? L"ping" : L"untouched", reply.GetString()) << Narrow(row.path);
    // A path longer than any is refused by the pipe proxy, unsent.
    if (row.expected == E_ACCESSDENIED && !(WithPipeProxy() && row.path.size() > 32767)) ++refused;
  }
  EXPECT_FALSE(TestSupport::FileExists(elsewhere + L"\\loaded.txt")) << "a refused library was loaded";
  EXPECT_TRUE(LoadedOncePerServer());
  EXPECT_EQ(refused, CountOf(Log(), "TessalyBroker: [ERROR] refused library path")) << Log();
  EXPECT_EQ(std::string::npos, Log().find("\n[ERROR] forged")) << Log();
}

TEST_P(BrokerPathsTest, HostileArgumentsThroughTheInterface) {
  ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    auto broker = Connect();
    ASSERT_TRUE(broker);
    CvCommon::unique_bstr request(::SysAllocString(L"ping"));
    CvCommon::unique_bstr library(::SysAllocString(m_library.c_str()));
    // The installed path with more behind a NUL.
    std::wstring hidden = m_library + std::wstring(1, L'\0') + L"x";
    CvCommon::unique_bstr withNul(::SysAllocStringLen(hidden.data(), static_cast<UINT>(hidden.size())));

    CvCommon::unique_bstr reply;
    EXPECT_EQ(E_ACCESSDENIED, broker->DispatchMsg(nullptr, request.get(), reply.put()));
    EXPECT_EQ(nullptr, reply.get());
    EXPECT_EQ(E_ACCESSDENIED, broker->DispatchMsg(withNul.get(), request.get(), reply.put()));
    EXPECT_EQ(nullptr, reply.get());
    // A null BSTR is the empty text.
    EXPECT_EQ(S_OK, broker->DispatchMsg(library.get(), nullptr, reply.put()));
    EXPECT_EQ(0u, ::SysStringLen(reply.get()));
    EXPECT_EQ(S_OK, broker->DispatchMsg(library.get(), request.get(), reply.put()));
    EXPECT_STREQ(L"ping", reply.get());
    EXPECT_EQ(S_OK, broker->ReleaseMem(reply.get()));
    // The dispatcher's 0 is a success that is not S_OK, with its reply.
    CvCommon::unique_bstr failing(::SysAllocString(L"fail:why"));
    EXPECT_EQ(S_FALSE, broker->DispatchMsg(library.get(), failing.get(), reply.put()));
    EXPECT_STREQ(L"why", reply.get());
    EXPECT_EQ(E_INVALIDARG, broker->ReleaseMem(nullptr));
  }
  ::CoUninitialize();
}

TEST_F(BrokerTest, ACallerInTheMultithreadedApartmentKeepsIt) {
  // CoInitialize answers RPC_E_CHANGED_MODE on such a thread; the call must
  // not close the apartment its caller opened.
  ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  ATL::CStringW reply;
  EXPECT_EQ(S_OK, Call(L"from the MTA", reply));
  EXPECT_STREQ(L"from the MTA", reply.GetString());
  APTTYPE type = APTTYPE_CURRENT;
  APTTYPEQUALIFIER qualifier = APTTYPEQUALIFIER_NONE;
  EXPECT_EQ(S_OK, ::CoGetApartmentType(&type, &qualifier));
  EXPECT_EQ(APTTYPE_MTA, type);
  ::CoUninitialize();
}

// The pipe proxy handed on: to another apartment of its process it goes as
// it is (it is free-threaded); to another process through COM's standard
// marshalling, so the object's token never leaves the process.
TEST_F(BrokerTest, APipeProxyHandedOnKeepsItsTokenInItsProcess) {
  ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    auto broker = Connect();
    ASSERT_TRUE(broker);
    CvCommon::unique_com<IMarshal> custom;
    ASSERT_EQ(S_OK, broker->QueryInterface(IID_IMarshal, custom.put_void())) << "not the pipe proxy";

    IStream* toThread = nullptr;
    ASSERT_EQ(S_OK, ::CoMarshalInterThreadInterfaceInStream(IID_ITessalyBroker, broker.get(), &toThread));
    std::thread sta([&] {
      ASSERT_EQ(S_OK, ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
      {
        CvCommon::unique_com<ITessalyBroker> there;
        ASSERT_EQ(S_OK, ::CoGetInterfaceAndReleaseStream(toThread, IID_ITessalyBroker, there.put_void()));
        EXPECT_EQ(broker.get(), there.get());
        EXPECT_TRUE(Echoes(there.get(), L"from an STA"));
      }
      ::CoUninitialize();
    });
    sta.join();

    CvCommon::unique_com<IStream> toProcess;
    ASSERT_EQ(S_OK, ::CreateStreamOnHGlobal(nullptr, TRUE, toProcess.put()));
    ASSERT_EQ(S_OK, ::CoMarshalInterface(toProcess.get(), IID_ITessalyBroker, broker.get(), MSHCTX_LOCAL, nullptr,
                                         MSHLFLAGS_NORMAL));
    HGLOBAL memory = nullptr;
    ASSERT_EQ(S_OK, ::GetHGlobalFromStream(toProcess.get(), &memory));
    const auto* bytes = static_cast<const uint8_t*>(::GlobalLock(memory));
    const std::vector<uint8_t> objref(bytes, bytes + ::GlobalSize(memory));
    ::GlobalUnlock(memory);
    const uint8_t magic[4] = {0x54, 0x42, 0x50, 0x4D};  // the pipe's marshal data
    EXPECT_EQ(objref.end(), std::search(objref.begin(), objref.end(), magic, magic + 4));
    ASSERT_GE(objref.size(), 8u);
    EXPECT_EQ(1u, objref[4]) << "a standard reference";
    const LARGE_INTEGER start = {};
    ASSERT_EQ(S_OK, toProcess->Seek(start, STREAM_SEEK_SET, nullptr));
    EXPECT_EQ(S_OK, ::CoReleaseMarshalData(toProcess.get()));
  }
  ::CoUninitialize();
}

TEST_F(BrokerTest, DualInterfaceServesAutomationCallers) {
  ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    CvCommon::unique_com<IDispatch> broker;
    ASSERT_EQ(S_OK, ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_IDispatch, broker.put_void()));
    wchar_t name[] = L"DispatchMsg";
    LPOLESTR names[] = {name};
    DISPID id = 0;
    ASSERT_EQ(S_OK, broker->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id));
    EXPECT_EQ(1, id);

    VARIANT arguments[2];  // in reverse order
    ::VariantInit(&arguments[0]);
    ::VariantInit(&arguments[1]);
    arguments[0].vt = VT_BSTR;
    arguments[0].bstrVal = ::SysAllocString(L"by name");
    arguments[1].vt = VT_BSTR;
    arguments[1].bstrVal = ::SysAllocString(m_library.c_str());
    DISPPARAMS params = {arguments, nullptr, 2, 0};
    VARIANT result;
    ::VariantInit(&result);
    EXPECT_EQ(S_OK, broker->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result, nullptr, nullptr));
    EXPECT_EQ(VT_BSTR, result.vt);
    if (result.vt == VT_BSTR) {
      EXPECT_STREQ(L"by name", result.bstrVal);
    }
    ::VariantClear(&result);
    ::VariantClear(&arguments[0]);
    ::VariantClear(&arguments[1]);
  }
  ::CoUninitialize();
}

TEST_F(BrokerTest, ManyThreadsShareOneServerAndOneLoad) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 15;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &failures] {
      for (int i = 0; i < kCalls; ++i) {
        const std::wstring request = L"{\"thread\":" + std::to_wstring(t) + L",\"call\":" + std::to_wstring(i) + L"}";
        ATL::CStringW reply;
        if (Call(request.c_str(), reply) != S_OK || !(reply == request.c_str())) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << "thread " << t;
  EXPECT_TRUE(LoadedOncePerServer());
  ATL::CStringW outstanding;
  ASSERT_EQ(S_OK, Call(L"outstanding", outstanding));
  EXPECT_STREQ(L"0", outstanding.GetString());
}

TEST_F(BrokerTest, OneProcessHoldsAtMostItsShareOfTheTurns) {
  // More requests of this process than it may run at once, each holding its
  // turn for a while: they all run, a few at a time.
  constexpr int kClients = Broker::kMaxRequestsPerProcess * 3;
  std::vector<HRESULT> results(kClients, E_FAIL);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([this, c, &results] {
      ATL::CStringW reply;
      results[c] = Call(L"sleep:400", reply);
    });
  }
  for (auto& thread : threads) thread.join();
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(S_OK, results[c]) << "client " << c;
  ATL::CStringW peak;
  ASSERT_EQ(S_OK, Call(L"peak", peak));
  const long inside = wcstol(peak.GetString(), nullptr, 10);
  EXPECT_GT(inside, 1) << "requests ran one after another";
  EXPECT_LE(inside, Broker::kMaxRequestsPerProcess);
}

TEST_F(BrokerTest, TheDispatcherIsToldTheCallingProcess) {
  ATL::CStringW reply;
  ASSERT_EQ(S_OK, Call(L"caller", reply));
  EXPECT_EQ(std::to_wstring(::GetCurrentProcessId()), reply.GetString());

  TestSupport::ChildProcess child(TestSupport::ExeFolder() + L"TessalyHost.exe",
                                  L"broker-call \"" + m_library + L"\" caller");
  ASSERT_TRUE(child.Started()) << "CreateProcess error " << child.StartError();
  DWORD exitCode = 1;
  ASSERT_TRUE(child.WaitForExit(60000, exitCode)) << child.Output();
  EXPECT_EQ(0u, exitCode) << child.Output();
  EXPECT_NE(std::string::npos, child.Output().find("reply     " + std::to_string(child.ProcessId()) + "\n"))
      << "process " << child.ProcessId() << ":\n" << child.Output();
}

// Five processes keep four slow requests each in the dispatcher, more than
// one process may hold. A request of another process still gets a turn at
// once (its first turn needs only a free turn of the total): it does not
// wait for the flood's requests to end.
TEST_F(BrokerTest, ProcessesFloodingTheBrokerCannotKeepAnotherOut) {
  constexpr int kFloodProcesses = 5;
  constexpr long long kBoundMs = 4000;  // a flood request holds its turn for 12 s
  const std::wstring flood = L"broker-call \"" + m_library + L"\" sleep:12000 1 " +
                             std::to_wstring(Broker::kMaxRequestsPerProcess);
  std::vector<std::unique_ptr<TestSupport::ChildProcess>> flooders;
  for (int i = 0; i < kFloodProcesses; ++i) {
    flooders.push_back(std::make_unique<TestSupport::ChildProcess>(TestSupport::ExeFolder() + L"TessalyHost.exe", flood));
    ASSERT_TRUE(flooders.back()->Started()) << "CreateProcess error " << flooders.back()->StartError();
  }
  // Until three processes' share of requests is inside at once; each look
  // is itself a request of this process.
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  milliseconds slowest{};
  long inside = 0;
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (inside < 3 * Broker::kMaxRequestsPerProcess && Clock::now() < deadline) {
    const auto start = Clock::now();
    ATL::CStringW peak;
    ASSERT_EQ(S_OK, Call(L"peak", peak));
    slowest = std::max(slowest, std::chrono::duration_cast<milliseconds>(Clock::now() - start));
    inside = wcstol(peak.GetString(), nullptr, 10);
    if (inside < 3 * Broker::kMaxRequestsPerProcess) ::Sleep(100);
  }
  ASSERT_GE(inside, 3 * Broker::kMaxRequestsPerProcess) << "the flood never got in";
  const auto start = Clock::now();
  ATL::CStringW reply;
  EXPECT_EQ(S_OK, Call(L"ping", reply));
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - start).count(), kBoundMs)
      << "another process's request waited for the flood";
  EXPECT_LT(slowest.count(), kBoundMs) << "a look at the dispatcher waited for the flood";
  for (auto& flooder : flooders) {
    DWORD exitCode = 1;
    EXPECT_TRUE(flooder->WaitForExit(60000, exitCode)) << flooder->Output();
    EXPECT_EQ(0u, exitCode) << flooder->Output();
  }
}

TEST_F(BrokerTest, TwoClientProcessesAtOnce) {
  const std::wstring host = TestSupport::ExeFolder() + L"TessalyHost.exe";
  const std::wstring arguments = L"broker-call \"" + m_library + L"\" from-host 25";
  TestSupport::ProcessResult results[2];
  std::thread first([&] { results[0] = TestSupport::RunProcess(host, arguments); });
  std::thread second([&] { results[1] = TestSupport::RunProcess(host, arguments); });
  first.join();
  second.join();
  for (const auto& result : results) {
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("failed    0")) << result.output;
    EXPECT_NE(std::string::npos, result.output.find("reply     from-host")) << result.output;
  }
  EXPECT_TRUE(LoadedOncePerServer());
}

TEST_F(BrokerTest, AnUnregisteredServerFailsTheCallUnchanged) {
  ASSERT_EQ(0u, Run(L"/UnregServer").exitCode);
  HRESULT direct = S_OK;
  {
    CvCommon::unique_couninitialize_call com(::CoInitialize(nullptr));
    CvCommon::unique_com<ITessalyBroker> broker;
    direct = ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_ITessalyBroker, broker.put_void());
  }
  EXPECT_EQ(REGDB_E_CLASSNOTREG, direct);
  ATL::CStringW reply(L"untouched");
  EXPECT_EQ(direct, Call(L"ping", reply));
  EXPECT_STREQ(L"untouched", reply.GetString());
  EXPECT_TRUE(Loads().empty());
}

TEST_F(BrokerTest, TheServerStopsWhenIdleAndStartsAgain) {
  ATL::CStringW reply;
  ASSERT_EQ(S_OK, Call(L"first", reply));
  ASSERT_EQ(1u, BrokerProcesses().size());
  Tessaly::ReleaseKeptBroker();
  std::string report;
  ASSERT_TRUE(WaitForBrokersToStop(&report)) << report;
  EXPECT_TRUE(BrokerProcesses().empty());
  EXPECT_NE(std::string::npos, Log().find("TessalyBroker: [INFO] idle for 1000 ms: stopped")) << Log();

  // The class was revoked on the way out: the next call starts a new server.
  EXPECT_EQ(S_OK, Call(L"second", reply));
  EXPECT_STREQ(L"second", reply.GetString());
  EXPECT_GE(Loads().size(), 2u);
  EXPECT_TRUE(LoadedOncePerServer());
}

TEST_F(BrokerTest, AProcessKeepsOneObjectForAllItsCalls) {
  // Threads outside COM use the object in the process's multithreaded
  // apartment; threads in single-threaded apartments get proxies of it.
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const bool singleThreaded = t % 2 == 1;
      if (singleThreaded) ::CoInitialize(nullptr);
      for (int i = 0; i < kCalls; ++i) {
        const std::wstring text = L"thread " + std::to_wstring(t) + L" call " + std::to_wstring(i);
        ATL::CStringW reply;
        if (Call(text.c_str(), reply) != S_OK || !(reply == text.c_str())) ++failures;
      }
      if (singleThreaded) ::CoUninitialize();
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(0, failures.load());
  const std::string made = "object made for process " + std::to_string(::GetCurrentProcessId());
  size_t objects = 0;
  for (const std::string& line : TestSupport::SplitLines(Log())) objects += line.find(made) != std::string::npos;
  EXPECT_EQ(1u, objects) << Log();
}

TEST_P(BrokerPathsTest, AClientThatEndsHoldingItsObjectDoesNotKeepTheServer) {
  // Killed in the middle of a call, as a crashing browser would be. Over
  // the pipe its connections break; through COM its object stays referenced
  // by COM, which under Wine never notices, until the broker's sweep.
  TestSupport::ChildProcess client(TestSupport::ExeFolder() + L"TessalyHost.exe",
                                   L"broker-call \"" + m_library + L"\" sleep:4000 1");
  ASSERT_TRUE(client.Started()) << "CreateProcess error " << client.StartError();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Log().find("Tessaly.dll") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    ::Sleep(50);
  }
  ::Sleep(500);  // in its call
  client.Kill();
  std::string report;
  EXPECT_TRUE(WaitForBrokersToStop(&report)) << report << Log();
  if (!WithPipeProxy()) {
    EXPECT_NE(std::string::npos, Log().find("has ended: object disconnected")) << Log() << client.Output();
  }
}

TEST_P(BrokerPathsTest, ACallAfterTheBrokerWentAwayActivatesAgain) {
  ATL::CStringW reply;
  ASSERT_EQ(S_OK, Call(L"first", reply));
  const std::vector<DWORD> brokers = BrokerProcesses();
  ASSERT_EQ(1u, brokers.size());
  {
    CvCommon::unique_handle broker(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, brokers[0]));
    ASSERT_TRUE(broker);
    ASSERT_TRUE(::TerminateProcess(broker.get(), 9));
    ::WaitForSingleObject(broker.get(), 10000);
  }
  // Wine's COM keeps the class of a killed server registered and hands out
  // its dead class object (Windows' does not): its activation service starts
  // afresh. (The tests that use a broker hold the "broker" lock.)
  for (DWORD id : TestSupport::ProcessesNamed(L"rpcss.exe")) {
    CvCommon::unique_handle rpcss(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
    if (rpcss && ::TerminateProcess(rpcss.get(), 0)) ::WaitForSingleObject(rpcss.get(), 10000);
  }

  // The kept object's broker is gone: the call is made on a new object.
  EXPECT_EQ(S_OK, Call(L"second", reply));
  EXPECT_STREQ(L"second", reply.GetString());
}

TEST_F(BrokerTest, ThousandsOfCallsLeaveTheBrokersMemoryFlat) {
  ATL::CStringW reply;
  ASSERT_EQ(S_OK, Call(L"warm", reply));
  const std::vector<DWORD> brokers = BrokerProcesses();
  ASSERT_EQ(1u, brokers.size());
  CvCommon::unique_handle broker(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, brokers[0]));
  ASSERT_TRUE(broker);
  auto workingSet = [&] {
    PROCESS_MEMORY_COUNTERS counters = {};
    counters.cb = sizeof(counters);
    EXPECT_TRUE(::K32GetProcessMemoryInfo(broker.get(), &counters, sizeof(counters)));
    return counters.WorkingSetSize;
  };
  std::atomic<int> failures{0};
  auto callsOnFourThreads = [&](int calls) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < calls / 4; ++i) {
          ATL::CStringW echo;
          if (Call(L"{\"MSG_TYPE\":256,\"SENDMAIL_IN_MAIL_ID\":658}", echo) != S_OK) ++failures;
        }
      });
    }
    for (auto& thread : threads) thread.join();
  };
  callsOnFourThreads(1000);  // the server's threads and buffers for four callers
  const SIZE_T before = workingSet();
  // bench_broker_paths measures 10,000 mails; 4,000 calls keep the test
  // short on a loaded machine and still show a leak of a call's size.
  callsOnFourThreads(4000);
  EXPECT_EQ(0, failures.load());
  // An activation per call grew it by some 2 KiB a call, 8 MB here.
  const SIZE_T after = workingSet();
  EXPECT_LT(after, before + 3 * 1024 * 1024) << before << " -> " << after;
}

TEST_F(BrokerTest, RegistrationWritesClassInterfaceAndTypeLibrary) {
  const std::wstring clsid = L"Software\\Classes\\CLSID\\" + GuidText(CLSID_TessalyBroker);
  const std::wstring iid = L"Software\\Classes\\Interface\\" + GuidText(IID_ITessalyBroker);
  const std::wstring command = L"\"" + m_broker + L"\" " + kIdleSwitch;
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    EXPECT_EQ(0, ::_wcsicmp(command.c_str(), RegDefault(HKEY_LOCAL_MACHINE, clsid + L"\\LocalServer32", view).c_str()))
        << Narrow(RegDefault(HKEY_LOCAL_MACHINE, clsid + L"\\LocalServer32", view));
  }
  EXPECT_EQ(L"{00020424-0000-0000-C000-000000000046}", RegDefault(HKEY_LOCAL_MACHINE, iid + L"\\ProxyStubClsid32"));
  EXPECT_EQ(GuidText(LIBID_TessalyBrokerLib), RegDefault(HKEY_LOCAL_MACHINE, iid + L"\\TypeLib"));
  const std::wstring proxy = L"Software\\Classes\\CLSID\\" + GuidText(CLSID_TessalyBrokerPipeProxy) + L"\\InprocServer32";
  EXPECT_EQ(m_proxy, RegDefault(HKEY_LOCAL_MACHINE, proxy));

  ASSERT_EQ(0u, Run(L"/UnregServer").exitCode);
  for (REGSAM view : {KEY_WOW64_64KEY, KEY_WOW64_32KEY}) {
    EXPECT_EQ(L"<absent>", RegDefault(HKEY_LOCAL_MACHINE, clsid + L"\\LocalServer32", view)) << view;
  }
  EXPECT_EQ(L"<absent>", RegDefault(HKEY_LOCAL_MACHINE, iid + L"\\ProxyStubClsid32"));
  EXPECT_EQ(L"<absent>", RegDefault(HKEY_LOCAL_MACHINE, proxy));
  EXPECT_EQ(0u, Run(L"/UnregServer").exitCode) << "nothing registered is no failure";
}

// A raw client of the broker's pipe, speaking its messages by hand.
class PipeClient {
 public:
  explicit PipeClient(const std::wstring& name) {
    m_pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (m_pipe) ::SetNamedPipeHandleState(m_pipe.get(), &mode, nullptr, nullptr);
  }
  // A connection another process opened and passed on.
  explicit PipeClient(HANDLE adopted) : m_pipe(adopted) {}
  bool Opened() const { return static_cast<bool>(m_pipe); }
  HANDLE Handle() const { return m_pipe.get(); }
  bool Send(const std::vector<uint8_t>& message) {
    DWORD written = 0;
    return Transfer(true, const_cast<uint8_t*>(message.data()), static_cast<DWORD>(message.size()), &written) &&
           written == message.size();
  }
  // The reply's HRESULT; 1 when the broker closed the connection instead.
  int32_t Receive() {
    std::vector<uint8_t> buffer(1 << 16);
    DWORD got = 0;
    if (!Transfer(false, buffer.data(), static_cast<DWORD>(buffer.size()), &got)) return 1;
    BrokerPipe::Reply reply;
    return BrokerPipe::ParseReply(buffer.data(), got, &reply) == BrokerPipe::ParseError::kNone ? reply.result : 1;
  }
  int32_t Exchange(const BrokerPipe::Request& request) {
    std::vector<uint8_t> message;
    return BrokerPipe::EncodeRequest(request, &message) && Send(message) ? Receive() : 1;
  }
  // True once the broker has closed its end (waited for a while: it
  // closes right after its reply).
  bool Closed() {
    for (int i = 0; i < 500; ++i) {
      DWORD available = 0;
      if (!::PeekNamedPipe(m_pipe.get(), nullptr, 0, nullptr, &available, nullptr)) return true;
      ::Sleep(10);
    }
    return false;
  }

 private:
  // One read or write, waited for at most 20 s: a broker that neither
  // answers nor closes fails the step that waits, instead of hanging.
  bool Transfer(bool write, uint8_t* data, DWORD size, DWORD* done) {
    constexpr DWORD kWaitMs = 20000;
    CvCommon::unique_handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = event.get();
    *done = 0;
    const BOOL started = write ? ::WriteFile(m_pipe.get(), data, size, nullptr, &overlapped)
                               : ::ReadFile(m_pipe.get(), data, size, nullptr, &overlapped);
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event.get(), kWaitMs) != WAIT_OBJECT_0) {
      ADD_FAILURE() << (write ? "a write to" : "a read from") << " the broker's pipe waited over " << kWaitMs << " ms";
      ::CancelIoEx(m_pipe.get(), &overlapped);
      ::GetOverlappedResult(m_pipe.get(), &overlapped, done, TRUE);
      return false;
    }
    return ::GetOverlappedResult(m_pipe.get(), &overlapped, done, FALSE) != FALSE;
  }

  CvCommon::unique_hfile m_pipe;
};

// Stands in for the pipe proxy's class in this process while registered:
// keeps the marshal data of the next object the broker sends, as a client
// that reads it by hand would.
class MarshalDataSpy final : public IClassFactory, public IMarshal {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
      *object = static_cast<IClassFactory*>(this);
    } else if (IsEqualIID(riid, IID_IMarshal)) {
      *object = static_cast<IMarshal*>(this);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** object) override {
    return QueryInterface(riid, object);
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE UnmarshalInterface(IStream* stream, REFIID riid, void** object) override {
    ULONG read = 0;
    m_bRead = SUCCEEDED(stream->Read(bytes, sizeof(bytes), &read)) && read == sizeof(bytes);
    return QueryInterface(riid, object);
  }
  HRESULT STDMETHODCALLTYPE ReleaseMarshalData(IStream*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE DisconnectObject(DWORD) override { return S_OK; }

  bool Read() const { return m_bRead; }
  uint8_t bytes[BrokerPipe::kMarshalDataBytes] = {};

 private:
  bool m_bRead = false;
};

TEST_F(BrokerTest, HostileClientsOfThePipeReachNothingAndCostLittle) {
  ASSERT_HRESULT_SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    auto broker = Connect();
    ASSERT_TRUE(broker);
    CvCommon::unique_com<IMarshal> marshal;
    ASSERT_EQ(S_OK, broker->QueryInterface(IID_IMarshal, marshal.put_void())) << "not the pipe proxy";
    // A second object, whose pipe and token this process reads by hand.
    MarshalDataSpy spy;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, ::CoRegisterClassObject(CLSID_TessalyBrokerPipeProxy, static_cast<IClassFactory*>(&spy),
                                            CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie));
    CvCommon::unique_com<IUnknown> spied;
    const HRESULT activated =
        ::CoCreateInstance(CLSID_TessalyBroker, nullptr, kBrokerContext, IID_IUnknown, spied.put_void());
    ::CoRevokeClassObject(cookie);
    ASSERT_EQ(S_OK, activated);
    ASSERT_TRUE(spy.Read());
    BrokerPipe::MarshalData data;
    ASSERT_EQ(BrokerPipe::ParseError::kNone, BrokerPipe::ParseMarshalData(spy.bytes, sizeof(spy.bytes), &data));
    const std::string narrowName = BrokerPipe::PipeName(data.processId, data.nonce);
    const std::wstring name(narrowName.begin(), narrowName.end());
    const std::u16string library(m_library.begin(), m_library.end());
    // Claimed by hand: this connection holds the object until the end.
    PipeClient holder(name);
    ASSERT_EQ(S_OK, holder.Exchange({BrokerPipe::kClaim, data.token, u"", u""}));

    BrokerPipe::Token guessed = data.token;
    guessed[0] ^= 1;
    {
      SCOPED_TRACE("a token the broker never handed out");
      PipeClient client(name);
      ASSERT_TRUE(client.Opened());
      std::vector<uint8_t> message;
      ASSERT_TRUE(BrokerPipe::EncodeRequest({BrokerPipe::kDispatch, guessed, library, u"ping"}, &message));
      ASSERT_TRUE(client.Send(message));
      // Read late, after the broker has closed its end: the refusal is there.
      ::Sleep(500);
      EXPECT_EQ(CO_E_OBJNOTCONNECTED, client.Receive());
      EXPECT_TRUE(client.Closed());
    }
    {
      SCOPED_TRACE("a second object's token on a connection");
      PipeClient client(name);
      EXPECT_EQ(S_OK, client.Exchange({BrokerPipe::kDispatch, data.token, library, u"ping"}));
      EXPECT_EQ(CO_E_OBJNOTCONNECTED, client.Exchange({BrokerPipe::kDispatch, guessed, library, u"ping"}));
      EXPECT_TRUE(client.Closed());
    }
    {
      SCOPED_TRACE("bytes that are no request");
      PipeClient client(name);
      EXPECT_TRUE(client.Send({'G', 'E', 'T', ' ', '/'}));
      EXPECT_EQ(1, client.Receive());
    }
    {
      SCOPED_TRACE("a message over the bound");
      PipeClient client(name);
      std::vector<uint8_t> huge(BrokerPipe::kMaxRequestBytes + (1 << 17), 'x');
      client.Send(huge);  // may fail part-way once the broker has closed its end
      EXPECT_EQ(1, client.Receive());
      EXPECT_NE(std::string::npos, Log().find("sent a message over")) << Log();
    }
    {
      SCOPED_TRACE("more connections than one process may hold");
      std::vector<std::unique_ptr<PipeClient>> clients;
      size_t served = 0;
      for (DWORD i = 0; i < Broker::kMaxConnectionsPerProcess + 2; ++i) {
        clients.push_back(std::make_unique<PipeClient>(name));
        if (clients.back()->Exchange({BrokerPipe::kClaim, data.token, u"", u""}) == S_OK) ++served;
      }
      // The proxy and the holder hold two of the process's connections.
      EXPECT_EQ(Broker::kMaxConnectionsPerProcess - 2, served);
      EXPECT_NE(std::string::npos, Log().find("pipe connections")) << Log();
    }
    {
      SCOPED_TRACE("processes that take every connection the pipe allows");
      std::wstring token;
      for (uint8_t byte : data.token) token += L"0123456789abcdef"[byte >> 4], token += L"0123456789abcdef"[byte & 15];
      ASSERT_TRUE(::SetEnvironmentVariableW(L"TESSALY_HOG_PIPE", name.c_str()));
      ASSERT_TRUE(::SetEnvironmentVariableW(L"TESSALY_HOG_TOKEN", token.c_str()));
      std::vector<std::unique_ptr<TestSupport::ChildProcess>> hogs;
      for (DWORD i = 0; i < Broker::kMaxConnections / Broker::kMaxConnectionsPerProcess; ++i) {
        hogs.push_back(std::make_unique<TestSupport::ChildProcess>(
            TestSupport::ExeFolder() + L"test_broker.exe",
            L"--gtest_also_run_disabled_tests --gtest_filter=PipeHog.DISABLED_HoldsConnections"));
        ASSERT_TRUE(hogs.back()->WaitForLine("held ", 60000)) << hogs.back()->Output();
      }
      // At the cap, a process holding fewer still gets a connection: one of
      // the processes holding the most gives one up.
      PipeClient newcomer(name);
      EXPECT_EQ(S_OK, newcomer.Exchange({BrokerPipe::kDispatch, data.token, library, u"ping"}));
      EXPECT_NE(std::string::npos, Log().find("gives one up")) << Log();
    }
    {
      SCOPED_TRACE("a connection passed on by a process that then ends");
      ASSERT_TRUE(::SetEnvironmentVariableW(L"TESSALY_HOG_PARENT", std::to_wstring(::GetCurrentProcessId()).c_str()));
      TestSupport::ChildProcess child(TestSupport::ExeFolder() + L"test_broker.exe",
                                      L"--gtest_also_run_disabled_tests --gtest_filter=PipeHog.DISABLED_PassesAConnectionOn");
      DWORD exitCode = 1;
      ASSERT_TRUE(child.WaitForExit(60000, exitCode));
      ASSERT_EQ(0u, exitCode) << child.Output();
      const size_t at = child.Output().find("passed ");
      ASSERT_NE(std::string::npos, at) << child.Output();
      PipeClient passed(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(child.Output().substr(at + 7)))));
      // The connection went with the process that opened it: it is not
      // counted against a process ID that may be reused, nor kept.
      EXPECT_TRUE(passed.Closed());
    }
    // The real client is served as before.
    EXPECT_TRUE(Echoes(broker.get(), L"still served"));
  }
  ::CoUninitialize();
}

// The pipe and token a hostile child below is given.
bool HogTarget(std::wstring* name, BrokerPipe::Token* token) {
  wchar_t pipe[256] = {};
  wchar_t hex[64] = {};
  if (::GetEnvironmentVariableW(L"TESSALY_HOG_PIPE", pipe, 256) == 0 ||
      ::GetEnvironmentVariableW(L"TESSALY_HOG_TOKEN", hex, 64) != 2 * BrokerPipe::kTokenBytes) {
    return false;
  }
  *name = pipe;
  for (size_t i = 0; i < token->size(); ++i) {
    (*token)[i] = static_cast<uint8_t>(std::stoul(std::wstring(hex + 2 * i, 2), nullptr, 16));
  }
  return true;
}

// Run by the test above in processes of its own (never by themselves).
// Holds as many connections to the pipe as the broker lets one process
// hold, each naming the object it is given.
TEST(PipeHog, DISABLED_HoldsConnections) {
  std::wstring name;
  BrokerPipe::Token token;
  ASSERT_TRUE(HogTarget(&name, &token));
  std::vector<std::unique_ptr<PipeClient>> held;
  for (DWORD i = 0; i < Broker::kMaxConnectionsPerProcess; ++i) {
    auto client = std::make_unique<PipeClient>(name);
    if (client->Exchange({BrokerPipe::kClaim, token, u"", u""}) == S_OK) held.push_back(std::move(client));
  }
  std::printf("held %zu\n", held.size());
  std::fflush(stdout);
  ::Sleep(120000);  // ended by the test
}

// Opens a connection naming the object, passes it to the test's process
// and ends.
TEST(PipeHog, DISABLED_PassesAConnectionOn) {
  std::wstring name;
  BrokerPipe::Token token;
  ASSERT_TRUE(HogTarget(&name, &token));
  PipeClient client(name);
  ASSERT_EQ(S_OK, client.Exchange({BrokerPipe::kClaim, token, u"", u""}));
  wchar_t parent[16] = {};
  ASSERT_NE(0u, ::GetEnvironmentVariableW(L"TESSALY_HOG_PARENT", parent, 16));
  CvCommon::unique_handle process(::OpenProcess(PROCESS_DUP_HANDLE, FALSE, std::wcstoul(parent, nullptr, 10)));
  HANDLE passed = nullptr;
  ASSERT_TRUE(process && ::DuplicateHandle(::GetCurrentProcess(), client.Handle(), process.get(), &passed, 0, FALSE,
                                           DUPLICATE_SAME_ACCESS));
  std::printf("passed %llu\n", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(passed)));
  std::fflush(stdout);
}

// Broker mode as a process sees it: the host program copied under a name,
// with the Windows version Wine reports to programs of that name.
TEST(BrokerMode, InternetExplorerOnWindows8OrLater) {
  struct Row {
    const wchar_t* image;
    const wchar_t* version;  // HKCU\Software\Wine\AppDefaults\<image> "Version"
    const char* mode;
  } rows[] = {
      {L"iexplore.exe", L"win81", "broker"}, {L"IEXPLORE.EXE", L"win8", "broker"},
      {L"IExplore.exe", L"win10", "broker"}, {L"iexplore.exe", L"win7", "direct"},
      {L"iexplore2.exe", L"win81", "direct"}, {L"TessalyHost.exe", L"win10", "direct"},
  };
  TestSupport::TempFolder folder;
  for (const Row& row : rows) {
    const std::wstring dir = folder / (std::wstring(row.image) + L"-" + row.version);
    const std::wstring exe = TestSupport::CopyHostProgram(dir, row.image);
    TestSupport::ScopedRegKey appDefaults(HKEY_CURRENT_USER, std::wstring(L"Software\\Wine\\AppDefaults\\") + row.image);
    appDefaults.SetString(L"Version", row.version);
    const auto result = TestSupport::RunProcess(exe, L"mode");
    EXPECT_EQ(0u, result.exitCode) << result.output;
    EXPECT_NE(std::string::npos, result.output.find(std::string("mode      ") + row.mode))
        << Narrow(row.image) << " " << Narrow(row.version) << ":\n" << result.output;
  }
}

}  // namespace
