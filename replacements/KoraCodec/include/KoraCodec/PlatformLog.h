// The service-platform client's log channel, over the platform's debug log
// library (Log_*).
//
// A message of severity s for module m is built and written only when the
// library has a default log server whose level L for m satisfies
// 1 <= L <= s. Severities used: 2 entry/exit, 3-4 progress notes,
// 5 failures, 6 one severe case.
//
//   KORA_LOG(L"ZKOuterClientLibrary", 5) << L"CreateContext fail, err=" << status;
//   KORA_TRACE_SCOPE(L"ZKOuterClientLibrary", L"CKoraClientHelper::Init");
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "KoraLog.h"

namespace Kora {

// The default log server's handle when a message of `severity` for `module`
// is to be written; null otherwise (also while KoraLog.dll cannot be used).
KORA_LOG_HANDLE PlatformLogWanted(const wchar_t* module, uint32_t severity);

// Collects one message (UTF-16) and hands it to Log_Flush when destroyed.
class PlatformLogRecord {
 public:
  PlatformLogRecord(KORA_LOG_HANDLE handle, const wchar_t* module, uint32_t severity, const char* file,
                    uint32_t line);
  ~PlatformLogRecord();
  PlatformLogRecord(const PlatformLogRecord&) = delete;
  PlatformLogRecord& operator=(const PlatformLogRecord&) = delete;

  PlatformLogRecord& operator<<(const wchar_t* text);      // null: "(NULL)"
  PlatformLogRecord& operator<<(const std::wstring& text);
  PlatformLogRecord& operator<<(const char* text);         // ANSI code page; null: "(NULL)"
  PlatformLogRecord& operator<<(const std::string& text);
  PlatformLogRecord& operator<<(bool flag);                // "1" / "0"
  // Numbers as "0x" and lowercase hexadecimal digits, or "0".
  template <typename T, typename = std::enable_if_t<std::is_integral<T>::value && !std::is_same<T, bool>::value &&
                                                    !std::is_same<T, char>::value && !std::is_same<T, wchar_t>::value>>
  PlatformLogRecord& operator<<(T value) {
    return AppendNumber(static_cast<uint64_t>(static_cast<std::make_unsigned_t<T>>(value)));
  }

 private:
  PlatformLogRecord& AppendNumber(uint64_t value);
  void AppendWide(const wchar_t* text, size_t length);

  KORA_LOG_HANDLE m_handle;
  std::wstring m_wstrModule;
  uint32_t m_uiSeverity;
  std::wstring m_wstrFile;
  uint32_t m_uiLine;
  std::vector<uint8_t> m_text;  // UTF-16 bytes
};

// "==> <function>" at severity 2 when made, "<== <function>" (line 0) when gone.
class PlatformTraceScope {
 public:
  PlatformTraceScope(const wchar_t* module, const wchar_t* function, const char* file, uint32_t line);
  ~PlatformTraceScope();
  PlatformTraceScope(const PlatformTraceScope&) = delete;
  PlatformTraceScope& operator=(const PlatformTraceScope&) = delete;

 private:
  const wchar_t* m_pwszModule;
  const wchar_t* m_pwszFunction;
  const char* m_pszFile;
};

}  // namespace Kora

#define KORA_LOG(module, severity)                                                                \
  for (KORA_LOG_HANDLE kora_log_handle_ = ::Kora::PlatformLogWanted((module), (severity));        \
       kora_log_handle_ != nullptr; kora_log_handle_ = nullptr)                                   \
  ::Kora::PlatformLogRecord(kora_log_handle_, (module), (severity), __FILE__, __LINE__)

#define KORA_TRACE_SCOPE_JOIN2(a, b) a##b
#define KORA_TRACE_SCOPE_JOIN(a, b) KORA_TRACE_SCOPE_JOIN2(a, b)
#define KORA_TRACE_SCOPE(module, function) \
  ::Kora::PlatformTraceScope KORA_TRACE_SCOPE_JOIN(kora_scope_, __LINE__)((module), (function), __FILE__, __LINE__)
