/*
 * Logs through the platform log library. PlatformLogWanted decides whether a message of a given
 * severity for a module should be built at all. PlatformLogRecord gathers text as UTF-16 bytes and
 * passes them to Log_Flush in its destructor. PlatformTraceScope writes an entry line and an exit
 * line at severity 2 around a scope, building each record from a handle that PlatformLogWanted
 * returned.
 */
#include "KoraCodec/PlatformLog.h"

#include <windows.h>

#include <cstring>

#include "CvCommon/String.h"
#include "KoraCodec/PlatformLibraries.h"

namespace Kora {

KORA_LOG_HANDLE PlatformLogWanted(const wchar_t* module, uint32_t severity) {
  // Without the log library there is no log; the message is not built.
  if (!PlatformLibrariesReady(kKoraLog)) return nullptr;
  KORA_LOG_HANDLE handle = Log_GetDefaultHandle();
  if (handle == nullptr) return nullptr;
  const uint32_t level = Log_GetLogLevel(handle, module);
  // A module level of 0 never logs; level 3 lets severities 3 and 5 through but not 2.
  return level >= 1 && level <= severity ? handle : nullptr;
}

PlatformLogRecord::PlatformLogRecord(KORA_LOG_HANDLE handle, const wchar_t* module, uint32_t severity,
                                     const char* file, uint32_t line)
    : m_handle(handle), m_wstrModule(module ? module : L""), m_uiSeverity(severity), m_uiLine(line) {
  // Only the base name of the source file is kept, widened with the ANSI code page.
  const char* base = CvCommon::Path::BaseName(file);
  CvCommon::String::MultiByteToWide(base, strlen(base), m_wstrFile, nullptr, CP_ACP);
}

PlatformLogRecord::~PlatformLogRecord() {
  // The length is in bytes, and empty text goes out as a null pointer with length 0.
  Log_Flush(m_handle, m_wstrModule.c_str(), m_uiSeverity, m_wstrFile.c_str(), m_uiLine,
            m_text.empty() ? nullptr : m_text.data(), static_cast<uint32_t>(m_text.size()));
}

void PlatformLogRecord::AppendWide(const wchar_t* text, size_t length) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(text);
  m_text.insert(m_text.end(), bytes, bytes + length * sizeof(wchar_t));
}

PlatformLogRecord& PlatformLogRecord::operator<<(const wchar_t* text) {
  if (text == nullptr) text = L"(NULL)";
  AppendWide(text, wcslen(text));
  return *this;
}

PlatformLogRecord& PlatformLogRecord::operator<<(const std::wstring& text) {
  AppendWide(text.data(), text.size());
  return *this;
}

PlatformLogRecord& PlatformLogRecord::operator<<(const char* text) {
  if (text == nullptr) return *this << L"(NULL)";
  return *this << std::string(text);
}

PlatformLogRecord& PlatformLogRecord::operator<<(const std::string& text) {
  std::wstring wide;
  if (CvCommon::String::MultiByteToWide(text.data(), text.size(), wide, nullptr, CP_ACP)) {
    return *this << wide;
  }
  // The record can then hold narrow bytes among the wide ones.
  m_text.insert(m_text.end(), text.begin(), text.end());  // conversion failed: the raw bytes
  return *this;
}

PlatformLogRecord& PlatformLogRecord::operator<<(bool flag) { return *this << (flag ? L"1" : L"0"); }

PlatformLogRecord& PlatformLogRecord::AppendNumber(uint64_t value) {
  if (value == 0) return *this << L"0";
  wchar_t digits[19];
  int count = 0;
  while (value != 0) {
    // Digits are produced lowest first and reversed below, so 255 becomes "0xff"; 16 hex digits
    // cover any uint64_t.
    digits[count++] = L"0123456789abcdef"[value & 0xF];
    value >>= 4;
  }
  std::wstring text = L"0x";
  while (count > 0) text.push_back(digits[--count]);
  return *this << text;
}

PlatformTraceScope::PlatformTraceScope(const wchar_t* module, const wchar_t* function, const char* file,
                                       uint32_t line)
    : m_pwszModule(module), m_pwszFunction(function ? function : L""), m_pszFile(file) {
  if (KORA_LOG_HANDLE handle = PlatformLogWanted(m_pwszModule, 2)) {
    PlatformLogRecord(handle, m_pwszModule, 2, m_pszFile, line) << L"==> " << m_pwszFunction;
  }
}

PlatformTraceScope::~PlatformTraceScope() {
  if (KORA_LOG_HANDLE handle = PlatformLogWanted(m_pwszModule, 2)) {
    PlatformLogRecord(handle, m_pwszModule, 2, m_pszFile, 0) << L"<== " << m_pwszFunction;
  }
}

}  // namespace Kora
