#include "RedirectRulesFile.h"

#include <windows.h>

#include "CvCommon/DebugLog.h"
#include "CvCommon/Synchronize.h"
#include "CvCommon/UniqueHandle.h"
#include "Module.h"

namespace Tessaly {

namespace {

// What tells one state of the file from another without reading it.
struct FileStamp {
  std::wstring path;  // empty: no product folder
  bool present = false;
  FILETIME written = {};
  uint64_t size = 0;

  bool operator==(const FileStamp& other) const {
    return path == other.path && present == other.present && written.dwLowDateTime == other.written.dwLowDateTime &&
           written.dwHighDateTime == other.written.dwHighDateTime && size == other.size;
  }
};

// The rules lock: guards g_rulesRead, g_rulesStamp and g_rules. Taken
// alone (nothing else is locked while it is held).
CvCommon::Synchronize::CriticalSection g_rulesLock;
bool g_rulesRead = false;
FileStamp g_rulesStamp;
std::shared_ptr<const std::vector<RedirectRule>> g_rules;

std::wstring RulesFilePath() {
  const Folders& attached = ModuleFolders();
  const std::wstring toolbar = attached.module.empty() ? ResolveFolders(nullptr).toolbar : attached.toolbar;
  // No product folder: the toolbar folder would be "\UIFramework\Toolbar",
  // on whatever drive is current.
  if (toolbar.empty() || toolbar[0] == L'\\') return std::wstring();
  return toolbar + L"\\" + kRedirectRulesFileName;
}

FileStamp StampOf(const std::wstring& path) {
  FileStamp stamp;
  stamp.path = path;
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (path.empty() || !::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) ||
      (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return stamp;
  }
  stamp.present = true;
  stamp.written = data.ftLastWriteTime;
  stamp.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return stamp;
}

// The whole file, when it opens and is at most kMaxRedirectRulesFileBytes.
bool ReadRulesText(const std::wstring& path, std::string& text) {
  CvCommon::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) {
    CV_LOG_STREAM(kLogModule, kError) << L"Cannot open the redirect rules " << path << L" (error " << ::GetLastError()
                                      << L"): only Google links are unwrapped";
    return false;
  }
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) > kMaxRedirectRulesFileBytes) {
    CV_LOG_STREAM(kLogModule, kError) << L"The redirect rules " << path << L" are over " << kMaxRedirectRulesFileBytes
                                      << L" bytes: only Google links are unwrapped";
    return false;
  }
  text.assign(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!text.empty() &&
      (!::ReadFile(file.get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr) || read != text.size())) {
    CV_LOG_STREAM(kLogModule, kError) << L"Cannot read the redirect rules " << path << L" (error " << ::GetLastError()
                                      << L"): only Google links are unwrapped";
    return false;
  }
  return true;
}

// Reads and parses the file; each bad line is logged.
std::shared_ptr<const std::vector<RedirectRule>> LoadRules(const std::wstring& path) {
  std::string text;
  if (!ReadRulesText(path, text)) return nullptr;
  RedirectRuleFile parsed = ParseRedirectRules(text);
  for (const RedirectRuleProblem& problem : parsed.problems) {
    CV_LOG_STREAM(kLogModule, kError) << L"Redirect rules " << path << L" line " << problem.line << L" skipped: "
                                      << problem.reason;
  }
  if (parsed.unreportedProblems > 0) {
    CV_LOG_STREAM(kLogModule, kError) << L"Redirect rules " << path << L": " << parsed.unreportedProblems
                                      << L" more bad lines skipped";
  }
  CV_LOG_STREAM(kLogModule, kInfo) << L"Redirect rules " << path << L" read, rules in use: " << parsed.rules.size();
  if (parsed.rules.empty()) return nullptr;
  return std::make_shared<const std::vector<RedirectRule>>(std::move(parsed.rules));
}

}  // namespace

std::shared_ptr<const std::vector<RedirectRule>> CurrentRedirectRules() {
  const FileStamp stamp = StampOf(RulesFilePath());
  CvCommon::Synchronize::SingleLock guard(&g_rulesLock);
  if (g_rulesRead && stamp == g_rulesStamp) return g_rules;
  // A failed read is not tried again until the file changes: one log line,
  // not one a rating.
  g_rules = stamp.present ? LoadRules(stamp.path) : nullptr;
  if (!stamp.present && g_rulesStamp.present) {
    CV_LOG_STREAM(kLogModule, kInfo) << L"Redirect rules " << g_rulesStamp.path
                                     << L" gone: only Google links are unwrapped";
  }
  g_rulesStamp = stamp;
  g_rulesRead = true;
  return g_rules;
}

}  // namespace Tessaly
