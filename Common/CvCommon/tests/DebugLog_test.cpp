// The debug log with the real trace library (CvDbgLog.dll) and real
// settings files.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "CvDbgTrace.h"
#include "TestSupport/TestSupport.h"

using namespace CvCommon;
using TestSupport::Narrow;

namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  DebugLogTest() {
    m_components = m_root / L"components";
    m_logs = m_root / L"logs";
    TestSupport::MakeFolders(m_components);
    ::CopyFileW((TestSupport::ExeFolder() + L"CvDbgLog.dll").c_str(), (m_components + L"\\CvDbgLog.dll").c_str(),
                FALSE);
  }
  ~DebugLogTest() override { TheDebugLog().Uninitialize(); }

  // Writes cvdbg.ini with the same settings in both session sections, plus
  // LogFolder pointing into the test folder.
  void WriteSettings(const std::string& settings) {
    const std::string body = settings + "LogFolder=" + Narrow(m_logs) + "\r\n";
    TestSupport::WriteFileBytes(m_components + L"\\cvdbg.ini",
                                "[InteractiveSession]\r\n" + body + "[ServiceSession]\r\n" + body);
  }
  bool Initialize(const wchar_t* module = L"Mod") {
    return TheDebugLog().Initialize(module, Storage::Key::IniFile(m_components.c_str(), L"\\cvdbg.ini"),
                                    m_components.c_str());
  }
  std::string LogText(const std::wstring& name = L"pccMod.log") {
    return TestSupport::ReadFileBytes(m_logs + L"\\" + name);
  }

  TestSupport::TempFolder m_root;
  std::wstring m_components;
  std::wstring m_logs;
};

TEST_F(DebugLogTest, NoSettingsFileLoadsNothing) {
  EXPECT_FALSE(IsDebugLogWanted(m_root.Path()));
  EXPECT_FALSE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kError, L"x"));
  RunLoadTimeLogSetup(m_root.Path(), m_components, L"Mod");
  EXPECT_FALSE(TheDebugLog().IsInitialized());
  EXPECT_FALSE(::GetModuleHandleW(L"CvDbgLog.dll"));
}

TEST_F(DebugLogTest, PreCheckTable) {
  struct Row {
    const char* settings;
    bool wanted;
  } rows[] = {
      {"Enable=1\r\nLevel=0x00000001\r\n", false},  // the shipped "quiet" file
      {"Level=0x00000001\r\n", false},              // Enable defaults to 1
      {"Enable=1\r\nLevel=0x000000010\r\n", true},  // eleven characters
      {"Enable=1\r\nLevel=0x111\r\n", true},
      {"Enable=0\r\nLevel=0x00000001\r\n", true},   // disabled, but initialized
      {"Enable=1\r\n", false},
  };
  for (const Row& row : rows) {
    TestSupport::WriteFileBytes(m_components + L"\\cvdbg.ini", std::string("[InteractiveSession]\r\n") + row.settings);
    EXPECT_EQ(row.wanted, IsDebugLogWanted(m_root.Path())) << row.settings;
  }
}

TEST_F(DebugLogTest, LevelMaskSelectsLines) {
  WriteSettings("Enable=1\r\nLevel=256\r\n");
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(TheDebugLog().Trace(__FILE__, 10, LogLevel::kError, L"error %d", 1));
  EXPECT_FALSE(TheDebugLog().Trace(__FILE__, 11, LogLevel::kInfo, L"info"));
  EXPECT_FALSE(TheDebugLog().Trace(__FILE__, 12, LogLevel::kTrace, L"trace"));
  EXPECT_TRUE(TheDebugLog().Trace(__FILE__, 13, 0x101, L"mixed"));  // shares a bit: tag "???"
  const auto lines = TestSupport::SplitLines(LogText());
  ASSERT_EQ(2u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("!!! <Mod> error 1 - DebugLog_test.cpp(10)\r\n"));
  EXPECT_NE(std::string::npos, lines[1].find("??? <Mod> mixed"));
}

TEST_F(DebugLogTest, LineFormatByteForByte) {
  WriteSettings("Enable=1\r\nLevel=0x111\r\n");
  ASSERT_TRUE(Initialize());
  TheDebugLog().Trace("C:\\src\\deep/dir\\Source.cpp", 4321, LogLevel::kTrace, L"w %s", L"arg");
  TheDebugLog().Trace("Source.cpp", 1, LogLevel::kInfo, L"i");
  const auto lines = TestSupport::SplitLines(LogText());
  ASSERT_EQ(2u, lines.size());
  const std::regex shape(
      R"(^(\d\d)/(\d\d)/(\d{4}) \d\d:\d\d:\d\d\.\d{3} ([0-9a-f]{4,}):([0-9a-f]{4,}) \.w\. <Mod> w arg - Source\.cpp\(4321\)\r\n$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, shape)) << lines[0];
  SYSTEMTIME now;
  ::GetLocalTime(&now);
  EXPECT_EQ(now.wYear, std::stoi(match[3]));  // day first, then month, then year
  EXPECT_EQ(::GetCurrentProcessId(), std::stoul(match[4], nullptr, 16));
  EXPECT_EQ(::GetCurrentThreadId(), std::stoul(match[5], nullptr, 16));
  EXPECT_NE(std::string::npos, lines[1].find(" @@@ <Mod> i - Source.cpp(1)\r\n"));
}

TEST_F(DebugLogTest, EnableZeroInitializesSilently) {
  WriteSettings("Enable=0\r\nLevel=0x111\r\n");
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(TheDebugLog().IsInitialized());
  EXPECT_TRUE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kError, L"never written"));
  EXPECT_FALSE(::GetModuleHandleW(L"CvDbgLog.dll"));
  EXPECT_FALSE(TestSupport::FileExists(m_logs + L"\\pccMod.log"));
}

TEST_F(DebugLogTest, StreamsScopesAndLongMessages) {
  WriteSettings("Enable=1\r\nLevel=0x111\r\n");
  ASSERT_TRUE(Initialize());
  CV_LOG_STREAM(L"VEDevozur", kWarn) << L"100% sure, " << 42u << L" %s %d";
  { TraceScope scope(L"VEDevozur", "Config", L"CConfig::isFirstLoad", 7); }
  const std::wstring longText(3000, L'x');
  CV_TRACE(LogLevel::kError, L"<%s>", longText.c_str());
  CV_LOG_STREAM(L"VEDevozur", kError) << "narrow " << std::string("text");

  const auto lines = TestSupport::SplitLines(LogText());
  ASSERT_EQ(5u, lines.size());
  EXPECT_NE(std::string::npos, lines[0].find("@@@ <Mod> VEDevozur: [WARN] 100% sure, 42 %s %d - DebugLog_test.cpp("));
  EXPECT_NE(std::string::npos, lines[1].find("@@@ <Mod> [INFO],[VEDevozur], ==> CConfig::isFirstLoad - Config(7)"));
  EXPECT_NE(std::string::npos, lines[2].find("@@@ <Mod> [INFO],[VEDevozur], <== CConfig::isFirstLoad - Config(7)"));
  EXPECT_NE(std::string::npos, lines[3].find("<" + std::string(3000, 'x') + "> - "));
  EXPECT_NE(std::string::npos, lines[4].find("!!! <Mod> VEDevozur: [ERROR] narrow text - "));
}

TEST_F(DebugLogTest, SettingsReachTheTraceLibraryAndLongTextsAreCut) {
  WriteSettings("Enable=1\r\nLevel=256\r\nLogPrefix=tb_\r\nLogFile=custom\r\nLogExtension=txt\r\nLogProcess=1\r\n");
  ASSERT_TRUE(Initialize());
  CV_TRACE(LogLevel::kError, L"one");
  TheDebugLog().Uninitialize();
  const std::wstring name = L"tb_custom_" + std::to_wstring(::GetCurrentProcessId()) + L".txt";
  EXPECT_EQ(1u, TestSupport::SplitLines(LogText(name)).size());

  // A module name longer than its 31-unit field is cut in the init record
  // (which names the file here), but written whole into each line.
  WriteSettings("Enable=1\r\nLevel=256\r\n");
  const std::wstring longModule(40, L'M');
  ASSERT_TRUE(Initialize(longModule.c_str()));
  CV_TRACE(LogLevel::kError, L"two");
  const std::string text = LogText(L"pcc" + std::wstring(31, L'M') + L".log");
  EXPECT_NE(std::string::npos, text.find("<" + std::string(40, 'M') + "> two"));
}

TEST_F(DebugLogTest, UninitializeSilencesAndReinitializeWorks) {
  WriteSettings("Enable=1\r\nLevel=256\r\n");
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(TheDebugLog().Uninitialize());
  EXPECT_FALSE(TheDebugLog().Uninitialize());
  EXPECT_FALSE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kError, L"after"));
  EXPECT_FALSE(::GetModuleHandleW(L"CvDbgLog.dll"));
  ASSERT_TRUE(Initialize());
  EXPECT_TRUE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kError, L"again"));
  // A second Initialize re-reads the level but keeps the session.
  WriteSettings("Enable=1\r\nLevel=16\r\n");
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(16u, TheDebugLog().LevelMask());
  EXPECT_TRUE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kInfo, L"info now"));
  EXPECT_EQ(2u, TestSupport::SplitLines(LogText()).size());
}

TEST_F(DebugLogTest, MissingOrIncompleteTraceLibraryLeavesLogOff) {
  WriteSettings("Enable=1\r\nLevel=256\r\n");
  ::DeleteFileW((m_components + L"\\CvDbgLog.dll").c_str());
  EXPECT_FALSE(Initialize());
  EXPECT_FALSE(TheDebugLog().IsInitialized());

  // A DLL without the three entry points (our host's own Tessaly.dll would
  // do, but any DLL is enough: use the test's copy of a system DLL).
  wchar_t system[MAX_PATH];
  ::GetSystemDirectoryW(system, MAX_PATH);
  ::CopyFileW((std::wstring(system) + L"\\version.dll").c_str(), (m_components + L"\\CvDbgLog.dll").c_str(), FALSE);
  EXPECT_FALSE(Initialize());
  EXPECT_FALSE(TheDebugLog().IsInitialized());
  EXPECT_FALSE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kError, L"x"));
}

TEST_F(DebugLogTest, SectionFollowsTheSession) {
  TestSupport::WriteFileBytes(m_components + L"\\cvdbg.ini",
                              "[InteractiveSession]\r\nEnable=0\r\nLevel=256\r\n"
                              "[ServiceSession]\r\nEnable=0\r\nLevel=1\r\n");
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(IsServiceSession() ? 1u : 256u, TheDebugLog().LevelMask());
  DWORD session = 0;
  ASSERT_TRUE(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
  EXPECT_EQ(session == 0, IsServiceSession());
}

// The debugger's view of a child process: the texts it passed to
// OutputDebugString, in order.
std::vector<std::string> DebugStringsOf(const std::wstring& arguments) {
  wchar_t self[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  std::vector<std::string> texts;
  if (!::CreateProcessW(self, &commandLine[0], nullptr, nullptr, FALSE, DEBUG_ONLY_THIS_PROCESS, nullptr, nullptr,
                        &startup, &process)) {
    return {"<not started>"};
  }
  CvCommon::unique_handle processHandle(process.hProcess), threadHandle(process.hThread);
  for (bool running = true; running;) {
    DEBUG_EVENT event = {};
    if (!::WaitForDebugEvent(&event, 60000)) return {"<no debug event>"};
    DWORD status = DBG_CONTINUE;
    switch (event.dwDebugEventCode) {
      case OUTPUT_DEBUG_STRING_EVENT: {
        const OUTPUT_DEBUG_STRING_INFO& info = event.u.DebugString;
        const size_t unit = info.fUnicode ? sizeof(wchar_t) : 1;
        std::string bytes(info.nDebugStringLength * unit, '\0');
        SIZE_T read = 0;
        ::ReadProcessMemory(process.hProcess, info.lpDebugStringData, &bytes[0], bytes.size(), &read);
        std::string text = info.fUnicode ? Narrow(std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()),
                                                               bytes.size() / sizeof(wchar_t)))
                                         : bytes;
        texts.push_back(text.substr(0, text.find('\0')));
        break;
      }
      case EXCEPTION_DEBUG_EVENT:
        if (event.u.Exception.ExceptionRecord.ExceptionCode != EXCEPTION_BREAKPOINT) status = DBG_EXCEPTION_NOT_HANDLED;
        break;
      case CREATE_PROCESS_DEBUG_EVENT: ::CloseHandle(event.u.CreateProcessInfo.hFile); break;
      case LOAD_DLL_DEBUG_EVENT: ::CloseHandle(event.u.LoadDll.hFile); break;
      case EXIT_PROCESS_DEBUG_EVENT: running = false; break;
      default: break;
    }
    ::ContinueDebugEvent(event.dwProcessId, event.dwThreadId, status);
  }
  return texts;
}

// LogFolder names folders that do not exist yet, several levels deep: the
// trace library makes them all.
TEST_F(DebugLogTest, LogFolderChainIsCreated) {
  const std::wstring rows[] = {
      m_root / L"a\\b\\c\\logs",
      m_root / L"d/e/f",           // the other separator
      m_root.Path() + L"/g\\h/",  // mixed, and a trailing one
  };
  for (const std::wstring& folder : rows) {
    TestSupport::WriteFileBytes(m_components + L"\\cvdbg.ini",
                                "[InteractiveSession]\r\nEnable=1\r\nLevel=256\r\nLogFolder=" + Narrow(folder) + "\r\n");
    ASSERT_TRUE(Initialize()) << Narrow(folder);
    EXPECT_TRUE(TheDebugLog().Trace(__FILE__, __LINE__, LogLevel::kError, L"in a new folder"));
    TheDebugLog().Uninitialize();
    std::wstring file = folder;
    if (file.back() != L'/') file += L"\\";
    EXPECT_NE(std::string::npos, TestSupport::ReadFileBytes(file + L"pccMod.log").find("in a new folder"))
        << Narrow(folder);
  }
}

// A LogFolder below a file cannot be made.
TEST_F(DebugLogTest, DISABLED_ChildLogFolderCannotBeMade) {
  TestSupport::WriteFileBytes(m_root / L"file.txt", "not a folder");
  TestSupport::WriteFileBytes(m_components + L"\\cvdbg.ini", "[InteractiveSession]\r\nEnable=1\r\nLevel=256\r\n"
                                                              "LogFolder=" + Narrow(m_root / L"file.txt\\logs") + "\r\n");
  EXPECT_FALSE(Initialize());
  EXPECT_FALSE(TheDebugLog().IsInitialized());
}

// When the folder cannot be made, the trace library fails with the system's
// error for it and says so once, to the debugger (there is no log to say it
// in); the debug log stays off.
TEST_F(DebugLogTest, UnmakeableLogFolderFailsAndSaysSoOnce) {
  TestSupport::WriteFileBytes(m_root / L"file.txt", "not a folder");
  CvCommon::unique_hmodule library(::LoadLibraryW((m_components + L"\\CvDbgLog.dll").c_str()));
  ASSERT_TRUE(library);
  auto initialize = reinterpret_cast<PFN_CvDbgInitialize>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "CvDbgInitialize")));
  ASSERT_TRUE(initialize);
  CvDbgInitRecord record = {};
  const std::wstring folder = m_root / L"file.txt\\logs\\deeper";
  wcscpy(record.wszLogFolder, folder.c_str());
  wcscpy(record.wszModule, L"Mod");
  CVDBG_SESSION session = 99;
  const DWORD status = initialize(&session, &record);
  EXPECT_TRUE(status == ERROR_PATH_NOT_FOUND || status == ERROR_DIRECTORY) << status;
  EXPECT_EQ(0u, session);

  const std::vector<std::string> texts =
      DebugStringsOf(L"--gtest_also_run_disabled_tests --gtest_filter=DebugLogTest.DISABLED_ChildLogFolderCannotBeMade");
  std::vector<std::string> ours;
  for (const std::string& text : texts) {
    if (text.find("CvDbgLog") != std::string::npos) ours.push_back(text);
  }
  ASSERT_EQ(1u, ours.size()) << testing::PrintToString(texts);
  EXPECT_NE(std::string::npos, ours[0].find("CvDbgLog: cannot create the log folder ")) << ours[0];
  EXPECT_NE(std::string::npos, ours[0].find("file.txt\\logs (error ")) << ours[0];
}

TEST_F(DebugLogTest, ManyThreadsNeverLoseOrInterleaveLines) {
  WriteSettings("Enable=1\r\nLevel=256\r\n");
  ASSERT_TRUE(Initialize());
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) CV_TRACE(LogLevel::kError, L"thread %d line %d %s", t, i, L"payload-payload-payload");
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = TestSupport::SplitLines(LogText());
  ASSERT_EQ(static_cast<size_t>(kThreads * kLines), lines.size());
  const std::regex shape(R"(^.* !!! <Mod> thread (\d) line (\d+) payload-payload-payload - DebugLog_test\.cpp\(\d+\)\r\n$)");
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
    const int thread = std::stoi(match[1]);
    EXPECT_EQ(next[thread]++, std::stoi(match[2]));  // each thread's lines in order
  }
}

}  // namespace
