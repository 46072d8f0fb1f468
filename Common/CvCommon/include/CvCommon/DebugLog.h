// The process-wide debug log.
//
// `TheDebugLog()` is switched on by a small settings store (normally
// "cvdbg.ini" in the components folder) and hands every finished line to the
// debug trace library, CvDbgLog.dll, loaded from the same folder at run time.
// Without settings nothing is loaded and every call returns at once; with the
// log on but a level masked, a call takes one short lock and formats nothing.
//
// Any thread may call Trace at any time. Locks, in the order they may be
// taken: the call lock (Initialize, Uninitialize, the calls into the trace
// library), then the state lock (the initialized/enabled flags, the level
// mask and the module name). Trace never holds both.
#pragma once

#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <sstream>
#include <string>

#include "CvCommon/Exception.h"
#include "CvCommon/Library.h"
#include "CvCommon/Storage.h"
#include "CvCommon/Synchronize.h"

namespace CvCommon {

namespace LogLevel {
constexpr uint32_t kTrace = 0x1;    // ".w." common-library entry with arguments
constexpr uint32_t kInfo = 0x10;    // "@@@" information, [INFO]/[WARN], toolbar entry/exit
constexpr uint32_t kError = 0x100;  // "!!!" errors
constexpr uint32_t kDefaultMask = 0x100;
}  // namespace LogLevel

class DebugLog {
 public:
  DebugLog() = default;
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;

  // Reads the settings from `settingsKey` (type 1: INI file, 0 or 4:
  // registry) and, when "Enable" is on for the first time, loads
  // CvDbgLog.dll from `libraryFolder` and opens a trace session. A later
  // call re-reads the module name, "Enable" and "Level" only.
  bool Initialize(const wchar_t* moduleName, const Storage::Key& settingsKey,
                  const wchar_t* libraryFolder);
  // Ends the session and unloads the library; false when not initialized.
  bool Uninitialize();
  // At process termination: switches the log off and forgets the trace
  // library and its session without calling or freeing it (it may already
  // be detached). Takes no lock: the process's other threads are gone, and
  // may have left one held.
  void AbandonAtProcessExit();

  // Writes one line when the log is on and `level` shares a bit with the
  // level mask. `file` is a source path (only its base name is written);
  // `format` is a wide printf format. The result is advisory.
  bool Trace(const char* file, uint32_t line, uint32_t level, const wchar_t* format, ...);
  bool TraceV(const char* file, uint32_t line, uint32_t level, const wchar_t* format, va_list args);

  // True when a Trace at `level` would reach the trace library; lets callers
  // skip building a message nobody will see.
  bool WouldWrite(uint32_t level);

  bool IsInitialized();
  uint32_t LevelMask();

 private:
  // Guarded by m_stateLock.
  uint8_t m_bInitialized = 0;
  uint8_t m_bEnabled = 0;
  uint32_t m_uiLevelMask = LogLevel::kDefaultMask;
  std::wstring m_wstrModuleName;
  Synchronize::CriticalSection m_stateLock;

  // Guarded by m_callLock.
  Library::CvDbg m_traceLibrary;
  CVDBG_SESSION m_hSession = 0;
  Synchronize::CriticalSection m_callLock;
};

// The one debug log of the process.
DebugLog& TheDebugLog();

// True when the process runs in session 0 (or, before Windows Vista, as
// LocalSystem). Asks the system version once.
bool IsServiceSession();

// The load-time pre-check: reads "<toolbarFolder>\components\cvdbg.ini",
// section "InteractiveSession". False when the file is absent, when the
// store fails, or when "Enable" is non-zero and "Level" is exactly
// "0x00000001"; true otherwise.
bool IsDebugLogWanted(const std::wstring& toolbarFolder);

// Load-time setup: when IsDebugLogWanted, initializes the log for
// `componentsFolder` (settings "\cvdbg.ini" there, CvDbgLog.dll there).
void RunLoadTimeLogSetup(const std::wstring& toolbarFolder, const std::wstring& componentsFolder,
                         const wchar_t* moduleName);

// Writes the entry line on construction and the exit line on destruction:
// "[INFO],[<module>], ==> <function>" / "... <== <function>", level 0x10.
class TraceScope {
 public:
  TraceScope(const wchar_t* moduleName, const char* file, const wchar_t* functionName, uint32_t line);
  ~TraceScope();
  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

 private:
  const wchar_t* m_pwszModule;
  const char* m_pszFile;
  const wchar_t* m_pwszFunction;
  uint32_t m_uiLine;
};

// Collects "<module>: [INFO] <message...>" and traces it when destroyed, with
// every "%" doubled so the text passes the formatter unchanged.
class LogStream {
 public:
  enum Kind { kInfo, kWarn, kError };
  static uint32_t LevelOf(Kind kind) { return kind == kError ? LogLevel::kError : LogLevel::kInfo; }

  LogStream(const wchar_t* moduleName, const char* file, uint32_t line, Kind kind);
  ~LogStream();
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;

  template <typename T>
  LogStream& operator<<(const T& value) {
    m_stream << value;
    return *this;
  }
  LogStream& operator<<(const wchar_t* text);
  LogStream& operator<<(const char* text);        // ANSI code page
  LogStream& operator<<(const std::string& text);  // ANSI code page

 private:
  std::wostringstream m_stream;
  const char* m_pszFile;
  uint32_t m_uiLine;
  uint32_t m_uiLevel;
};

// Logs a caught storage exception ("CvCommon::Storage::Exception - ln(%u),
// er(0x%08X)" at level 0x100) and deletes it.
void ReportStorageException(Storage::Exception* exception, const char* file, uint32_t line);

}  // namespace CvCommon

// A trace line with the caller's file and line.
#define CV_TRACE(level, ...) ::CvCommon::TheDebugLog().Trace(__FILE__, __LINE__, (level), __VA_ARGS__)

// A LogStream that is only built when its line would be written:
//   CV_LOG_STREAM(L"VEDevozur", kInfo) << L"Open " << path << L" failed";
#define CV_LOG_STREAM(module, kind)                                                          \
  for (bool cv_log_once_ = ::CvCommon::TheDebugLog().WouldWrite(                             \
           ::CvCommon::LogStream::LevelOf(::CvCommon::LogStream::kind));                      \
       cv_log_once_; cv_log_once_ = false)                                                   \
  ::CvCommon::LogStream((module), __FILE__, __LINE__, ::CvCommon::LogStream::kind)

#define CV_REPORT_STORAGE_EXCEPTION(e) ::CvCommon::ReportStorageException((e), __FILE__, __LINE__)
