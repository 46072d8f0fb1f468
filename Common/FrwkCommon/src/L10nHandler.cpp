#include "FrwkCommon/L10nHandler.h"

#include <windows.h>

#include <cwctype>
#include <new>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Storage.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "FrwkCommon/IniText.h"
#include "FrwkCommon/Utility.h"
#include "FrwkLog.h"

namespace Frwk {
namespace Utility {

namespace {

using CvCommon::LogLevel::kError;
using CvCommon::LogLevel::kInfo;

// No string table comes near this; a larger file is refused, not read.
constexpr ULONGLONG kMaxTableBytes = 64ull * 1024 * 1024;

#define L10N_TRACE(level, ...) CvCommon::TheDebugLog().Trace(kL10nSource, __LINE__, (level), __VA_ARGS__)

bool Exists(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  CvCommon::unique_hfind find(::FindFirstFileW(path.c_str(), &data));
  return static_cast<bool>(find);
}

bool FolderExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// "X:\..." or "\\server\..." (either separator): a path that does not depend
// on the current folder or drive.
bool IsFullPath(const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && separator(path[2])) return true;
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

std::wstring ToWide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// A section name from the file (UTF-8) as wide text; ANSI when not UTF-8.
std::wstring SectionNameToWide(const std::string& name) {
  std::u16string utf16;
  if (IniText::Utf8ToUtf16(name, utf16)) return ToWide(utf16);
  std::wstring wide;
  CvCommon::String::MultiByteToWide(name.data(), name.size(), wide, nullptr, CP_ACP);
  return wide;
}

void DumpSections(const std::map<std::wstring, CL10nHandler::Section>& sections) {
  if (!CvCommon::TheDebugLog().WouldWrite(kInfo)) return;
  for (const auto& section : sections) {
    L10N_TRACE(kInfo, L"[%s]", section.first.c_str());
    for (const auto& entry : section.second) {
      L10N_TRACE(kInfo, L"%s=%s", entry.first.c_str(), entry.second.c_str());
    }
  }
}

}  // namespace

void CIniHandler::Load(const std::wstring& path) {
  m_lines.clear();
  CvCommon::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    L10N_TRACE(kError, L"Failed to open file(%s)", path.c_str());
    return;
  }
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart == 0) {
    L10N_TRACE(kError, L"Failed to get file(%s) info", path.c_str());
    return;
  }
  const ULONGLONG bytes = static_cast<ULONGLONG>(size.QuadPart);
  std::string buffer;
  try {
    if (bytes > kMaxTableBytes) throw std::bad_alloc();
    buffer.resize(static_cast<size_t>(bytes));
  } catch (const std::bad_alloc&) {
    L10N_TRACE(kError, L"Failed to allocate memory, size=%u", static_cast<unsigned>(bytes));
    return;
  }
  DWORD read = 0;
  if (!::ReadFile(file.get(), &buffer[0], static_cast<DWORD>(buffer.size()), &read, nullptr) ||
      read != buffer.size()) {
    L10N_TRACE(kError, L"Failed to read file nResult=%u st.st_size=%u", static_cast<unsigned>(read),
               static_cast<unsigned>(bytes));
    return;
  }
  m_lines = IniText::SplitLines(buffer);
}

CL10nHandler::CL10nHandler() : m_wstrFileName(L"StringTable.ini") {
  m_wstrFolder = GetProcessFolder() + L"L10N\\en-us\\";
}

void CL10nHandler::SetFolder(const std::wstring& folder) {
  m_wstrFolder = folder;
  CvCommon::Path::AppendBackslash(m_wstrFolder);
}

bool CL10nHandler::exists() const { return Exists(m_wstrFolder + m_wstrFileName); }

bool CL10nHandler::loadSection(const std::wstring& section) {
  try {
    CIniHandler ini;
    ini.Load(m_wstrFolder + m_wstrFileName);
    m_sections.clear();

    // The sections to read, found in one pass over the lines: the named one,
    // or all of them (each under its first header).
    const std::vector<std::string>& lines = ini.Lines();
    std::vector<IniText::SectionSpan> spans;
    if (!section.empty()) {
      std::string narrow;
      CvCommon::String::WideToMultiByte(section, CP_OEMCP, narrow);
      for (const IniText::SectionSpan& span : IniText::Sections(lines)) {
        if (span.name == narrow) spans.push_back(span);
      }
      if (spans.empty()) spans.push_back(IniText::SectionSpan{narrow, 0, 0});  // not there: no lines
    } else {
      spans = IniText::Sections(lines);
    }
    if (spans.empty()) {
      L10N_TRACE(kError, L"Failed to get section names");
      return false;
    }

    for (const IniText::SectionSpan& span : spans) {
      const std::string& name = span.name;
      if (span.first == span.end) {
        L10N_TRACE(kInfo, L"Failed to get profile of section %S", name.c_str());
        continue;
      }
      Section entries;
      for (size_t i = span.first; i < span.end; ++i) {
        const std::string& line = lines[i];
        std::u16string wide;
        if (!IniText::Utf8ToUtf16(line, wide)) {
          L10N_TRACE(kError, L"Failed to convert string to Unicode, dwErrorCode=%u",
                     static_cast<unsigned>(ERROR_NO_UNICODE_TRANSLATION));
          continue;
        }
        std::u16string key, value;
        if (IniText::SplitKeyValue(wide, key, value)) entries[ToWide(key)] = ToWide(value);
      }
      m_sections[section.empty() ? SectionNameToWide(name) : section] = std::move(entries);
    }
    DumpSections(m_sections);
    return true;
  } catch (...) {
    m_sections.clear();
    return false;
  }
}

const std::wstring& CL10nHandler::get(const std::wstring& section, const std::wstring& key) const {
  const auto found = m_sections.find(section);
  if (found == m_sections.end()) return m_wstrEmpty;
  const auto value = found->second.find(key);
  return value == found->second.end() ? m_wstrEmpty : value->second;
}

std::wstring GetProductText(const std::wstring& key) {
  try {
    const uint32_t view = CvCommon::Is64BitOS() ? CvCommon::Storage::kView64 : CvCommon::Storage::kViewProcess;

    // The product's L10N folder, else the host's. A product path that is
    // missing or relative names no folder: it would be taken from whatever
    // the current folder happens to be.
    std::wstring root = CvCommon::Storage::RegReadString(kProductKey, L"ProductPath", L"", view);
    if (!IsFullPath(root)) {
      L10N_TRACE(kError, L"No product folder (ProductPath=[%s]): product texts are not read from it", root.c_str());
      root.clear();
    } else {
      CvCommon::Path::AppendBackslash(root);
      root += L"L10N";
    }
    if (root.empty() || !FolderExists(root)) {
      const std::wstring processFolder = GetProcessFolder();
      if (processFolder.empty()) return std::wstring();
      root = processFolder + L"L10N";
      if (!FolderExists(root)) return std::wstring();
    }
    const std::wstring localeFolder = root + L"\\" + GetUserLocale();
    if (!FolderExists(localeFolder)) return std::wstring();

    CL10nHandler table;
    table.SetFolder(localeFolder);
    if (!table.exists()) return std::wstring();
    table.loadSection(L"Global");

    const std::wstring productLine =
        CvCommon::Storage::RegReadString(L"Software\\Corvane\\Peltra\\", L"PLID", L"", view);
    if (productLine.empty()) return std::wstring();
    // The third field of "a-b-c-d": between the second and the third hyphen.
    std::wstring shortLine;
    const size_t first = productLine.find(L'-');
    const size_t second = first == std::wstring::npos ? first : productLine.find(L'-', first + 1);
    const size_t third = second == std::wstring::npos ? second : productLine.find(L'-', second + 1);
    if (third != std::wstring::npos) shortLine = productLine.substr(second + 1, third - second - 1);

    for (const std::wstring& candidate : {key + L"_" + productLine, key + L"_" + shortLine, key}) {
      const std::wstring& value = table.get(L"Global", candidate);
      if (!value.empty()) return value;
    }
    return std::wstring();
  } catch (...) {
    return std::wstring();
  }
}

}  // namespace Utility
}  // namespace Frwk
