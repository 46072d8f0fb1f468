#include "Settings.h"

#include <windows.h>

#include <cstdlib>

#include "CvCommon/String.h"

namespace KoraService {

namespace {

std::string Narrow(const std::wstring& text) {
  std::string narrow;
  CvCommon::String::WideToMultiByte(text, CP_UTF8, narrow);
  return narrow;
}

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

Settings::Settings(const std::wstring& dataFolder)
    : m_ratings(dataFolder + L"\\ratings.ini"), m_filter(dataFolder + L"\\urlfilter.ini") {}

std::vector<std::wstring> Settings::SectionLines(const wchar_t* section, const std::wstring& file) const {
  std::vector<wchar_t> buffer(1 << 16);
  for (;;) {
    const DWORD length = ::GetPrivateProfileSectionW(section, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                     file.c_str());
    if (length + 2 < buffer.size() || buffer.size() >= (1u << 24)) break;
    buffer.resize(buffer.size() * 2);
  }
  std::vector<std::wstring> lines;
  for (const wchar_t* entry = buffer.data(); *entry; entry += wcslen(entry) + 1) lines.emplace_back(entry);
  return lines;
}

Rating Settings::RatingFor(const std::string& host, const std::string& path) const {
  Rating rating;
  const std::string url = Lowered(host + path);
  size_t bestLength = 0;
  for (const std::wstring& line : SectionLines(L"Ratings", m_ratings)) {
    const size_t equals = line.find(L'=');
    if (equals == std::wstring::npos) continue;
    const std::string key = Lowered(Narrow(line.substr(0, equals)));
    if (key.empty() || url.compare(0, key.size(), key) != 0 || key.size() <= bestLength) continue;
    if (url.size() > key.size() && url[key.size()] != '/' && key.back() != '/') continue;  // whole host names only
    bestLength = key.size();
    const std::string value = Narrow(line.substr(equals + 1));
    Rating found;
    char* end = nullptr;
    const unsigned long score = strtoul(value.c_str(), &end, 10);
    found.score = static_cast<uint8_t>(score > 255 ? 255 : score);
    if (*end == ',') {
      found.status = static_cast<int32_t>(strtoul(end + 1, &end, 16));
      if (*end == ',') {
        const char* codes = end + 1;
        while (*codes && found.categories.size() < 4) {
          char* next = nullptr;
          const long code = strtol(codes, &next, 16);
          if (next == codes) break;
          found.categories.push_back(static_cast<int8_t>(code));
          codes = next;
          while (*codes == ' ') ++codes;
        }
      }
    }
    rating = found;
  }
  return rating;
}

uint32_t Settings::FilterValue(const wchar_t* name) const {
  return ::GetPrivateProfileIntW(L"Filter", name, 0, m_filter.c_str());
}

std::string Settings::FilterText(const wchar_t* name) const {
  wchar_t text[1024] = {};
  ::GetPrivateProfileStringW(L"Filter", name, L"", text, 1024, m_filter.c_str());
  return Narrow(text);
}

bool Settings::WebThreatProtectionOn() const {
  return ::GetPrivateProfileIntW(L"Protection", L"WTPState", 1, m_filter.c_str()) != 0;
}

uint32_t Settings::UucValue(const wchar_t* name) const {
  return ::GetPrivateProfileIntW(L"Uuc", name, 0, m_filter.c_str());
}

std::vector<std::pair<std::string, std::string>> Settings::CategoryGroups() const {
  std::vector<std::pair<std::string, std::string>> groups;
  for (const std::wstring& line : SectionLines(L"Groups", m_filter)) {
    const size_t equals = line.find(L'=');
    if (equals != std::wstring::npos) groups.emplace_back(Narrow(line.substr(0, equals)), Narrow(line.substr(equals + 1)));
  }
  return groups;
}

bool Settings::IsListed(const wchar_t* section, const std::string& url) const {
  const std::string lowered = Lowered(url);
  for (const std::wstring& line : SectionLines(section, m_filter)) {
    const std::string prefix = Lowered(Narrow(line));
    if (!prefix.empty() && lowered.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

}  // namespace KoraService
