// TessalyHost rate: loads Tessaly.dll as the add-on does, rates each URL
// through IURLRating::rateURL (which picks the broker inside Internet
// Explorer on Windows 8 or later) and prints one line per URL.
//
// Whether the service rated a URL is not in IURLRating's answer: a failed
// service query gives the fixed Nolink 0 (through the broker, a broker that
// could not be reached gives Untested 71), which the library also answers
// for a few URLs it does not send (no real URL, a short link that gave no
// answer), and Untested 71 is also the service's answer for a site it does
// not know. So when such an answer comes back, the host sends one mail of
// its own (658, the protection state) through the same mail path: when that
// fails, the service (or the broker) could not be reached and those answers
// are no ratings.
#include "RateCommand.h"

#include <windows.h>

#include <chrono>
#include <cwchar>
#include <list>
#include <vector>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "HostLibrary.h"
#include "HostMail.h"
#include "HostOutput.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/Interfaces.h"
#include "Tessaly/Rating.h"
#include "KoraCodec/JsonValue.h"

namespace Host {

// ChildCommandLine walks this same table to decide which options it copies with their values. An
// option that takes a value but is not marked so here would lose its value on the broker child's
// command line.
const std::vector<KnownOption> kRateOptions = {
    {L"--file", true, true}, {L"--option", true},  {L"--type", true},   {L"--short-urls", true},
    {L"--json", false},      {L"--broker", false}, {L"--library", true}, {L"--keep-loaded", false},
    {L"--passes", true},
};

// Printed by PrintCommandUsage after the rate synopsis. The exit codes it promises are the ones
// RateUrls returns: 0 on a clean run, and 2 when the probe mail shows the service or broker was
// unreachable.
const wchar_t kRateOptionsUsage[] =
    L"      --file LIST        more URLs, one a line (UTF-8; empty lines and lines starting with # skipped);\n"
    L"                         also for URLs too long for a Windows command line (32,767 characters)\n"
    L"      --option N         rating option, 0 to 4294967295; 0 rates the URL as it is (default 1: resolve first)\n"
    L"      --type N           rating type passed on (default 0)\n"
    L"      --short-urls LIST  supported short-URL patterns, one a line (default: a few well-known services)\n"
    L"      --json             {\"mode\":...,\"results\":[{\"url\",\"realUrl\",\"score\",\"status\",\"level\",\"phishing\"}]}\n"
    L"      --broker           rate as Internet Explorer on Windows 8 would: through the broker (runs a copy\n"
    L"                         of this program named iexplore.exe; under Wine it sets that name's Windows\n"
    L"                         version to 8.1 in HKCU\\Software\\Wine\\AppDefaults for the run)\n"
    L"      --library PATH     the Tessaly.dll to load (default: the one beside this program)\n"
    L"      --keep-loaded      end the process with the library still loaded, as a browser does\n"
    L"      --passes N         rate the list N times (1 to 100, default 1) in this one process, as a toolbar\n"
    L"                         rates the same links again: each pass ends with a line of its time in the\n"
    L"                         ratings (--json: \"passMs\"); with RatingCacheSeconds set, later passes are\n"
    L"                         answered from the library's verdict cache\n"
    L"    Exit code 0 when every URL was rated; 2 when the Kora service or the broker could not be reached\n"
    L"    (the rows answered Nolink 0, or Untested 71 through the broker, are then no ratings).\n";

namespace {

using CvCommon::String::QuotedArgument;

// Progress goes to stderr only for lists longer than this, once every 100 URLs of each pass. With
// 250 URLs you get "rated 100 of 250" and "rated 200 of 250", and no line at 250.
constexpr size_t kProgressEvery = 100;
// The mail sent as a reachability probe when some answer could stand for a failed query. Its reply
// content is not used; only whether it was delivered and answered counts.
constexpr uint32_t kProtectionStateMail = 658;
// The longest command line CreateProcess takes, terminator included.
constexpr size_t kLongestCommandLine = 32767;

// Well-known short-link services, as the toolbar would hand them over.
const wchar_t* const kDefaultShortUrls[] = {
    L"^https?://bit\\.ly/\\a+$",      L"^https?://t\\.co/\\a+$", L"^https?://goo\\.gl/\\a+$",
    L"^https?://tinyurl\\.com/\\a+$", L"^https?://ow\\.ly/\\a+$", L"^https?://is\\.gd/\\a+$",
};
// What the program imports besides the system's, copied beside the
// Internet Explorer stand-in.
const wchar_t* const kImportedLibraries[] = {L"KoraCli.dll", L"KoraJson.dll", L"KoraLog.dll", L"KoraMsg.dll"};

// Filled by ReadRateOptions. option 1 is the default and resolves short links before rating.
// shortUrls is held as a list, the form handed to both rateURL and ResolveRealUrl.
struct RateOptions {
  std::vector<std::wstring> urls;
  uint32_t option = 1;
  int32_t type = 0;
  bool json = false;
  bool broker = false;
  bool keepLoaded = false;
  uint32_t passes = 1;
  std::wstring library;
  std::list<std::wstring> shortUrls;
};

// The lines of a UTF-8 file, trimmed; empty lines and "#" lines skipped.
bool ReadList(const std::wstring& path, std::vector<std::wstring>& lines) {
  // Opened for reading with read sharing, so a list that another program holds open for reading
  // can still be read.
  CvCommon::unique_hfile file(
      ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  // On failure GetLastError still holds the open error, and ReadRateOptions prints it.
  if (!file) return false;
  std::string bytes;
  char buffer[65536];
  DWORD read = 0;
  while (::ReadFile(file.get(), buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
  // A UTF-8 byte order mark is dropped so the first line neither starts with it nor escapes the
  // "#" test.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
  std::wstring text;
  // An empty file converts nothing and yields no lines with true. Bytes that are not valid UTF-8
  // make the whole list fail.
  if (!bytes.empty() && !CvCommon::String::Utf8ToWide(bytes, text)) return false;
  size_t start = 0;
  // The `<=` makes a last line without a trailing newline count. For "a\n#b\n", the passes see
  // "a", "#b" (skipped) and a final empty line (skipped), so only "a" is kept.
  while (start <= text.size()) {
    size_t end = text.find(L'\n', start);
    if (end == std::wstring::npos) end = text.size();
    std::wstring line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == L'\r' || line.back() == L' ' || line.back() == L'\t')) line.pop_back();
    const size_t first = line.find_first_not_of(L" \t");
    // Only leading blanks are removed here, and inner spaces stay. Lines are appended, so several
    // --file lists accumulate after the command-line URLs.
    if (first != std::wstring::npos && line[first] != L'#') lines.push_back(line.substr(first));
    start = end + 1;
  }
  return true;
}

// False (with its one line on stderr) on a bad argument.
bool ReadRateOptions(const Arguments& arguments, const std::wstring& defaultLibrary, RateOptions& options) {
  // The library beside the program is used unless --library replaces it below.
  options.library = defaultLibrary;
  options.json = arguments.Has(L"--json");
  options.broker = arguments.Has(L"--broker");
  options.keepLoaded = arguments.Has(L"--keep-loaded");
  int64_t number = 0;
  if (const std::wstring* text = arguments.Value(L"--option")) {
    // The bounds match uint32_t, so the cast below is exact. --type below does the same with
    // int32_t.
    if (!ParseWholeNumber(*text, 0, 0xFFFFFFFFLL, number)) {
      Err(L"TessalyHost rate: %ls\n", NumberError(L"--option", 0, 0xFFFFFFFFLL, *text).c_str());
      return false;
    }
    options.option = static_cast<uint32_t>(number);
  }
  if (const std::wstring* text = arguments.Value(L"--type")) {
    if (!ParseWholeNumber(*text, INT32_MIN, INT32_MAX, number)) {
      Err(L"TessalyHost rate: %ls\n", NumberError(L"--type", INT32_MIN, INT32_MAX, *text).c_str());
      return false;
    }
    options.type = static_cast<int32_t>(number);
  }
  if (const std::wstring* text = arguments.Value(L"--passes")) {
    if (!ParseWholeNumber(*text, 1, 100, number)) {
      Err(L"TessalyHost rate: %ls\n", NumberError(L"--passes", 1, 100, *text).c_str());
      return false;
    }
    options.passes = static_cast<uint32_t>(number);
  }
  if (const std::wstring* library = arguments.Value(L"--library")) {
    if (library->empty()) {
      Err(L"TessalyHost rate: --library is empty\n");
      return false;
    }
    options.library = *library;
  }
  // Command-line URLs come first, in order. The --file lists follow in the order given.
  for (size_t i = 0; i < arguments.positional.size(); ++i) {
    if (arguments.positional[i].empty()) {
      Err(L"TessalyHost rate: URL %zu of the command line is empty\n", i + 1);
      return false;
    }
    options.urls.push_back(arguments.positional[i]);
  }
  // Walks every option pair rather than calling Value, so a repeated --file is read each time it
  // appears.
  for (const auto& option : arguments.options) {
    if (option.first != L"--file") continue;
    if (!ReadList(option.second, options.urls)) {
      Err(L"TessalyHost rate: cannot read the URL list %ls (error %lu, or not UTF-8)\n", Quote(option.second).c_str(),
          ::GetLastError());
      return false;
    }
  }
  if (const std::wstring* list = arguments.Value(L"--short-urls")) {
    std::vector<std::wstring> patterns;
    if (!ReadList(*list, patterns)) {
      Err(L"TessalyHost rate: cannot read the short-URL list %ls (error %lu, or not UTF-8)\n", Quote(*list).c_str(),
          ::GetLastError());
      return false;
    }
    // A --short-urls list replaces the defaults entirely; a file with only comments leaves no
    // patterns at all.
    options.shortUrls.assign(patterns.begin(), patterns.end());
  } else {
    options.shortUrls.assign(std::begin(kDefaultShortUrls), std::end(kDefaultShortUrls));
  }
  // Checked after the files are read, so a list holding only comments and blank lines, with no
  // command-line URL, is a usage error.
  if (options.urls.empty()) {
    Err(L"TessalyHost rate: no URL to rate (give URLs, or --file LIST)\n");
    return false;
  }
  return true;
}

// The URL the rating went on with, as the library's resolution finds it
// (the rating itself does not hand it back).
std::wstring RealUrl(const std::wstring& url, const RateOptions& options) {
  // With option 0 nothing is resolved, so the URL stands as its own real URL. Otherwise the same
  // patterns the rating received are applied again here.
  return options.option == 0 ? url : Tessaly::ResolveRealUrl(url, options.shortUrls);
}

// An answer that may stand for a failed query rather than a rating.
bool MayBeFailedQuery(const RatingResult& result, bool throughBroker) {
  // Such answers are counted, not dropped: the row is still printed, and the probe mail later
  // decides whether they were real ratings.
  if (result.iStatus == Tessaly::kNolink && result.iScore == 0) return true;
  return throughBroker && result.iStatus == Tessaly::kUntested && result.iScore == 71;
}

// Loads the library, asks it for an IURLRating, and rates every URL on each pass while printing
// one row each. It then frees the helper and, if any answer was doubtful, sends the probe mail.
// Returns the exit code.
int RateUrls(const RateOptions& options) {
  HMODULE library = LoadLibraryByFullPath(options.library);
  if (library == nullptr) {
    Err(L"TessalyHost rate: Tessaly.dll could not be loaded from %ls (error %lu)\n", options.library.c_str(),
        ::GetLastError());
    return kExitUnreachable;
  }
  // Frees the library when the function returns. It stays loaded through the probe mail, which
  // needs the module handle.
  CvCommon::unique_hmodule owned(library);
  auto newHelper = reinterpret_cast<PFN_tb_newHelper>(reinterpret_cast<void*>(::GetProcAddress(library, "tb_newHelper")));
  auto deleteHelper =
      reinterpret_cast<PFN_tb_deleteHelper>(reinterpret_cast<void*>(::GetProcAddress(library, "tb_deleteHelper")));
  // A missing export and a null helper both end up in the error branch below.
  IURLRating* rating = newHelper != nullptr ? static_cast<IURLRating*>(newHelper(Tessaly::kURLRating)) : nullptr;
  if (rating == nullptr) {
    Err(L"TessalyHost rate: %ls makes no IURLRating\n", options.library.c_str());
    // The helper is released with a null object when the release export is present.
    if (deleteHelper != nullptr) deleteHelper(Tessaly::kURLRating, nullptr);
    return kExitUnreachable;
  }

  // The library's own decision for this process. It picks the probe mail's path and whether
  // Untested 71 counts as doubtful.
  const bool throughBroker = Tessaly::IsBrokerMode();
  const wchar_t* mode = throughBroker ? L"broker" : L"direct";
  if (options.json) {
    Out(L"{\"mode\":\"%ls\",\"results\":[", mode);
  } else {
    // The header's column widths match the row format printed for each URL below.
    Out(L"mode: %ls\n%-10ls %5ls  %-8ls  %ls\n", mode, L"level", L"score", L"phishing", L"url -> real url");
  }
  // Counted on every pass, so one URL that stays doubtful over three passes counts three times.
  // The total it is compared against below is URLs × passes.
  size_t doubtful = 0;
  // Worked out in the first pass only: later passes show the same, and
  // follow no short link of their own.
  std::vector<std::wstring> realUrls;
  // One elapsed time per pass, in milliseconds. With more than one pass it is shown in a text line
  // or in the JSON "passMs" array.
  std::vector<double> passMs;
  for (uint32_t pass = 0; pass < options.passes; ++pass) {
    std::chrono::steady_clock::duration spent{};
    for (size_t i = 0; i < options.urls.size(); ++i) {
      const std::wstring& url = options.urls[i];
      // Zeroed for each URL so every row starts from an empty result.
      RatingResult result = {};
      // The clock covers only rateURL, not resolution or printing, so passMs measures the ratings
      // alone.
      const auto start = std::chrono::steady_clock::now();
      rating->rateURL(result, url.c_str(), options.type, options.option, options.shortUrls);
      spent += std::chrono::steady_clock::now() - start;
      if (MayBeFailedQuery(result, throughBroker)) ++doubtful;
      // Filled only in pass 0 and read by index afterwards. This relies on the URL list being the
      // same on every pass.
      if (pass == 0) realUrls.push_back(RealUrl(url, options));
      const std::wstring& realUrl = realUrls[i];
      const wchar_t* level = Tessaly::LevelName(result.iStatus);
      if (options.json) {
        // A comma goes before every element except the very first of pass 0, so all passes share
        // one "results" array.
        Out(L"%ls{\"url\":%ls,\"realUrl\":%ls,\"score\":%d,\"status\":%d,\"level\":\"%ls\",\"phishing\":%ls}",
            pass == 0 && i == 0 ? L"" : L",", JsonString(url).c_str(), JsonString(realUrl).c_str(), result.iScore,
            result.iStatus, level, result.bPhishing ? L"true" : L"false");
      } else {
        Out(L"%-10ls %5d  %-8ls  %ls -> %ls\n", level, result.iScore, result.bPhishing ? L"yes" : L"no",
            EscapeCell(url).c_str(), EscapeCell(realUrl).c_str());
      }
      // Progress lines appear only for lists longer than 100 URLs.
      if (options.urls.size() > kProgressEvery && (i + 1) % kProgressEvery == 0) {
        Err(L"rated %zu of %zu\n", i + 1, options.urls.size());
      }
    }
    passMs.push_back(std::chrono::duration<double, std::milli>(spent).count());
    // Text mode prints a line per pass only for several passes. JSON collects the times and writes
    // them after the array.
    if (options.passes > 1 && !options.json) {
      Out(L"pass %u of %u: %zu URLs rated in %.1f ms\n", pass + 1, options.passes, options.urls.size(),
          passMs.back());
    }
  }
  if (options.json) {
    Out(L"]");
    if (options.passes > 1) {
      Out(L",\"passMs\":[");
      for (size_t pass = 0; pass < passMs.size(); ++pass) Out(L"%ls%.3f", pass == 0 ? L"" : L",", passMs[pass]);
      Out(L"]");
    }
    Out(L"}\n");
  }
  // The helper is released before the probe. The library itself stays loaded until `owned` is
  // destroyed or the process exits.
  deleteHelper(Tessaly::kURLRating, rating);

  int exitCode = kExitOk;
  // The probe runs only when some answer was doubtful, so a clean run never sends a mail.
  if (doubtful > 0) {
    CJsonValue data;
    data.CreateEmptyObject();
    // An empty JSON object sent as a two-way mail (oneWay false), through the broker when the
    // ratings went through it.
    const MailOutcome probe = SendMail(library, kProtectionStateMail, data, false, throughBroker);
    wchar_t what[160];
    // Example: 3 URLs over 2 passes, with one doubtful answer in each pass, gives "2 of 6 URLs
    // were not rated".
    swprintf(what, 160, L"TessalyHost rate: %zu of %zu URLs were not rated (%ls)", doubtful,
             options.urls.size() * options.passes,
             throughBroker ? L"their Nolink 0 or Untested 71 stands for a failed query"
                           : L"their Nolink 0 stands for a failed query");
    // ReportMailFailure turns a failed probe into the exit code. kExitOk means the mail path
    // worked, so the doubtful answers were real ratings.
    exitCode = ReportMailFailure(what, probe);
    // A probe that was delivered but got no reply still counts as unreachable.
    if (exitCode == kExitOk && probe.delivered && !probe.replied) {
      Err(L"%ls: the mail path gave no reply\n", what);
      exitCode = kExitUnreachable;
    }
  }
  // ExitProcess also skips returning to wmain, so `owned` never frees the library and
  // Tessaly::ReleaseKeptBroker is never called.
  if (options.keepLoaded) {
    // As a browser ends: the library gets its detach for a process that is
    // ending, not a FreeLibrary.
    ::ExitProcess(static_cast<UINT>(exitCode));
  }
  return exitCode;
}

// The folder is returned with its trailing backslash so a file name can be appended directly. A
// bare name gives an empty folder, which leaves the copied names relative to the current folder.
std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// The command line of the Internet Explorer copy: the same options, the
// resolved library, the URLs of the command line after "--".
std::wstring ChildCommandLine(const std::wstring& exe, const Arguments& arguments, const RateOptions& options) {
  // options.library is already a full path (RateCommand made it one), so the child in the
  // temporary folder loads the same library, not one beside its copy.
  std::wstring command = QuotedArgument(exe) + L" rate --library " + QuotedArgument(options.library);
  for (const auto& option : arguments.options) {
    // --broker is dropped so the child rates directly instead of starting another copy. --library
    // is dropped because the resolved one is passed above.
    if (option.first == L"--broker" || option.first == L"--library") continue;
    command += L" " + option.first;
    // A value is appended only for options the table marks as taking one. Repeated options, such
    // as two --file, are each copied.
    for (const KnownOption& rule : kRateOptions) {
      if (option.first == rule.name && rule.takesValue) command += L" " + QuotedArgument(option.second);
    }
  }
  // Run stops scanning for help words at "--", so a URL spelled like --help is not taken as a
  // request for usage in the child.
  command += L" --";
  for (const std::wstring& url : arguments.positional) command += L" " + QuotedArgument(url);
  return command;
}

// Runs the same rating in a copy of this program named iexplore.exe, which
// Wine reports Windows 8.1 to: the library there works through the broker.
int RateAsInternetExplorer(const Arguments& arguments, const std::wstring& self, const RateOptions& options) {
  wchar_t temp[MAX_PATH] = {};
  // A return of MAX_PATH or more means the buffer was too small, so that case counts as failure
  // too.
  const DWORD length = ::GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) {
    Err(L"TessalyHost rate: no temporary folder for the Internet Explorer copy (error %lu)\n", ::GetLastError());
    return kExitUnreachable;
  }
  // One folder per process ID keeps concurrent broker runs from overwriting each other's copies.
  const std::wstring folder = std::wstring(temp) + L"TessalyHost-ie-" + std::to_wstring(::GetCurrentProcessId());
  const std::wstring exe = folder + L"\\iexplore.exe";
  std::wstring command = ChildCommandLine(exe, arguments, options);
  // Checked before anything is copied or the registry is touched, so a line that is too long
  // leaves nothing to clean up. The limit includes the terminator, so at most 32,766 characters
  // are allowed.
  if (command.size() >= kLongestCommandLine) {
    Err(L"TessalyHost rate: the URLs do not fit on one Windows command line (%zu of at most %zu characters); put "
        L"them in a file and pass --file LIST\n",
        command.size(), kLongestCommandLine - 1);
    return kExitUsage;
  }
  ::CreateDirectoryW(folder.c_str(), nullptr);
  // Once a copy fails, `copied` stays false and the later copies are skipped by short-circuit
  // evaluation.
  bool copied = ::CopyFileW(self.c_str(), exe.c_str(), FALSE) != FALSE;
  for (const wchar_t* dll : kImportedLibraries) {
    copied = copied && ::CopyFileW((FolderOf(self) + dll).c_str(), (folder + L"\\" + dll).c_str(), FALSE) != FALSE;
  }

  // The per-program Wine setting for any program named iexplore.exe. It is changed only for the
  // run and restored below.
  const wchar_t kAppDefaults[] = L"Software\\Wine\\AppDefaults\\iexplore.exe";
  CvCommon::unique_hkey key;
  wchar_t previous[64] = {};
  // One character is held back so the saved value stays terminated even if the stored string lacks
  // a terminator. The buffer starts zeroed for that reason.
  DWORD previousSize = sizeof(previous) - sizeof(wchar_t);
  bool hadPrevious = false;
  // If the key cannot be opened or created, the child still runs, just without the version
  // setting.
  if (::RegCreateKeyExW(HKEY_CURRENT_USER, kAppDefaults, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr,
                        key.put(), nullptr) == ERROR_SUCCESS) {
    // Remembers whether a Version value existed, so the cleanup restores it rather than deleting
    // it.
    hadPrevious = ::RegQueryValueExW(key.get(), L"Version", nullptr, nullptr, reinterpret_cast<BYTE*>(previous),
                                     &previousSize) == ERROR_SUCCESS;
    // sizeof includes the terminator, which REG_SZ data carries.
    const wchar_t version[] = L"win81";
    ::RegSetValueExW(key.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version), sizeof(version));
  }

  // Stays 2 when the child never starts. Otherwise the child's own exit code is returned
  // unchanged.
  DWORD exitCode = kExitUnreachable;
  if (copied) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    // The child is given the full command line including its own name, and this process waits
    // until it has finished.
    if (::CreateProcessW(exe.c_str(), &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
      CvCommon::unique_handle child(process.hProcess);
      CvCommon::unique_handle thread(process.hThread);
      ::WaitForSingleObject(child.get(), INFINITE);
      ::GetExitCodeProcess(child.get(), &exitCode);
    } else {
      Err(L"TessalyHost rate: cannot start %ls (error %lu)\n", exe.c_str(), ::GetLastError());
    }
  } else {
    Err(L"TessalyHost rate: cannot lay out %ls (error %lu)\n", folder.c_str(), ::GetLastError());
  }

  // Runs whether or not the child started: the saved Version is put back, or the value this run
  // created is deleted.
  if (key) {
    if (hadPrevious) {
      ::RegSetValueExW(key.get(), L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(previous),
                       static_cast<DWORD>((wcslen(previous) + 1) * sizeof(wchar_t)));
    } else {
      ::RegDeleteValueW(key.get(), L"Version");
    }
  }
  ::DeleteFileW(exe.c_str());
  // The copied libraries are deleted first so the folder is empty when RemoveDirectoryW runs.
  for (const wchar_t* dll : kImportedLibraries) ::DeleteFileW((folder + L"\\" + dll).c_str());
  ::RemoveDirectoryW(folder.c_str());
  return static_cast<int>(exitCode);
}

}  // namespace

// Reads the options, makes the library path absolute, and then either hands the whole run to an
// iexplore.exe copy (--broker) or rates here in this process.
int RateCommand(const Arguments& arguments, const std::wstring& self, const std::wstring& defaultLibrary) {
  RateOptions options;
  if (!ReadRateOptions(arguments, defaultLibrary, options)) return kExitUsage;
  wchar_t full[MAX_PATH] = {};
  // If resolution fails or the result would not fit in MAX_PATH, the path is kept as given.
  const DWORD length = ::GetFullPathNameW(options.library.c_str(), MAX_PATH, full, nullptr);
  if (length > 0 && length < MAX_PATH) options.library = full;
  if (options.broker) return RateAsInternetExplorer(arguments, self, options);
  return RateUrls(options);
}

}  // namespace Host
