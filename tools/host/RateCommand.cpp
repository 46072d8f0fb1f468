// TessalyHost rate: loads Tessaly.dll as the add-on does, rates each URL
// through IURLRating::rateURL (which picks the broker inside Internet
// Explorer on Windows 8 or later) and prints one line per URL.
#include "RateCommand.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <list>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "HostLibrary.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/Interfaces.h"
#include "Tessaly/Rating.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 1;
constexpr int kExitFailed = 2;
constexpr size_t kProgressEvery = 100;

// Well-known short-link services, as the toolbar would hand them over.
const wchar_t* const kDefaultShortUrls[] = {
    L"^https?://bit\\.ly/\\a+$",      L"^https?://t\\.co/\\a+$", L"^https?://goo\\.gl/\\a+$",
    L"^https?://tinyurl\\.com/\\a+$", L"^https?://ow\\.ly/\\a+$", L"^https?://is\\.gd/\\a+$",
};
// What the program imports besides the system's, copied beside the
// Internet Explorer stand-in.
const wchar_t* const kImportedLibraries[] = {L"KoraCli.dll", L"KoraJson.dll", L"KoraLog.dll", L"KoraMsg.dll"};

void RateUsage() {
  fwprintf(stderr,
           L"usage: TessalyHost rate URL... [--file LIST] [--option N] [--type N] [--short-urls LIST]\n"
           L"                            [--json] [--broker] [--library PATH] [--keep-loaded]\n"
           L"  --file LIST        more URLs, one a line (UTF-8; empty lines and lines starting with # skipped)\n"
           L"  --option N         rating option; 0 rates the URL as it is (default 1: resolve first)\n"
           L"  --type N           rating type passed on (default 0)\n"
           L"  --short-urls LIST  supported short-URL patterns, one a line (default: a few well-known services)\n"
           L"  --json             machine-readable output\n"
           L"  --broker           rate as Internet Explorer on Windows 8 would: through the broker (runs a copy\n"
           L"                     of this program named iexplore.exe; under Wine it sets that name's Windows\n"
           L"                     version to 8.1 in HKCU\\Software\\Wine\\AppDefaults for the run)\n"
           L"  --library PATH     the Tessaly.dll to load (default: the one beside this program)\n"
           L"  --keep-loaded      end the process with the library still loaded, as a browser does\n");
}

struct RateOptions {
  std::vector<std::wstring> urls;
  uint32_t option = 1;
  int32_t type = 0;
  bool json = false;
  bool broker = false;
  bool keepLoaded = false;
  std::wstring library;
  std::list<std::wstring> shortUrls;
};

// The lines of a UTF-8 file, trimmed; empty lines and "#" lines skipped.
bool ReadList(const std::wstring& path, std::vector<std::wstring>& lines) {
  CvCommon::unique_hfile file(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  if (!file) return false;
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::wstring text;
  if (!bytes.empty() && !CvCommon::String::Utf8ToWide(bytes, text)) return false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == L'\r' || line.back() == L' ' || line.back() == L'\t')) line.pop_back();
    const size_t first = line.find_first_not_of(L" \t");
    if (first != std::wstring::npos && line[first] != L'#') lines.push_back(line.substr(first));
    start = end + 1;
  }
  return true;
}

bool ParseNumber(const std::wstring& text, long long low, long long high, long long& value) {
  wchar_t* end = nullptr;
  value = std::wcstoll(text.c_str(), &end, 0);
  return !text.empty() && *end == L'\0' && value >= low && value <= high;
}

// False (with a message) on a bad argument.
bool ParseRateOptions(const std::vector<std::wstring>& arguments, const std::wstring& defaultLibrary,
                      RateOptions& options) {
  options.library = defaultLibrary;
  bool defaultShortUrls = true;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::wstring& argument = arguments[i];
    const bool hasValue = i + 1 < arguments.size();
    long long number = 0;
    if (argument == L"--json") {
      options.json = true;
    } else if (argument == L"--broker") {
      options.broker = true;
    } else if (argument == L"--keep-loaded") {
      options.keepLoaded = true;
    } else if (argument == L"--option" && hasValue && ParseNumber(arguments[i + 1], 0, 0xFFFFFFFFLL, number)) {
      options.option = static_cast<uint32_t>(number);
      ++i;
    } else if (argument == L"--type" && hasValue && ParseNumber(arguments[i + 1], INT32_MIN, INT32_MAX, number)) {
      options.type = static_cast<int32_t>(number);
      ++i;
    } else if (argument == L"--library" && hasValue) {
      options.library = arguments[++i];
    } else if (argument == L"--file" && hasValue) {
      if (!ReadList(arguments[++i], options.urls)) {
        fwprintf(stderr, L"cannot read the URL list %ls\n", arguments[i].c_str());
        return false;
      }
    } else if (argument == L"--short-urls" && hasValue) {
      std::vector<std::wstring> patterns;
      if (!ReadList(arguments[++i], patterns)) {
        fwprintf(stderr, L"cannot read the short-URL list %ls\n", arguments[i].c_str());
        return false;
      }
      options.shortUrls.assign(patterns.begin(), patterns.end());
      defaultShortUrls = false;
    } else if (argument.compare(0, 2, L"--") == 0) {
      fwprintf(stderr, L"unknown or incomplete option %ls\n", argument.c_str());
      return false;
    } else {
      options.urls.push_back(argument);
    }
  }
  if (defaultShortUrls) options.shortUrls.assign(std::begin(kDefaultShortUrls), std::end(kDefaultShortUrls));
  if (options.urls.empty()) {
    fwprintf(stderr, L"no URL to rate\n");
    return false;
  }
  return true;
}

// JSON string text with every character outside printable ASCII escaped.
std::wstring JsonString(const std::wstring& text) {
  std::wstring out = L"\"";
  for (wchar_t c : text) {
    if (c == L'"' || c == L'\\') {
      out += L'\\';
      out += c;
    } else if (c < 0x20 || c > 0x7E) {
      wchar_t escaped[8];
      swprintf(escaped, 8, L"\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + L"\"";
}

// The URL the rating went on with, as the library's resolution finds it
// (the rating itself does not hand it back).
std::wstring RealUrl(const std::wstring& url, const RateOptions& options) {
  return options.option == 0 ? url : Tessaly::ResolveRealUrl(url, options.shortUrls);
}

int RateUrls(const RateOptions& options) {
  HMODULE library = LoadLibraryByFullPath(options.library);
  if (library == nullptr) {
    fwprintf(stderr, L"Tessaly.dll could not be loaded from %ls (error %lu)\n", options.library.c_str(),
             ::GetLastError());
    return kExitFailed;
  }
  CvCommon::unique_hmodule owned(library);
  auto newHelper = reinterpret_cast<PFN_tb_newHelper>(reinterpret_cast<void*>(::GetProcAddress(library, "tb_newHelper")));
  auto deleteHelper =
      reinterpret_cast<PFN_tb_deleteHelper>(reinterpret_cast<void*>(::GetProcAddress(library, "tb_deleteHelper")));
  IURLRating* rating = newHelper != nullptr ? static_cast<IURLRating*>(newHelper(Tessaly::kURLRating)) : nullptr;
  if (rating == nullptr) {
    fwprintf(stderr, L"%ls makes no IURLRating\n", options.library.c_str());
    if (deleteHelper != nullptr) deleteHelper(Tessaly::kURLRating, nullptr);
    return kExitFailed;
  }

  const wchar_t* mode = Tessaly::IsBrokerMode() ? L"broker" : L"direct";
  if (options.json) {
    wprintf(L"{\"mode\":\"%ls\",\"results\":[", mode);
  } else {
    wprintf(L"mode: %ls\n%-10ls %5ls  %-8ls  %ls\n", mode, L"level", L"score", L"phishing", L"url -> real url");
  }
  for (size_t i = 0; i < options.urls.size(); ++i) {
    const std::wstring& url = options.urls[i];
    RatingResult result = {};
    rating->rateURL(result, url.c_str(), options.type, options.option, options.shortUrls);
    const std::wstring realUrl = RealUrl(url, options);
    const wchar_t* level = Tessaly::LevelName(result.iStatus);
    if (options.json) {
      wprintf(L"%ls{\"url\":%ls,\"realUrl\":%ls,\"score\":%d,\"status\":%d,\"level\":\"%ls\",\"phishing\":%ls}",
              i == 0 ? L"" : L",", JsonString(url).c_str(), JsonString(realUrl).c_str(), result.iScore,
              result.iStatus, level, result.bPhishing ? L"true" : L"false");
    } else {
      wprintf(L"%-10ls %5d  %-8ls  %ls -> %ls\n", level, result.iScore, result.bPhishing ? L"yes" : L"no",
              url.c_str(), realUrl.c_str());
    }
    if (options.urls.size() > kProgressEvery && (i + 1) % kProgressEvery == 0) {
      fwprintf(stderr, L"rated %zu of %zu\n", i + 1, options.urls.size());
    }
  }
  if (options.json) wprintf(L"]}\n");
  fflush(stdout);
  deleteHelper(Tessaly::kURLRating, rating);
  if (options.keepLoaded) {
    // As a browser ends: the library gets its detach for a process that is
    // ending, not a FreeLibrary.
    fflush(stderr);
    ::ExitProcess(kExitOk);
  }
  return kExitOk;
}

std::wstring Quoted(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos) return argument;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Runs the same rating in a copy of this program named iexplore.exe, which
// Wine reports Windows 8.1 to: the library there works through the broker.
int RateAsInternetExplorer(const std::vector<std::wstring>& arguments, const std::wstring& self,
                           const RateOptions& options) {
  wchar_t temp[MAX_PATH] = {};
  const DWORD length = ::GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) return kExitFailed;
  const std::wstring folder = std::wstring(temp) + L"TessalyHost-ie-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring exe = folder + L"\\iexplore.exe";
  ::CreateDirectoryW(folder.c_str(), nullptr);
  bool copied = ::CopyFileW(self.c_str(), exe.c_str(), FALSE) != FALSE;
  for (const wchar_t* dll : kImportedLibraries) {
    copied = copied && ::CopyFileW((FolderOf(self) + dll).c_str(), (folder + L"\\" + dll).c_str(), FALSE) != FALSE;
  }

  const wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\iexplore.exe";
  CvCommon::unique_hkey key;
  wchar_t previous[64] = {};
  DWORD previousSize = sizeof(previous) - sizeof(wchar_t);
  bool hadPrevious = false;
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kAppDefaults, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        key.put(), nullptr) == ERROR_SUCCESS) {
    hadPrevious = ::RegQueryValueExW(key.get(), L"Version", nullptr, nullptr, reinterpret_cast<BYTE*>(previous),
                                     &previousSize) == ERROR_SUCCESS;
    const wchar_t version[] = L"win81";
    ::RegSetValueExW(key.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof(version));
  }

  DWORD exitCode = kExitFailed;
  if (copied) {
    std::wstring command = Quoted(exe) + L" rate --library " + Quoted(options.library);
    for (const std::wstring& argument : arguments) {
      if (argument != L"--broker") command += L" " + Quoted(argument);
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (::CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
      CvCommon::unique_handle child(process.hProcess);
      CvCommon::unique_handle thread(process.hThread);
      ::WaitForSingleObject(child.get(), INFINITE);
      ::GetExitCodeProcess(child.get(), &exitCode);
    }
  } else {
    fwprintf(stderr, L"cannot lay out %ls\n", folder.c_str());
  }

  if (key) {
    if (hadPrevious) {
      ::RegSetValueExW(key.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(previous),
                       static_cast<DWORD>((wcslen(previous) + 1) * sizeof(wchar_t)));
    } else {
      ::RegDeleteValueW(key.get(), L"Version");
    }
  }
  ::DeleteFileW(exe.c_str());
  for (const wchar_t* dll : kImportedLibraries) ::DeleteFileW((folder + L"\\" + dll).c_str());
  ::RemoveDirectoryW(folder.c_str());
  return static_cast<int>(exitCode);
}

}  // namespace

int RateCommand(const std::vector<std::wstring>& arguments, const std::wstring& self,
                const std::wstring& defaultLibrary) {
  RateOptions options;
  if (!ParseRateOptions(arguments, defaultLibrary, options)) {
    RateUsage();
    return kExitUsage;
  }
  wchar_t full[MAX_PATH] = {};
  const DWORD length = ::GetFullPathNameW(options.library.c_str(), MAX_PATH, full, nullptr);
  if (length > 0 && length < MAX_PATH) options.library = full;
  if (options.broker) return RateAsInternetExplorer(arguments, self, options);
  return RateUrls(options);
}
