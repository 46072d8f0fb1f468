#include "CvCommon/DebugLog.h"

#include <cwchar>
#include <memory>

#include "CvCommon/String.h"

namespace CvCommon {

namespace {

DebugLog g_debugLog;

const wchar_t* LevelTag(uint32_t level) {
  switch (level) {
    case LogLevel::kTrace:
      return L".w.";
    case LogLevel::kInfo:
      return L"@@@";
    case LogLevel::kError:
      return L"!!!";
    default:
      return L"???";
  }
}

// Copies `text` into a fixed record field, cutting it to fit (the last unit
// stays NUL).
template <size_t N>
void CopyToField(wchar_t (&field)[N], const std::wstring& text) {
  const size_t count = text.size() < N - 1 ? text.size() : N - 1;
  wmemcpy(field, text.data(), count);
  field[count] = L'\0';
}

const wchar_t* SettingsSection() {
  return IsServiceSession() ? L"ServiceSession" : L"InteractiveSession";
}

std::unique_ptr<Storage::Base> MakeStore(uint32_t type) {
  switch (type) {
    case Storage::Key::kRegistry:
    case Storage::Key::kDefault:
      return std::unique_ptr<Storage::Base>(new Storage::Registry());
    case Storage::Key::kIniFile:
      return std::unique_ptr<Storage::Base>(new Storage::IniFile());
    default:
      return nullptr;
  }
}

// The settings of one Initialize call; values not read keep these defaults.
struct LogSettings {
  bool bEnableRead = false;
  uint32_t uiEnable = 0;
  uint32_t uiLevel = LogLevel::kDefaultMask;
};

// Reads the ten settings into `record` and `settings`. A store failure stops
// the reading; what was read so far stands.
void ReadSettings(Storage::Base& store, const Storage::Key& key, CvDbgInitRecord& record,
                  LogSettings& settings) {
  try {
    store.Open(key, SettingsSection());
    settings.uiEnable = store.ReadDWord(L"Enable", 0);
    settings.bEnableRead = true;
    settings.uiLevel = store.ReadDWord(L"Level", LogLevel::kDefaultMask);
    record.uiLogProcess = store.ReadDWord(L"LogProcess", 0);
    record.uiLogUnitType = store.ReadDWord(L"LogUnitType", 0);
    CopyToField(record.wszLogFolder, store.ReadString(L"LogFolder", L""));
    CopyToField(record.wszLogPrefix, store.ReadString(L"LogPrefix", L"pcc"));
    CopyToField(record.wszLogFile, store.ReadString(L"LogFile", L""));
    CopyToField(record.wszLogExtension, store.ReadString(L"LogExtension", L"log"));
    record.bRobust = store.ReadDWord(L"Robust", 0) != 0 ? 1 : 0;
    record.bDebugger = store.ReadDWord(L"Debugger", 0) != 0 ? 1 : 0;
    const uint8_t closeOnly = Storage::kCloseOnly;
    store.Close(&closeOnly);
  } catch (Storage::Exception* e) {
    delete e;
  }
}

}  // namespace

DebugLog& TheDebugLog() { return g_debugLog; }

bool DebugLog::Initialize(const wchar_t* moduleName, const Storage::Key& settingsKey,
                          const wchar_t* libraryFolder) {
  Synchronize::SingleLock callGuard(&m_callLock);
  try {
    const std::wstring module = moduleName ? moduleName : L"";
    {
      Synchronize::SingleLock stateGuard(&m_stateLock);
      m_wstrModuleName = module;
    }

    CvDbgInitRecord record;
    ZeroMemory(&record, sizeof(record));
    ::GetLocalTime(&record.stInitTime);
    record.bServiceSession = IsServiceSession() ? 1 : 0;
    CopyToField(record.wszModule, module);

    std::unique_ptr<Storage::Base> store = MakeStore(settingsKey.m_uiType);
    if (!store) return false;
    LogSettings settings;
    ReadSettings(*store, settingsKey, record, settings);
    store.reset();

    const bool enabled = settings.bEnableRead && settings.uiEnable != 0;
    bool wasInitialized;
    {
      Synchronize::SingleLock stateGuard(&m_stateLock);
      wasInitialized = m_bInitialized != 0;
      if (!enabled) m_bInitialized = 1;
      m_bEnabled = enabled ? 1 : 0;
      m_uiLevelMask = settings.uiLevel;
    }

    if (!wasInitialized && enabled) {
      if (m_traceLibrary.IsBound() || m_traceLibrary.Module() != nullptr) return false;
      std::wstring path = libraryFolder ? libraryFolder : L"";
      if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
      path += L"CvDbgLog.dll";
      if (!m_traceLibrary.Load(path.c_str())) return false;
      if (!m_traceLibrary.Bind(true)) {
        if (m_traceLibrary.Free()) m_traceLibrary.Bind(false);
        return false;
      }
      CVDBG_SESSION session = 0;
      const DWORD status = m_traceLibrary.pfnInitialize(&session, &record);
      if (status != 0 || session == 0) {
        if (m_traceLibrary.IsBound() && m_traceLibrary.Free()) m_traceLibrary.Bind(false);
        return false;
      }
      m_hSession = session;
    }

    Synchronize::SingleLock stateGuard(&m_stateLock);
    m_bInitialized = 1;
    return true;
  } catch (...) {
    return false;
  }
}

bool DebugLog::Uninitialize() {
  Synchronize::SingleLock callGuard(&m_callLock);
  {
    Synchronize::SingleLock stateGuard(&m_stateLock);
    if (!m_bInitialized) return false;
  }
  if (m_traceLibrary.IsBound()) {
    m_traceLibrary.pfnUninitialize(m_hSession);
    m_hSession = 0;
    if (m_traceLibrary.Free()) m_traceLibrary.Bind(false);
  }
  Synchronize::SingleLock stateGuard(&m_stateLock);
  m_bInitialized = 0;
  m_bEnabled = 0;
  m_uiLevelMask = 0;
  return true;
}

void DebugLog::AbandonAtProcessExit() {
  m_traceLibrary.Abandon();
  m_traceLibrary.Bind(false);
  m_hSession = 0;
  m_bInitialized = 0;
  m_bEnabled = 0;
  m_uiLevelMask = 0;
}

bool DebugLog::IsInitialized() {
  Synchronize::SingleLock stateGuard(&m_stateLock);
  return m_bInitialized != 0;
}

uint32_t DebugLog::LevelMask() {
  Synchronize::SingleLock stateGuard(&m_stateLock);
  return m_uiLevelMask;
}

bool DebugLog::WouldWrite(uint32_t level) {
  Synchronize::SingleLock stateGuard(&m_stateLock);
  return m_bInitialized && m_bEnabled == 1 && (level & m_uiLevelMask) != 0;
}

bool DebugLog::Trace(const char* file, uint32_t line, uint32_t level, const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  const bool result = TraceV(file, line, level, format, args);
  va_end(args);
  return result;
}

bool DebugLog::TraceV(const char* file, uint32_t line, uint32_t level, const wchar_t* format,
                      va_list args) {
  std::wstring module;
  {
    // One short round trip answers the three state questions.
    Synchronize::SingleLock stateGuard(&m_stateLock);
    if (!m_bInitialized) return false;
    if (m_bEnabled != 1) return true;
    if ((level & m_uiLevelMask) == 0) return false;
    try {
      module = m_wstrModuleName;
    } catch (...) {
      return false;
    }
  }
  try {
    std::wstring message;
    try {
      message = String::FormatV(format, args);
    } catch (String::Exception* e) {
      delete e;
    }

    SYSTEMTIME now;
    ::GetLocalTime(&now);
    std::wstring sourceName;
    const char* base = Path::BaseName(file);
    String::MultiByteToWide(base, strlen(base), sourceName, nullptr, CP_THREAD_ACP);

    std::wstring text = String::Format(
        L"%02d/%02d/%04d %02d:%02d:%02d.%03d %04x:%04x %3s <%s> ", now.wDay, now.wMonth, now.wYear,
        now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, ::GetCurrentProcessId(),
        ::GetCurrentThreadId(), LevelTag(level), module.c_str());
    text += message;
    text += String::Format(L" - %s(%lu)\r\n", sourceName.c_str(), static_cast<unsigned long>(line));

    Synchronize::SingleLock callGuard(&m_callLock);
    if (!m_traceLibrary.IsBound()) return false;
    return m_traceLibrary.pfnTrace(m_hSession, &now, text.c_str()) == 0;
  } catch (String::Exception* e) {
    delete e;
    return false;
  } catch (...) {
    return false;
  }
}

bool IsServiceSession() {
  // -1: not asked yet; 0: before NT 5.0 or unknown; else major*100 + minor.
  static volatile LONG s_version = -1;
  LONG version = s_version;
  if (version < 0) {
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    version = ::GetVersionExW(&info) ? static_cast<LONG>(info.dwMajorVersion * 100 + info.dwMinorVersion) : 0;
#pragma GCC diagnostic pop
    ::InterlockedExchange(&s_version, version);
  }
  if (version < 500) return false;

  if (version >= 600) {
    using ProcessIdToSessionIdFn = BOOL(WINAPI*)(DWORD, DWORD*);
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    auto toSession = kernel32 ? reinterpret_cast<ProcessIdToSessionIdFn>(reinterpret_cast<void*>(
                                    ::GetProcAddress(kernel32, "ProcessIdToSessionId")))
                              : nullptr;
    DWORD session = 0xFFFFFFFF;
    return toSession && toSession(::GetCurrentProcessId(), &session) && session == 0;
  }

  // Windows 2000 and XP: a service session means running as LocalSystem.
  using CreateWellKnownSidFn = BOOL(WINAPI*)(WELL_KNOWN_SID_TYPE, PSID, PSID, DWORD*);
  using CheckTokenMembershipFn = BOOL(WINAPI*)(HANDLE, PSID, BOOL*);
  unique_hmodule advapi32(::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!advapi32) return false;
  auto createSid = reinterpret_cast<CreateWellKnownSidFn>(
      reinterpret_cast<void*>(::GetProcAddress(advapi32.get(), "CreateWellKnownSid")));
  auto checkMembership = reinterpret_cast<CheckTokenMembershipFn>(
      reinterpret_cast<void*>(::GetProcAddress(advapi32.get(), "CheckTokenMembership")));
  if (!createSid || !checkMembership) return false;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof(sid);
  BOOL isMember = FALSE;
  return createSid(WinLocalSystemSid, nullptr, sid, &sidSize) &&
         checkMembership(nullptr, sid, &isMember) && isMember;
}

bool IsDebugLogWanted(const std::wstring& toolbarFolder) {
  try {
    const std::wstring folder = toolbarFolder + L"\\components";
    Storage::IniFile settings;
    settings.Open(Storage::Key::IniFile(folder.c_str(), L"cvdbg.ini"), L"InteractiveSession");
    const uint32_t enable = settings.ReadDWord(L"Enable", 1);
    const std::wstring level = settings.ReadString(L"Level", L"0x00000001");
    const uint8_t closeOnly = Storage::kCloseOnly;
    settings.Close(&closeOnly);
    return !(enable != 0 && level == L"0x00000001");
  } catch (Storage::Exception* e) {
    delete e;
    return false;
  } catch (...) {
    return false;
  }
}

void RunLoadTimeLogSetup(const std::wstring& toolbarFolder, const std::wstring& componentsFolder,
                         const wchar_t* moduleName) {
  if (!IsDebugLogWanted(toolbarFolder)) return;
  TheDebugLog().Initialize(moduleName, Storage::Key::IniFile(componentsFolder.c_str(), L"\\cvdbg.ini"),
                           componentsFolder.c_str());
}

TraceScope::TraceScope(const wchar_t* moduleName, const char* file, const wchar_t* functionName,
                       uint32_t line)
    : m_pwszModule(moduleName ? moduleName : L""),
      m_pszFile(file),
      m_pwszFunction(functionName ? functionName : L""),
      m_uiLine(line) {
  TheDebugLog().Trace(m_pszFile, m_uiLine, LogLevel::kInfo, L"[INFO],[%s], ==> %s", m_pwszModule,
                      m_pwszFunction);
}

TraceScope::~TraceScope() {
  TheDebugLog().Trace(m_pszFile, m_uiLine, LogLevel::kInfo, L"[INFO],[%s], <== %s", m_pwszModule,
                      m_pwszFunction);
}

LogStream::LogStream(const wchar_t* moduleName, const char* file, uint32_t line, Kind kind)
    : m_pszFile(file), m_uiLine(line), m_uiLevel(LevelOf(kind)) {
  m_stream << (moduleName ? moduleName : L"");
  switch (kind) {
    case kInfo:
      m_stream << L": [INFO] ";
      break;
    case kWarn:
      m_stream << L": [WARN] ";
      break;
    case kError:
      m_stream << L": [ERROR] ";
      break;
  }
}

LogStream::~LogStream() {
  try {
    const std::wstring collected = m_stream.str();
    std::wstring format;
    format.reserve(collected.size() + 8);
    for (wchar_t c : collected) {
      format.push_back(c);
      if (c == L'%') format.push_back(L'%');
    }
    TheDebugLog().Trace(m_pszFile, m_uiLine, m_uiLevel, format.c_str());
  } catch (...) {
  }
}

LogStream& LogStream::operator<<(const wchar_t* text) {
  m_stream << (text ? text : L"(null)");
  return *this;
}

LogStream& LogStream::operator<<(const char* text) {
  return *this << std::string(text ? text : "(null)");
}

LogStream& LogStream::operator<<(const std::string& text) {
  std::wstring wide;
  if (String::MultiByteToWide(text.data(), text.size(), wide, nullptr, CP_ACP)) m_stream << wide;
  return *this;
}

void ReportStorageException(Storage::Exception* exception, const char* file, uint32_t line) {
  ExceptionPtr<Storage::Exception> owned(exception);
  if (!owned) return;
  TheDebugLog().Trace(file, line, LogLevel::kError, L"CvCommon::Storage::Exception - ln(%u), er(0x%08X)",
                      owned->Line(), owned->Code());
}

}  // namespace CvCommon
