/*
 * Answers toolbar mails: each handler turns one mail's JSON request into a MailAnswer, a status
 * plus a JSON reply, and keeps its state in the registry (the machine-wide toolbar key, or the
 * sender's own hive) or in small files of the data folder. AddToolbarHandlers builds the handlers
 * and binds them to mail codes on the plugin; some handler objects serve several codes and tell
 * them apart by mail.code. Every handler runs ReadRequest first, so a request that cannot be read
 * as a JSON object is refused as malformed before anything is read or stored. Files are replaced
 * through a temporary and a rename, so a reader sees either the old or the new content.
 */
#include "ToolbarHandlers.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "KoraCodec/ToolbarMails.h"
#include "MailRequest.h"
#include "Peer.h"
#include "ServiceLog.h"
#include "Settings.h"

namespace KoraService {

namespace {

using namespace ToolbarMail;

std::wstring Widen(const std::string& text) {
  std::wstring wide;
  CvCommon::String::MultiByteToWide(text.data(), text.size(), wide);
  return wide;
}

// The default "{}" is an empty object, the reply of a mail that reports only its status.
MailAnswer Answer(int32_t result, const std::string& json = "{}") {
  MailAnswer answer;
  answer.result = result;
  answer.json = Widen(json);
  return answer;
}

// A reply object of one member: {"<name>":<json>}.
std::string OneMember(const JsonName& name, const std::string& json) {
  return "{\"" + std::string(name.narrow) + "\":" + json + "}";
}

// Every refusal is logged with its reason and flagged malformed, with kMalformedMail as its
// result, before anything is written.
MailAnswer Refuse(const Mail& mail, const wchar_t* why) {
  Log(L"toolbar mail %u of process %u refused: %ls", mail.code, mail.senderProcessId, why);
  MailAnswer refused = Answer(kMalformedMail);
  refused.malformed = true;
  return refused;
}

// Reads the mail's request; false (and the refusal in `refused`) when it is
// not one JSON object in valid UTF-16.
bool ReadRequest(const Mail& mail, MailRequest& request, MailAnswer& refused) {
  std::string utf8;
  // Both the UTF-8 conversion and the parse must succeed, or the mail is refused.
  if (!CvCommon::String::WideToMultiByte(mail.json, CP_UTF8, utf8) || !request.Parse(utf8)) {
    refused = Refuse(mail, L"the request is not a JSON object");
    return false;
  }
  return true;
}

// One ReadFile reads the whole file; a missing file, one larger than maxBytes or a short read all
// give false, which callers treat as nothing stored. Its share mode refuses writers while it is
// open but admits the rename in WriteFileAtomically.
bool ReadFileText(const std::wstring& path, size_t maxBytes, std::string& text) {
  CvCommon::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) > maxBytes) return false;
  // An empty file is valid: ReadFile is skipped and `text` stays empty.
  text.assign(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!text.empty() && (!::ReadFile(file.get(), &text[0], static_cast<DWORD>(text.size()), &read, nullptr) ||
                        read != text.size())) {
    return false;
  }
  return true;
}

// Replaces `path` with `bytes` as one step: a reader (or a restart) sees the
// old content or the new, never a part.
bool WriteFileAtomically(const std::wstring& path, const std::string& bytes) {
  // The temporary sits beside the target, so the move below stays within one folder.
  const std::wstring temporary = path + L".new";
  {
    // Share mode 0 keeps everyone else out while it is written; CREATE_ALWAYS truncates a
    // temporary left over from an earlier failure.
    CvCommon::unique_hfile file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !::FlushFileBuffers(file.get())) {
      // The temporary is deleted after any failure, so a failed write leaves the old file as it
      // was.
      Log(L"cannot write %ls (error %u)", temporary.c_str(), ::GetLastError());
      ::DeleteFileW(temporary.c_str());
      return false;
    }
  }
  // REPLACE_EXISTING lets the new file take the old one's name; WRITE_THROUGH returns only once
  // the move has reached the disk.
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Log(L"cannot replace %ls (error %u)", path.c_str(), ::GetLastError());
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

// Creates the toolbar key under `root` when it is missing and sets one REG_DWORD; `view` picks the
// 32- or 64-bit registry view. A failure at either step is logged with its status and gives false.
bool WriteDword(HKEY root, REGSAM view, const wchar_t* valueName, DWORD value) {
  CvCommon::unique_hkey key;
  LSTATUS status =
      ::RegCreateKeyExW(root, kToolbarKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, key.put(), nullptr);
  if (status == ERROR_SUCCESS) {
    status = ::RegSetValueExW(key.get(), valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
  }
  if (status != ERROR_SUCCESS) Log(L"cannot write the toolbar value %ls (error %ld)", valueName, status);
  return status == ERROR_SUCCESS;
}

// A value of the toolbar's machine-wide key; `fallback` when unset.
DWORD ReadToolbarDword(const wchar_t* valueName, DWORD fallback) {
  // Any failure, or a value of another type or size, gives `fallback`, so a malformed value reads
  // like an unset one.
  CvCommon::unique_hkey key;
  DWORD value = 0, size = sizeof(value), type = 0;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kToolbarKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) !=
          ERROR_SUCCESS ||
      ::RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD || size != sizeof(value)) {
    return fallback;
  }
  return value;
}

// The value mails (kValueMails: switches and first-use flags): the request's
// one integer member, within the mail's range, is stored unchanged as the
// REG_DWORD the toolbar reads.
class ToolbarValueHandler final : public IMailHandler {
 public:
  // The two pointers are stored, not copied, so the strings they point at must live as long as the
  // handler.
  ToolbarValueHandler(const char* member, const wchar_t* valueName, int64_t maximum)
      : m_member(member), m_valueName(valueName), m_maximum(maximum) {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    int64_t value = 0;
    // The range is 0 to the maximum inclusive: with a maximum of 1, {"x":2} or a missing member is
    // refused and nothing is written.
    if (!request.Int(m_member, 0, m_maximum, value)) return Refuse(mail, L"the value is missing or out of range");
    // Written in the 64-bit view of the machine-wide key, the place ReadToolbarDword reads from.
    if (!WriteDword(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, m_valueName, static_cast<DWORD>(value))) {
      return Answer(kStoreFailed);
    }
    return Answer(Kora::kSuccess);
  }

 private:
  const char* m_member;
  const wchar_t* m_valueName;
  int64_t m_maximum;
};

// kSetFirstLoad: kFirstLoadValue = 0 in the toolbar key of the user who sent
// the mail (the user the service recorded for the connection), 32-bit view.
class FirstLoadHandler final : public IMailHandler {
 public:
  // The service's user SID is read once here, to choose the hive for each mail.
  FirstLoadHandler() : m_serviceUser(ProcessUserSid()) {}

  MailAnswer OnMail(const Caller& caller, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    const std::wstring& user = caller.peer.userSid;
    // With no user recorded for the connection, there is no hive to write to.
    if (user.empty()) return Answer(kStoreFailed);
    // The service's own user: its HKEY_CURRENT_USER is that user's hive.
    // Another user: the hive loaded under HKEY_USERS while they are logged on.
    CvCommon::unique_hkey usersKey;
    HKEY root = HKEY_CURRENT_USER;
    if (user != m_serviceUser) {
      // A user who is not logged on has no hive loaded under HKEY_USERS, so the open fails and the
      // mail answers kStoreFailed.
      const LSTATUS status =
          ::RegOpenKeyExW(HKEY_USERS, user.c_str(), 0, KEY_CREATE_SUB_KEY | KEY_SET_VALUE, usersKey.put());
      if (status != ERROR_SUCCESS) {
        Log(L"cannot open the registry hive of user %ls (error %ld)", user.c_str(), status);
        return Answer(kStoreFailed);
      }
      root = usersKey.get();
    }
    return Answer(WriteDword(root, KEY_WOW64_32KEY, kFirstLoadValue, 0) ? Kora::kSuccess : kStoreFailed);
  }

 private:
  std::wstring m_serviceUser;
};

// kBrowserStatus and kWtpState: the protection state, a setting of the
// service.
class StatusHandler final : public IMailHandler {
 public:
  explicit StatusHandler(const Settings& settings) : m_settings(settings) {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    // Read at every mail, so a change to urlfilter.ini shows at the next one.
    const bool protecting = m_settings.WebThreatProtectionOn();
    if (mail.code == kWtpState) {
      return Answer(Kora::kSuccess, OneMember(Name::kWtpState, protecting ? "true" : "false"));
    }
    // When protection is off, the answer is "unprotected" whatever the rating switch says;
    // otherwise an unset kEnableRating value counts as 1, so only a stored 0 gives "rating off".
    const char* status = !protecting ? "unprotected"
                         : ReadToolbarDword(FindValueMail(kEnableRating).storedAs, 1) == 0 ? "rating off"
                                                                                          : "protected";
    return Answer(Kora::kSuccess, OneMember(Name::kBrowserStatus, JsonQuoted(status)));
  }

 private:
  const Settings& m_settings;
};

// kImageSafeSearch: the image safe-search state, "<data>\imagesafesearch.txt"
// ("0"/"1").
class ImageSafeSearchHandler final : public IMailHandler {
 public:
  explicit ImageSafeSearchHandler(const std::wstring& dataFolder) : m_file(dataFolder + L"\\imagesafesearch.txt") {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    std::string type;
    if (!request.Text(Name::kType.narrow, 16, type)) return Refuse(mail, L"\"type\" is missing");
    // One lock for get and set, so two sets do not both open the same ".new" temporary, whose
    // share mode 0 would make the second fail.
    std::lock_guard<std::mutex> guard(m_lock);
    if (type == Name::kGet.narrow) {
      std::string stored;
      // Only content that is exactly "1" reads as on: a missing or over-16-byte file, "0" or "1"
      // followed by a line break all read as off.
      const bool on = ReadFileText(m_file, 16, stored) && stored == "1";
      return Answer(Kora::kSuccess, OneMember(Name::kValue, on ? "true" : "false"));
    }
    int64_t value = 0;
    // For example, {"type":"set","value":2} fails the range check, and {"type":"put"} fails as
    // neither get nor set.
    if (type != Name::kSet.narrow || !request.Int(Name::kValue.narrow, 0, 1, value)) {
      return Refuse(mail, L"not a get, or a set of 0 or 1");
    }
    // A set replaces the whole file with one character.
    return Answer(WriteFileAtomically(m_file, value ? "1" : "0") ? Kora::kSuccess : kStoreFailed);
  }

 private:
  std::wstring m_file;
  std::mutex m_lock;
};

// kDispatchBrowserPSMsg: a privacy-scanner request (any JSON object) is
// answered with the scanner's state:
// {"dataOut":{"ret_status":200,"PrivacyScanner":bool}}.
class PrivacyScannerHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    // An unset value reads as 1, so the scanner counts as on until the toolbar stores 0 or 2; a
    // stored 3 also reads as on.
    const DWORD scanner = ReadToolbarDword(FindValueMail(kEnableFBScanner).storedAs, 1);
    const bool on = scanner != 0 && scanner != 2;  // 2 is the toolbar's "off" too
    const std::string state = "{\"" + std::string(Name::kRetStatus.narrow) + "\":200,\"" +
                              Name::kPrivacyScanner.narrow + "\":" + (on ? "true" : "false") + "}";
    return Answer(Kora::kSuccess, OneMember(Name::kDataOut, state));
  }
};

// kSendExtraInfo stores {"extra": text} in "<data>\extrainfo.txt";
// kQueryExtraInfo ({"in": text}) answers {"out": the stored text}.
class ExtraInfoHandler final : public IMailHandler {
 public:
  explicit ExtraInfoHandler(const std::wstring& dataFolder) : m_file(dataFolder + L"\\extrainfo.txt") {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    std::string text;
    // One lock for both codes, so two stores never write the same temporary at once.
    std::lock_guard<std::mutex> guard(m_lock);
    if (mail.code == kSendExtraInfo) {
      if (!request.Text(Name::kExtra.narrow, kMaxExtraInfoBytes, text)) {
        return Refuse(mail, L"\"extra\" is missing or too long");
      }
      return Answer(WriteFileAtomically(m_file, text) ? Kora::kSuccess : kStoreFailed);
    }
    // "in" must be present and within the bound, but its text plays no part in the answer.
    if (!request.Text(Name::kIn.narrow, kMaxExtraInfoBytes, text)) {
      return Refuse(mail, L"\"in\" is missing or too long");
    }
    std::string stored;
    // A missing, unreadable or oversized file answers an empty string rather than an error.
    if (!ReadFileText(m_file, kMaxExtraInfoBytes, stored)) stored.clear();
    return Answer(Kora::kSuccess, OneMember(Name::kOut, JsonQuoted(stored)));
  }

 private:
  std::wstring m_file;
  std::mutex m_lock;
};

// kToolbarReport: one line per rated page in "<data>\toolbarreports.log",
// "<UTC time>\t<URL>\t<category>\t<score>\t<status>"; a file that would pass
// its bound becomes "toolbarreports.old.log" and a new one starts.
class ReportHandler final : public IMailHandler {
 public:
  explicit ReportHandler(const std::wstring& dataFolder)
      : m_reports(dataFolder + L"\\toolbarreports.log", dataFolder + L"\\toolbarreports.old.log",
                  kMaxReportsFileBytes) {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    std::string url;
    int64_t category = 0, score = 0, status = 0;
    if (!request.Text(Name::kUrl.narrow, kMaxReportUrlBytes, url) || url.empty() ||
        !request.Int(Name::kCategory.narrow, INT32_MIN, INT32_MAX, category) ||
        !request.Int(Name::kScore.narrow, INT32_MIN, INT32_MAX, score) ||
        !request.Int(Name::kStatus.narrow, INT32_MIN, INT32_MAX, status)) {
      return Refuse(mail, L"a report member is missing or of another kind");
    }
    // Control characters, tab, CR and LF among them, would break the one-line, tab-separated
    // record, so such a URL is refused.
    for (const char c : url) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Refuse(mail, L"the URL holds control characters");
    }
    // UTC to the second, marked by the trailing Z.
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    // The stamp takes 20 characters, so 32 bytes hold it with its terminator.
    char time[32];
    snprintf(time, sizeof(time), "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    // Each record ends in CRLF; the numbers are written in decimal, negative ones with a minus
    // sign.
    const std::string line = std::string(time) + "\t" + url + "\t" + std::to_string(category) + "\t" +
                             std::to_string(score) + "\t" + std::to_string(status) + "\r\n";
    // Append keeps the file within its bound; a failure answers kStoreFailed.
    return Answer(m_reports.Append(line) ? Kora::kSuccess : kStoreFailed);
  }

 private:
  RollingLog m_reports;
};

// The notices (kLaunchSettingPage, kLaunchHelp, kNotifyConfig,
// kUpdatePrivacyScannerUBM, kDispatchPSMsg, kContentPageConnectionStatus,
// kPSCollection): the plug-in records them (in the mail journal); a JSON
// object is answered with success.
class NoticeHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    // Nothing is stored here: only the request's form is checked.
    return Answer(Kora::kSuccess);
  }
};

}  // namespace

void AddToolbarHandlers(ToolbarPlugin& plugin, const std::wstring& dataFolder, const Settings& settings) {
  // One ToolbarValueHandler per kValueMails entry, each given that entry's member name, value name
  // and maximum.
  for (const ValueMail& value : kValueMails) {
    plugin.SetHandler(value.id,
                      std::make_shared<ToolbarValueHandler>(value.member.narrow, value.storedAs, value.maximum));
  }
  plugin.SetHandler(kSetFirstLoad, std::make_shared<FirstLoadHandler>());
  // One StatusHandler serves both status codes, choosing its reply by mail.code; ExtraInfoHandler
  // below does the same for send and query.
  auto status = std::make_shared<StatusHandler>(settings);
  plugin.SetHandler(kBrowserStatus, status);
  plugin.SetHandler(kWtpState, status);
  plugin.SetHandler(kImageSafeSearch, std::make_shared<ImageSafeSearchHandler>(dataFolder));
  plugin.SetHandler(kDispatchBrowserPSMsg, std::make_shared<PrivacyScannerHandler>());
  auto extra = std::make_shared<ExtraInfoHandler>(dataFolder);
  plugin.SetHandler(kSendExtraInfo, extra);
  plugin.SetHandler(kQueryExtraInfo, extra);
  plugin.SetHandler(kToolbarReport, std::make_shared<ReportHandler>(dataFolder));
  // A single NoticeHandler serves all seven notice codes, since it keeps no state.
  auto notice = std::make_shared<NoticeHandler>();
  for (uint32_t code : {kLaunchSettingPage, kLaunchHelp, kNotifyConfig, kUpdatePrivacyScannerUBM, kDispatchPSMsg,
                        kContentPageConnectionStatus, kPSCollection}) {
    plugin.SetHandler(code, notice);
  }
}

}  // namespace KoraService
