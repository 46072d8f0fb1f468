// Loading the library from anywhere. A host program in a folder of its own
// (PlainHost.exe, which imports nothing of ours) loads Tessaly.dll, or
// KoraCli.dll, by its full path with a plain LoadLibraryW, as a browser
// add-on does. The platform's libraries must come from beside the library
// and from nowhere else: a recording stand-in (load_recorder.dll) sits under
// their names in the host's current folder and in a folder at the head of
// PATH, and must never be loaded. A platform library missing beside the
// library fails what needs it the way an absent service does, and nothing
// else.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "TestSupport/LocalHttpServer.h"
#include "TestSupport/TestSupport.h"

namespace {

using TestSupport::Narrow;

const wchar_t* const kPlatformLibraries[] = {L"KoraCli.dll", L"KoraMsg.dll", L"KoraJson.dll", L"KoraLog.dll"};

// For the children this process starts: `currentFolder` as their current
// folder, `pathFolder` first on their PATH, and a service pipe nothing
// serves (so the mail path's answer does not depend on other tests'
// services). Everything comes back when the object goes.
class HostEnvironment {
 public:
  HostEnvironment(const std::wstring& currentFolder, const std::wstring& pathFolder) {
    wchar_t folder[MAX_PATH] = {};
    ::GetCurrentDirectoryW(MAX_PATH, folder);
    m_previousFolder = folder;
    Save(L"PATH", m_previousPath, m_hadPath);
    Save(L"KORA_SERVICE_PIPE", m_previousPipe, m_hadPipe);
    ::SetCurrentDirectoryW(currentFolder.c_str());
    ::SetEnvironmentVariableW(L"PATH", (pathFolder + L";" + m_previousPath).c_str());
    ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE",
                              (L"\\\\.\\pipe\\TessalyLoadingTest-" + std::to_wstring(::GetCurrentProcessId())).c_str());
  }
  ~HostEnvironment() {
    ::SetCurrentDirectoryW(m_previousFolder.c_str());
    ::SetEnvironmentVariableW(L"PATH", m_hadPath ? m_previousPath.c_str() : nullptr);
    ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", m_hadPipe ? m_previousPipe.c_str() : nullptr);
  }
  HostEnvironment(const HostEnvironment&) = delete;
  HostEnvironment& operator=(const HostEnvironment&) = delete;

 private:
  static void Save(const wchar_t* name, std::wstring& value, bool& present) {
    const DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
    present = size > 0;
    if (!present) return;
    value.resize(size);
    value.resize(::GetEnvironmentVariableW(name, &value[0], size));
  }

  std::wstring m_previousFolder;
  std::wstring m_previousPath;
  std::wstring m_previousPipe;
  bool m_hadPath = false;
  bool m_hadPipe = false;
};

// The host's "name<TAB>value" lines.
struct HostRun {
  DWORD exitCode = 0;
  std::map<std::string, std::string> report;
  std::string output;

  std::string operator[](const std::string& name) const {
    const auto found = report.find(name);
    return found == report.end() ? "<missing " + name + ">" : found->second;
  }
};

// <root>\UIFramework holds the library and the platform's libraries,
// <root>\host the host program, <root>\downloads (the host's current folder)
// and <root>\onpath (first on its PATH) the planted stand-ins.
class LibraryLoadingTest : public ::testing::Test {
 protected:
  LibraryLoadingTest()
      : m_uiFramework(m_root / L"UIFramework"),
        m_downloads(m_root / L"downloads"),
        m_onPath(m_root / L"onpath"),
        m_host(m_root / L"host\\PlainHost.exe"),
        m_server([](const TestSupport::HttpExchange&) { return TestSupport::HttpReply(); }) {}

  void SetUp() override {
    const std::wstring bin = TestSupport::ExeFolder();
    for (const std::wstring& folder : {m_uiFramework, m_downloads, m_onPath, m_root / L"host"}) {
      TestSupport::MakeFolders(folder);
    }
    ASSERT_TRUE(::CopyFileW((bin + L"PlainHost.exe").c_str(), m_host.c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW((bin + L"Tessaly.dll").c_str(), (m_uiFramework + L"\\Tessaly.dll").c_str(), FALSE));
    for (const wchar_t* name : kPlatformLibraries) {
      ASSERT_TRUE(::CopyFileW((bin + name).c_str(), (m_uiFramework + L"\\" + name).c_str(), FALSE));
      for (const std::wstring& folder : {m_downloads, m_onPath}) {
        ASSERT_TRUE(::CopyFileW((bin + L"load_recorder.dll").c_str(), (folder + L"\\" + name).c_str(), FALSE));
      }
    }
  }

  HostRun Host(const std::wstring& library, bool withConnection = true) {
    HostEnvironment environment(m_downloads, m_onPath);
    std::wstring arguments = L"\"" + m_uiFramework + L"\\" + library + L"\"";
    if (withConnection) arguments += L" " + m_server.Url(L"/ok");
    const TestSupport::ProcessResult result = TestSupport::RunProcess(m_host, arguments);
    HostRun run;
    run.exitCode = result.exitCode;
    run.output = result.output;
    for (std::string line : TestSupport::SplitLines(result.output)) {
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      const size_t tab = line.find('\t');
      if (tab != std::string::npos) run.report[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return run;
  }

  // The records of every planted stand-in that was loaded ("" when none was).
  std::string PlantedLoads() const {
    std::string loads;
    for (const std::wstring& folder : {m_downloads, m_onPath}) {
      for (const wchar_t* name : kPlatformLibraries) {
        const std::wstring record = folder + L"\\" + name + L".loaded";
        if (TestSupport::FileExists(record)) loads += Narrow(record) + ": " + TestSupport::ReadFileBytes(record);
      }
    }
    return loads;
  }

  // "-" when the host found `name` not loaded, else where it came from.
  std::string Module(const HostRun& run, const wchar_t* name) const { return run["module " + Narrow(name)]; }
  std::string Beside(const wchar_t* name) const { return Narrow(m_uiFramework + L"\\" + name); }

  void RemoveFromInstallation(const wchar_t* name) {
    ASSERT_TRUE(::DeleteFileW((m_uiFramework + L"\\" + name).c_str())) << Narrow(name);
  }

  TestSupport::TempFolder m_root;
  const std::wstring m_uiFramework;
  const std::wstring m_downloads;
  const std::wstring m_onPath;
  const std::wstring m_host;
  TestSupport::LocalHttpServer m_server;
};

// Module paths compare without regard to case (the loader may report the
// file system's spelling).
::testing::AssertionResult SamePath(const std::string& actual, const std::string& expected) {
  if (_stricmp(actual.c_str(), expected.c_str()) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << actual << " is not " << expected;
}

TEST_F(LibraryLoadingTest, HostElsewhereGetsEveryTypeAndBothProxyExports) {
  const HostRun run = Host(L"Tessaly.dll");
  ASSERT_EQ(0u, run.exitCode) << run.output;
  EXPECT_EQ("1", run["loaded"]);
  for (int type = 1; type <= 5; ++type) EXPECT_EQ("made", run["helper " + std::to_string(type)]) << type;
  EXPECT_EQ("0 0", run["proxy"]);  // the prefix's settings name no proxy
  EXPECT_EQ("1", run["connection"]);
  EXPECT_EQ(1u, m_server.Requests().size());
  // No service answers here: the mail and the rating fail as without one.
  EXPECT_EQ("0 0xE0FF0021", run["mail"]);
  EXPECT_EQ("0 0", run["rating"]);  // score 0, Nolink
  // The mail path used all four, each from beside the library.
  for (const wchar_t* name : kPlatformLibraries) EXPECT_TRUE(SamePath(Module(run, name), Beside(name)));
  EXPECT_EQ("", PlantedLoads());
}

TEST_F(LibraryLoadingTest, MissingPlatformLibraryFailsLikeAnAbsentService) {
  struct Row {
    const wchar_t* missing;
    const char* mail;  // the dispatcher's result and the reply's status
  } rows[] = {
      {L"KoraCli.dll", "0 0xE0FF0021"},
      {L"KoraMsg.dll", "0 0xE0FF0021"},
      {L"KoraLog.dll", "0 0xE0FF0021"},
      // Without the JSON library the request cannot even be read: dropped.
      {L"KoraJson.dll", "1 none"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.missing));
    const std::wstring kept = m_root / L"kept.dll";
    ASSERT_TRUE(::MoveFileW((m_uiFramework + L"\\" + row.missing).c_str(), kept.c_str()));
    const HostRun run = Host(L"Tessaly.dll");
    ASSERT_TRUE(::MoveFileW(kept.c_str(), (m_uiFramework + L"\\" + row.missing).c_str()));

    ASSERT_EQ(0u, run.exitCode) << run.output;  // the process lives
    for (int type = 1; type <= 5; ++type) EXPECT_EQ("made", run["helper " + std::to_string(type)]) << type;
    EXPECT_EQ("0 0", run["proxy"]);
    EXPECT_EQ("1", run["connection"]);
    EXPECT_EQ(row.mail, run["mail"]);
    EXPECT_EQ("0 0", run["rating"]);  // as a failed service query
    EXPECT_EQ("-", Module(run, row.missing));
    for (const wchar_t* name : kPlatformLibraries) {
      const std::string module = Module(run, name);
      if (module != "-") {
        EXPECT_TRUE(SamePath(module, Beside(name)));
      }
    }
    EXPECT_EQ("", PlantedLoads());
  }
}

TEST_F(LibraryLoadingTest, ClientLibraryFindsItsOwnLibrariesBesideItself) {
  struct Row {
    const wchar_t* missing;
    const char* client;  // KORA_CLI_CreateDataHandle's status
  } rows[] = {
      {nullptr, "0x20FF0000"},
      {L"KoraMsg.dll", "0xE0FF0021"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.missing ? Narrow(row.missing) : "none missing");
    if (row.missing) RemoveFromInstallation(row.missing);
    const HostRun run = Host(L"KoraCli.dll", false);
    ASSERT_EQ(0u, run.exitCode) << run.output;
    EXPECT_EQ("1", run["loaded"]);
    EXPECT_EQ(row.client, run["client"]);
    if (row.missing) {
      EXPECT_EQ("-", Module(run, row.missing));
    } else {
      EXPECT_TRUE(SamePath(Module(run, L"KoraMsg.dll"), Beside(L"KoraMsg.dll")));
    }
    EXPECT_EQ("", PlantedLoads());
  }
}

}  // namespace
