// Tessaly.dll loaded for real: refusal in explorer.exe, folders from the
// toolbar key, and the load-time debug log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CvCommon/UniqueHandle.h"
#include "TestSupport/TestSupport.h"
#include "Tessaly/Interfaces.h"
#include "ToolbarRegistry.h"

using TestSupport::Narrow;

namespace {

// The product key whose productPath the library reads unless the toolbar key names another one.
// The fixture deletes both keys before and after each test.
const wchar_t kProductKey[] = L"SOFTWARE\\Corvane\\Peltra";

std::wstring LibraryPath() { return TestSupport::ExeFolder() + L"Tessaly.dll"; }

// The value of a "name   value" line of the host's report.
std::string ReportLine(const std::string& report, const std::string& name) {
  const size_t at = report.find(name);
  if (at == std::string::npos) return "<missing " + name + ">";
  size_t start = report.find_first_not_of(' ', at + name.size());
  size_t end = report.find_first_of("\r\n", start);
  return report.substr(start, end - start);
}

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, Tessaly::kToolbarKey);
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kProductKey);
  }
  ~ModuleTest() override {
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, Tessaly::kToolbarKey);
    TestSupport::DeleteRegTree(HKEY_LOCAL_MACHINE, kProductKey);
  }
  // Runs the host program. Its "info" argument prints the report lines that ReportLine picks
  // apart.
  TestSupport::ProcessResult Host(const std::wstring& arguments) {
    return TestSupport::RunProcess(TestSupport::ExeFolder() + L"TessalyHost.exe", arguments);
  }
  TestSupport::TempFolder m_folder;
};

TEST_F(ModuleTest, RefusesExplorerInAnyCaseMix) {
  struct Row {
    const wchar_t* image;
    DWORD exitCode;
  } rows[] = {
      {L"explorer.exe", 2}, {L"EXPLORER.EXE", 2}, {L"ExPlOrEr.ExE", 2},
      {L"iexplore.exe", 0}, {L"explorer2.exe", 0}, {L"myexplorer.exe", 0},
  };
  // Each row copies the host program under that image name and loads the library in it. Exit code
  // 2 is expected for explorer.exe in any case mix, and 0 for names that only contain or resemble
  // it.
  for (const Row& row : rows) {
    const std::wstring folder = m_folder / (std::wstring(L"host-") + row.image);
    const std::wstring exe = TestSupport::CopyHostProgram(folder, row.image);
    const auto result = TestSupport::RunProcess(exe, L"load \"" + LibraryPath() + L"\"");
    EXPECT_EQ(row.exitCode, result.exitCode) << Narrow(row.image) << ": " << result.output;
  }
}

TEST_F(ModuleTest, ProductFolderDropsOneTrailingBackslash) {
  struct Row {
    std::wstring stored;
    std::string product;
  } rows[] = {
      {L"C:\\Prod\\Peltra\\", "C:\\Prod\\Peltra"},
      {L"C:\\Prod\\Peltra\\\\", "C:\\Prod\\Peltra\\"},
      {L"C:\\Prod\\Peltra", "C:\\Prod\\Peltra"},
  };
  // Only one trailing backslash is dropped: a stored value ending in two keeps one.
  for (const Row& row : rows) {
    TestSupport::ScopedRegKey product(HKEY_LOCAL_MACHINE, kProductKey);
    product.SetString(L"productPath", row.stored);
    const auto result = Host(L"info");
    ASSERT_EQ(0u, result.exitCode) << result.output;
    EXPECT_EQ(row.product, ReportLine(result.output, "product folder"));
    // The broker library and components paths are built on the trimmed folder.
    EXPECT_EQ(row.product + "\\UIFramework\\Tessaly.dll", ReportLine(result.output, "broker library"));
    EXPECT_EQ(row.product + "\\UIFramework\\Toolbar\\components", ReportLine(result.output, "components folder"));
  }
}

TEST_F(ModuleTest, ToolbarKeyCanNameAnotherProductKey) {
  TestSupport::ScopedRegKey toolbar(HKEY_LOCAL_MACHINE, Tessaly::kToolbarKey);
  // productpath_key and productpath_name redirect the lookup to the InstallDir value under another
  // key.
  toolbar.SetString(L"productpath_key", L"SOFTWARE\\Corvane\\Peltra\\Elsewhere");
  toolbar.SetString(L"productpath_name", L"InstallDir");
  TestSupport::ScopedRegKey other(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Peltra\\Elsewhere");
  other.SetString(L"InstallDir", L"D:\\Other");
  const auto result = Host(L"info");
  EXPECT_EQ("D:\\Other", ReportLine(result.output, "product folder"));
  // With no cvdbg.ini in the components folder, the report shows the debug log off and names the
  // settings file it looked for.
  EXPECT_EQ("off (D:\\Other\\UIFramework\\Toolbar\\components\\cvdbg.ini)", ReportLine(result.output, "debug log"));
}

TEST_F(ModuleTest, LoadTimeLogFollowsTheSettingsFile) {
  const std::wstring components = m_folder / L"UIFramework\\Toolbar\\components";
  // These settings turn the log on. Copying CvDbgLog.dll into the components folder lets the
  // library load the trace library from there.
  TestSupport::WriteFileBytes(components + L"\\cvdbg.ini",
                              "[InteractiveSession]\r\nEnable=1\r\nLevel=0x111\r\n");
  ASSERT_TRUE(::CopyFileW((TestSupport::ExeFolder() + L"CvDbgLog.dll").c_str(),
                          (components + L"\\CvDbgLog.dll").c_str(), FALSE));
  TestSupport::ScopedRegKey product(HKEY_LOCAL_MACHINE, kProductKey);
  // The trailing backslash is trimmed, as the previous test shows.
  product.SetString(L"productPath", m_folder.Path() + L"\\");

  {
    CvCommon::unique_hmodule library(::LoadLibraryW(LibraryPath().c_str()));
    ASSERT_TRUE(library);
    auto newHelper = reinterpret_cast<PFN_tb_newHelper>(
        reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_newHelper")));
    auto deleteHelper = reinterpret_cast<PFN_tb_deleteHelper>(
        reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_deleteHelper")));
    ASSERT_TRUE(newHelper && deleteHelper);
    // Unknown type 7 gives null and writes the logged line checked below; deleteHelper must accept
    // the null object.
    EXPECT_EQ(nullptr, newHelper(7));
    deleteHelper(7, nullptr);
  }  // unloading ends the trace session
  const std::string log = TestSupport::ReadFileBytes(components + L"\\pccVEDevozur.log");
  EXPECT_NE(std::string::npos, log.find("!!! <VEDevozur> tb_newHelper: unknown interface type 7"));
  // Once Tessaly.dll is unloaded, the trace library is no longer loaded either.
  EXPECT_FALSE(::GetModuleHandleW(L"CvDbgLog.dll"));

  // The shipped "quiet" settings keep the trace library unloaded.
  TestSupport::WriteFileBytes(components + L"\\cvdbg.ini",
                              "[InteractiveSession]\r\nEnable=1\r\nLevel=0x00000001\r\n");
  ::DeleteFileW((components + L"\\pccVEDevozur.log").c_str());
  {
    CvCommon::unique_hmodule library(::LoadLibraryW(LibraryPath().c_str()));
    ASSERT_TRUE(library);
    EXPECT_FALSE(::GetModuleHandleW(L"CvDbgLog.dll"));
  }
  // With the quiet settings, no log file is created.
  EXPECT_FALSE(TestSupport::FileExists(components + L"\\pccVEDevozur.log"));
}

// The child side of the test below: Tessaly.dll loaded, then the process
// ends with it loaded, or frees it first.
TEST(ModuleChild, DISABLED_ExitWithTheLibraryLoaded) {
  const HMODULE library = ::LoadLibraryW(LibraryPath().c_str());
  ::ExitProcess(library != nullptr ? 0 : 3);
}
TEST(ModuleChild, DISABLED_FreeTheLibraryThenExit) {
  const HMODULE library = ::LoadLibraryW(LibraryPath().c_str());
  ::ExitProcess(library != nullptr && ::FreeLibrary(library) ? 0 : 3);
}

// With the debug log on, a recording stand-in for the trace library sees
// what the library calls and when. On FreeLibrary the session is ended before
// the trace library goes; at process termination, when the trace library is
// detached first, nothing calls it afterwards.
TEST_F(ModuleTest, TraceLibraryIsNotCalledAfterItsDetach) {
  const std::wstring components = m_folder / L"UIFramework\\Toolbar\\components";
  TestSupport::WriteFileBytes(components + L"\\cvdbg.ini", "[InteractiveSession]\r\nEnable=1\r\nLevel=0x111\r\n");
  ASSERT_TRUE(::CopyFileW((TestSupport::ExeFolder() + L"trace_recorder.dll").c_str(),
                          (components + L"\\CvDbgLog.dll").c_str(), FALSE));
  TestSupport::ScopedRegKey product(HKEY_LOCAL_MACHINE, kProductKey);
  product.SetString(L"productPath", m_folder.Path());

  struct Row {
    const wchar_t* child;
    std::vector<std::string> calls;  // CvDbgTrace left out
  } rows[] = {
      {L"ExitWithTheLibraryLoaded", {"attach", "CvDbgInitialize", "detach at process exit"}},
      {L"FreeTheLibraryThenExit", {"attach", "CvDbgInitialize", "CvDbgUninitialize", "detach on FreeLibrary"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(Narrow(row.child));
    ::DeleteFileW((components + L"\\calls.txt").c_str());
    const auto result = TestSupport::RunProcess(
        TestSupport::ExeFolder() + L"test_tessaly.exe",
        std::wstring(L"--gtest_also_run_disabled_tests --gtest_filter=ModuleChild.DISABLED_") + row.child);
    // A nonzero exit means the child could not load or free the library, so its recorded calls
    // would not mean anything.
    ASSERT_EQ(0u, result.exitCode) << result.output;
    std::vector<std::string> calls;
    for (std::string line : TestSupport::SplitLines(TestSupport::ReadFileBytes(components + L"\\calls.txt"))) {
      // Each line from SplitLines still ends in "\r\n", which is cut before comparing.
      line.resize(line.size() - 2);  // "\r\n"
      if (line != "CvDbgTrace") calls.push_back(line);
    }
    EXPECT_EQ(row.calls, calls);
  }
}

}  // namespace
