#include "ToolbarHandlers.h"

#include <windows.h>

#include <cstdio>
#include <mutex>

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"
#include "MailRequest.h"
#include "Peer.h"
#include "ServiceLog.h"
#include "Settings.h"

namespace KoraService {

namespace {

std::wstring Widen(const std::string& text) {
  std::wstring wide;
  CvCommon::String::MultiByteToWide(text.data(), text.size(), wide);
  return wide;
}

MailAnswer Answer(int32_t result, const std::string& json = "{}") {
  MailAnswer answer;
  answer.result = result;
  answer.json = Widen(json);
  return answer;
}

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
  if (!CvCommon::String::WideToMultiByte(mail.json, CP_UTF8, utf8) || !request.Parse(utf8)) {
    refused = Refuse(mail, L"the request is not a JSON object");
    return false;
  }
  return true;
}

bool ReadFileText(const std::wstring& path, size_t maxBytes, std::string& text) {
  CvCommon::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file) return false;
  LARGE_INTEGER size = {};
  if (!::GetFileSizeEx(file.get(), &size) || static_cast<uint64_t>(size.QuadPart) > maxBytes) return false;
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
  const std::wstring temporary = path + L".new";
  {
    CvCommon::unique_hfile file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (!file || !::WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !::FlushFileBuffers(file.get())) {
      Log(L"cannot write %ls (error %u)", temporary.c_str(), ::GetLastError());
      ::DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (!::MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    Log(L"cannot replace %ls (error %u)", path.c_str(), ::GetLastError());
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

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

// Switches (644, 664-668, 687) and first-use flags (669, 675, 676, 677, 678,
// 683, 684): the request's one integer member, within the family's range,
// is stored unchanged as the REG_DWORD the toolbar reads.
class ToolbarValueHandler final : public IMailHandler {
 public:
  ToolbarValueHandler(const char* member, const wchar_t* valueName, int64_t maximum)
      : m_member(member), m_valueName(valueName), m_maximum(maximum) {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    int64_t value = 0;
    if (!request.Int(m_member, 0, m_maximum, value)) return Refuse(mail, L"the value is missing or out of range");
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

// 647: "IsFirstLoad"=0 in the toolbar key of the user who sent the mail (the
// user the service recorded for the connection), 32-bit view.
class FirstLoadHandler final : public IMailHandler {
 public:
  FirstLoadHandler() : m_serviceUser(ProcessUserSid()) {}

  MailAnswer OnMail(const Caller& caller, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    const std::wstring& user = caller.peer.userSid;
    if (user.empty()) return Answer(kStoreFailed);
    // The service's own user: its HKEY_CURRENT_USER is that user's hive.
    // Another user: the hive loaded under HKEY_USERS while they are logged on.
    CvCommon::unique_hkey usersKey;
    HKEY root = HKEY_CURRENT_USER;
    if (user != m_serviceUser) {
      const LSTATUS status =
          ::RegOpenKeyExW(HKEY_USERS, user.c_str(), 0, KEY_CREATE_SUB_KEY | KEY_SET_VALUE, usersKey.put());
      if (status != ERROR_SUCCESS) {
        Log(L"cannot open the registry hive of user %ls (error %ld)", user.c_str(), status);
        return Answer(kStoreFailed);
      }
      root = usersKey.get();
    }
    return Answer(WriteDword(root, KEY_WOW64_32KEY, L"IsFirstLoad", 0) ? Kora::kSuccess : kStoreFailed);
  }

 private:
  std::wstring m_serviceUser;
};

// 655 and 658: the protection state, a setting of the service.
class StatusHandler final : public IMailHandler {
 public:
  explicit StatusHandler(const Settings& settings) : m_settings(settings) {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    const bool protecting = m_settings.WebThreatProtectionOn();
    if (mail.code == 658) return Answer(Kora::kSuccess, protecting ? "{\"WTPState\":true}" : "{\"WTPState\":false}");
    const char* status = !protecting                                ? "unprotected"
                         : ReadToolbarDword(L"EnableRating", 1) == 0 ? "rating off"
                                                                      : "protected";
    return Answer(Kora::kSuccess, "{\"BrowserStatus\":" + JsonQuoted(status) + "}");
  }

 private:
  const Settings& m_settings;
};

// 682: the image safe-search state, "<data>\imagesafesearch.txt" ("0"/"1").
class ImageSafeSearchHandler final : public IMailHandler {
 public:
  explicit ImageSafeSearchHandler(const std::wstring& dataFolder) : m_file(dataFolder + L"\\imagesafesearch.txt") {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    std::string type;
    if (!request.Text("type", 16, type)) return Refuse(mail, L"\"type\" is missing");
    std::lock_guard<std::mutex> guard(m_lock);
    if (type == "get") {
      std::string stored;
      const bool on = ReadFileText(m_file, 16, stored) && stored == "1";
      return Answer(Kora::kSuccess, on ? "{\"value\":true}" : "{\"value\":false}");
    }
    int64_t value = 0;
    if (type != "set" || !request.Int("value", 0, 1, value)) return Refuse(mail, L"not a get, or a set of 0 or 1");
    return Answer(WriteFileAtomically(m_file, value ? "1" : "0") ? Kora::kSuccess : kStoreFailed);
  }

 private:
  std::wstring m_file;
  std::mutex m_lock;
};

// 681: a privacy-scanner request (any JSON object) is answered with the
// scanner's state: {"dataOut":{"ret_status":200,"PrivacyScanner":bool}}.
class PrivacyScannerHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    const DWORD scanner = ReadToolbarDword(L"EnablePrivacyScanner", 1);
    const bool on = scanner != 0 && scanner != 2;  // 2 is the toolbar's "off" too
    return Answer(Kora::kSuccess,
                  std::string("{\"dataOut\":{\"ret_status\":200,\"PrivacyScanner\":") + (on ? "true" : "false") + "}}");
  }
};

// 688 stores {"extra": text} in "<data>\extrainfo.txt"; 689 ({"in": text})
// answers {"out": the stored text}.
class ExtraInfoHandler final : public IMailHandler {
 public:
  explicit ExtraInfoHandler(const std::wstring& dataFolder) : m_file(dataFolder + L"\\extrainfo.txt") {}

  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    std::string text;
    std::lock_guard<std::mutex> guard(m_lock);
    if (mail.code == 688) {
      if (!request.Text("extra", kMaxExtraInfoBytes, text)) return Refuse(mail, L"\"extra\" is missing or too long");
      return Answer(WriteFileAtomically(m_file, text) ? Kora::kSuccess : kStoreFailed);
    }
    if (!request.Text("in", kMaxExtraInfoBytes, text)) return Refuse(mail, L"\"in\" is missing or too long");
    std::string stored;
    if (!ReadFileText(m_file, kMaxExtraInfoBytes, stored)) stored.clear();
    return Answer(Kora::kSuccess, "{\"out\":" + JsonQuoted(stored) + "}");
  }

 private:
  std::wstring m_file;
  std::mutex m_lock;
};

// 670: one line per rated page in "<data>\toolbarreports.log",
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
    if (!request.Text("URL", kMaxReportUrlBytes, url) || url.empty() ||
        !request.Int("CATEGORY", INT32_MIN, INT32_MAX, category) || !request.Int("SCORE", INT32_MIN, INT32_MAX, score) ||
        !request.Int("STATUS", INT32_MIN, INT32_MAX, status)) {
      return Refuse(mail, L"a report member is missing or of another kind");
    }
    for (const char c : url) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return Refuse(mail, L"the URL holds control characters");
    }
    SYSTEMTIME now = {};
    ::GetSystemTime(&now);
    char time[32];
    snprintf(time, sizeof(time), "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
             now.wMinute, now.wSecond);
    const std::string line = std::string(time) + "\t" + url + "\t" + std::to_string(category) + "\t" +
                             std::to_string(score) + "\t" + std::to_string(status) + "\r\n";
    return Answer(m_reports.Append(line) ? Kora::kSuccess : kStoreFailed);
  }

 private:
  RollingLog m_reports;
};

// 643, 645, 659, 671, 673, 674, 679: notices the plug-in records (in the
// mail journal); a JSON object is answered with success.
class NoticeHandler final : public IMailHandler {
 public:
  MailAnswer OnMail(const Caller&, const Mail& mail) override {
    MailRequest request;
    MailAnswer refused;
    if (!ReadRequest(mail, request, refused)) return refused;
    return Answer(Kora::kSuccess);
  }
};

}  // namespace

void AddToolbarHandlers(ToolbarPlugin& plugin, const std::wstring& dataFolder, const Settings& settings) {
  const int64_t anyValue = INT32_MAX;
  const struct {
    uint32_t code;
    const char* member;
    const wchar_t* valueName;
    int64_t maximum;
  } values[] = {
      {644, "EnableRating", L"EnableRating", anyValue},
      {664, "EnableManualRating", L"EnableManualRating", anyValue},
      {665, "EnableFBScanner", L"EnablePrivacyScanner", anyValue},
      {666, "EnableSNS", L"SNSEnable", anyValue},
      {667, "EnableWM", L"WMEnable", anyValue},
      {668, "EnableSR", L"SREnable", anyValue},
      {687, "EnableCheckSSLCert", L"EnableCheckSSLCert", anyValue},
      {669, "EnableFirstFBScanner", L"IsFirstFBScanner", 1},
      {675, "EnableFirstTwitterScanner", L"IsFirstTwitterScanner", 1},
      {676, "EnableFirstGooglePlusScanner", L"IsFirstGooglePlusScanner", 1},
      {683, "EnableFirstLinkedInScanner", L"IsFirstLinkedInScanner", 1},
      {677, "EnableFirstSaveChanges", L"IsFirstSaveChanges", 1},
      {678, "EnableFirstFixTwitter", L"IsFirstFixTwitter", 1},
      {684, "EnableFirstFixLinkedIn", L"IsFirstFixLinkedIn", 1},
  };
  for (const auto& value : values) {
    plugin.SetHandler(value.code, std::make_shared<ToolbarValueHandler>(value.member, value.valueName, value.maximum));
  }
  plugin.SetHandler(647, std::make_shared<FirstLoadHandler>());
  auto status = std::make_shared<StatusHandler>(settings);
  plugin.SetHandler(655, status);
  plugin.SetHandler(658, status);
  plugin.SetHandler(682, std::make_shared<ImageSafeSearchHandler>(dataFolder));
  plugin.SetHandler(681, std::make_shared<PrivacyScannerHandler>());
  auto extra = std::make_shared<ExtraInfoHandler>(dataFolder);
  plugin.SetHandler(688, extra);
  plugin.SetHandler(689, extra);
  plugin.SetHandler(670, std::make_shared<ReportHandler>(dataFolder));
  auto notice = std::make_shared<NoticeHandler>();
  for (uint32_t code : {643u, 645u, 659u, 671u, 673u, 674u, 679u}) plugin.SetHandler(code, notice);
}

}  // namespace KoraService
