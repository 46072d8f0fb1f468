#include "InterfaceCommands.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>

#include "CvCommon/UniqueHandle.h"
#include "HostLibrary.h"
#include "KoraStatus.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/CertCheck.h"
#include "Tessaly/Folders.h"
#include "Tessaly/Interfaces.h"
#include "kora/JsonValue.h"

const wchar_t kInterfaceCommandsUsage[] =
    L"       TessalyHost settings | set NAME VALUE | string ID | image ID | product-name\n"
    L"       TessalyHost help [FUNCID] | open URL\n"
    L"       TessalyHost feedback URL SCORE OWNER [--email E] [--comment C]\n"
    L"       TessalyHost cert URL HOST PORT [--ie-proxy | --proxy P]\n"
    L"       (cert prints block, allow or not checked; exit code 0 allow, 3 block, 4 not checked)\n"
    L"       (string/image/product-name take --resources DIR, default <toolbar folder>\\Resources)\n";

namespace {

constexpr int kOk = 0;
constexpr int kUsage = 1;
constexpr int kFailed = 2;
constexpr int kCertBlocked = 3;
constexpr int kCertNotChecked = 4;

using PFN_DispatchMsg = int (*)(const wchar_t*, wchar_t**);
using PFN_ReleaseMem = bool (*)(wchar_t*);

// The library and one interface object of it, freed the way the add-on does.
class Library {
 public:
  explicit Library(const std::wstring& path) : m_module(LoadLibraryByFullPath(path)) {
    if (!m_module) return;
    m_new = reinterpret_cast<PFN_tb_newHelper>(reinterpret_cast<void*>(::GetProcAddress(m_module.get(), "tb_newHelper")));
    m_delete = reinterpret_cast<PFN_tb_deleteHelper>(
        reinterpret_cast<void*>(::GetProcAddress(m_module.get(), "tb_deleteHelper")));
  }
  bool Loaded() const { return m_new && m_delete; }

  // The library's broker-side dispatcher: `request` in, the reply text out
  // ("" when none); false when the library does not export it.
  bool Dispatch(const std::wstring& request, std::wstring& reply) {
    auto dispatch = reinterpret_cast<PFN_DispatchMsg>(
        reinterpret_cast<void*>(::GetProcAddress(m_module.get(), "CvBrowserProxy_DispatchMsg")));
    auto release = reinterpret_cast<PFN_ReleaseMem>(
        reinterpret_cast<void*>(::GetProcAddress(m_module.get(), "CvBrowserProxy_ReleaseMem")));
    if (!dispatch || !release) return false;
    wchar_t* text = nullptr;
    dispatch(request.c_str(), &text);
    reply = text ? text : L"";
    release(text);
    return true;
  }

  // Runs `use` with the object of `type`; false when none could be made.
  template <typename Interface>
  bool With(uint32_t type, const std::function<void(Interface&)>& use) {
    void* object = m_new(type);
    if (object != nullptr) use(*static_cast<Interface*>(object));
    m_delete(type, object);
    return object != nullptr;
  }

 private:
  CvCommon::unique_hmodule m_module;
  PFN_tb_newHelper m_new = nullptr;
  PFN_tb_deleteHelper m_delete = nullptr;
};

std::string Narrow(const wchar_t* text) {
  const int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string narrow(bytes > 0 ? bytes - 1 : 0, '\0');
  if (bytes > 1) ::WideCharToMultiByte(CP_THREAD_ACP, 0, text, -1, &narrow[0], bytes, nullptr, nullptr);
  return narrow;
}

const wchar_t* Option(int argc, wchar_t** argv, int from, const wchar_t* name) {
  for (int i = from; i + 1 < argc; ++i) {
    if (wcscmp(argv[i], name) == 0) return argv[i + 1];
  }
  return nullptr;
}

bool Flag(int argc, wchar_t** argv, int from, const wchar_t* name) {
  for (int i = from; i < argc; ++i) {
    if (wcscmp(argv[i], name) == 0) return true;
  }
  return false;
}

int Settings(Library& library) {
  static const wchar_t* const kKeys[] = {
      L"web threat protection", L"toolbar enabled",      L"rating",           L"manual rating",
      L"privacy scanner",       L"social network scan",  L"web mail scan",    L"search results rating",
      L"rating timeout (ms)",   L"(reserved)",           L"short URL expansion", L"image safe search",
      L"certificate check",     L"feedback buttons"};
  const bool made = library.With<IConfig>(4, [](IConfig& config) {
    SettingsMap settings;
    config.getSetting(settings);
    wprintf(L"settings\n");
    for (const auto& entry : settings) {
      wprintf(L"  %2d  %-24ls %d\n", entry.first,
              entry.first >= 0 && entry.first < 14 ? kKeys[entry.first] : L"", entry.second);
    }
    wprintf(L"first use\n");
    const std::pair<const wchar_t*, bool> flags[] = {
        {L"first load", config.isFirstLoad()},
        {L"Facebook scanner", config.isFirstFBScanner()},
        {L"Twitter scanner", config.isFirstTwitterScanner()},
        {L"Google+ scanner", config.isFirstGooglePlusScanner()},
        {L"LinkedIn scanner", config.isFirstLinkedInScanner()},
        {L"save changes", config.isFirstSaveChanges()},
        {L"fix Twitter", config.isFirstFixTwitter()},
        {L"fix LinkedIn", config.isFirstFixLinkedIn()},
    };
    for (const auto& flag : flags) wprintf(L"      %-24ls %ls\n", flag.first, flag.second ? L"yes" : L"no");
  });
  return made ? kOk : kFailed;
}

int Set(Library& library, const std::wstring& name, int value) {
  using Setter = int (IMsgComm::*)(int);
  static const std::map<std::wstring, Setter> kSetters = {
      {L"EnableRating", &IMsgComm::EnableRating},
      {L"EnableManualRating", &IMsgComm::EnableManualRating},
      {L"EnableFBScanner", &IMsgComm::EnableFBScanner},
      {L"EnableSNS", &IMsgComm::EnableSNS},
      {L"EnableWM", &IMsgComm::EnableWM},
      {L"EnableSR", &IMsgComm::EnableSR},
      {L"EnableCheckSSLCert", &IMsgComm::EnableCheckSSLCert},
      {L"SetFirstFBScanner", &IMsgComm::SetFirstFBScanner},
      {L"SetFirstTwitterScanner", &IMsgComm::SetFirstTwitterScanner},
      {L"SetFirstGooglePlusScanner", &IMsgComm::SetFirstGooglePlusScanner},
      {L"SetFirstLinkedInScanner", &IMsgComm::SetFirstLinkedInScanner},
      {L"SetFirstSaveChanges", &IMsgComm::SetFirstSaveChanges},
      {L"SetFirstFixTwitter", &IMsgComm::SetFirstFixTwitter},
      {L"SetFirstFixLinkedIn", &IMsgComm::SetFirstFixLinkedIn},
      {L"setImageSafeSearchState", &IMsgComm::setImageSafeSearchState},
  };
  const auto setter = kSetters.find(name);
  if (setter == kSetters.end()) {
    fwprintf(stderr, L"unknown switch %ls; one of:", name.c_str());
    for (const auto& entry : kSetters) fwprintf(stderr, L" %ls", entry.first.c_str());
    fwprintf(stderr, L"\n");
    return kUsage;
  }
  int result = 0;
  library.With<IMsgComm>(2, [&](IMsgComm& comm) { result = (comm.*(setter->second))(value); });
  wprintf(L"%ls(%d) -> %d\n", name.c_str(), value, result);
  return kOk;
}

int Resource(Library& library, const std::wstring& command, const wchar_t* id, const wchar_t* resources) {
  int exitCode = kOk;
  library.With<IResourceLoader>(3, [&](IResourceLoader& loader) {
    loader.init(resources, nullptr, nullptr, nullptr);
    if (command == L"string") {
      wprintf(L"%ls\n", loader.loadString(id).GetString());
    } else if (command == L"image") {
      const ATL::CStringW path = loader.loadImagePath(id);
      wprintf(L"%ls\n", path.IsEmpty() ? L"(none)" : path.GetString());
      if (path.IsEmpty()) exitCode = kFailed;
    } else {
      const ATL::CStringW name = loader.getProductName();
      wprintf(L"%ls\n", name.IsEmpty() ? L"(none)" : name.GetString());
      if (name.IsEmpty()) exitCode = kFailed;
    }
  });
  return exitCode;
}

int Feedback(Library& library, int argc, wchar_t** argv) {
  if (argc < 5) return kUsage;
  FeedbackRecord record;
  record.url = Narrow(argv[2]);
  record.score = Narrow(argv[3]);
  record.site_owner = Narrow(argv[4]);
  if (const wchar_t* email = Option(argc, argv, 5, L"--email")) record.email = Narrow(email);
  if (const wchar_t* comment = Option(argc, argv, 5, L"--comment")) record.description = Narrow(comment);
  int sent = 0;
  library.With<IMsgComm>(2, [&](IMsgComm& comm) { sent = comm.Feedback2Quillon(record); });
  wprintf(L"feedback %ls (language %hs, edition %hs)\n", sent ? L"sent" : L"not sent", record.language.c_str(),
          record.lic_type.c_str());
  return sent ? kOk : kFailed;
}

// A port as the command line gives it: decimal digits, 1 to 65535.
bool ReadPort(const wchar_t* text, int& port) {
  const size_t length = wcslen(text);
  if (length == 0 || length > 5 || wcsspn(text, L"0123456789") != length) return false;
  port = static_cast<int>(wcstoul(text, nullptr, 10));
  return port >= 1 && port <= 65535;
}

// Why a check gave no verdict, from the mail's status.
std::wstring NotCheckedReason(int32_t status) {
  switch (status) {
    case Kora::kFail:
      return L"the site was not reached";
    case Kora::kNotRunning:
      return L"the Kora service is not running";
    case Kora::kBadArgument:
      return L"the plug-in refused the request as malformed";
    case Kora::kBusy:
      return L"the plug-in is busy";
    default:
      break;
  }
  if (status >= 0) return L"no verdict in the reply";
  wchar_t text[32];
  swprintf(text, 32, L"mail status 0x%08X", static_cast<unsigned>(status));
  return text;
}

// The request CheckSSLCert sends, sent as mail 686 through the library's own
// mail path: its dispatcher here, or the broker when this process is in
// broker mode (Internet Explorer on Windows 8 or later). Slot 29 itself is
// not used: its boolean cannot tell "allow" from "not checked".
int Cert(Library& library, int argc, wchar_t** argv) {
  if (argc < 5) return kUsage;
  int port = 0;
  if (!ReadPort(argv[4], port)) {
    fwprintf(stderr, L"PORT must be a number from 1 to 65535, not \"%ls\"\n", argv[4]);
    return kUsage;
  }
  const bool ieProxy = Flag(argc, argv, 5, L"--ie-proxy");
  const wchar_t* proxy = Option(argc, argv, 5, L"--proxy");
  CJsonValue check;
  check.Create();
  Tessaly::BuildCertCheckRequest(argv[2], argv[3], port, ieProxy, proxy, check);
  CJsonValue mail;
  mail.Create();
  mail.Member(L"MSG_TYPE").PutInt(256);
  mail.Member(L"SENDMAIL_IN_MAIL_ID").PutUInt(Tessaly::kCertCheckMailId);
  mail.Member(L"SENDMAIL_IN_MAIL_DATA").PutJsonHandle(check);
  mail.Member(L"MSG_MODE").PutBool(false);
  std::wstring replyText;
  if (Tessaly::IsBrokerMode()) {
    // The broker runs only the installed library, named as the product folder gives it.
    const std::wstring installed = Tessaly::ResolveFolders(nullptr).libraryPath;
    ATL::CStringW answer;
    const HRESULT hr =
        Tessaly::CallBroker(ATL::CStringW(installed.c_str()), ATL::CStringW(mail.StyleText().c_str()), answer);
    if (FAILED(hr)) {
      wprintf(L"certificate of %ls:%d: not checked (the broker could not be reached, 0x%08lX)\n", argv[3], port,
              static_cast<unsigned long>(hr));
      return kCertNotChecked;
    }
    replyText = answer.GetString();
  } else if (!library.Dispatch(mail.FastText(), replyText)) {
    wprintf(L"Tessaly.dll has no dispatcher\n");
    return kFailed;
  }
  CJsonValue reply;
  reply.Create();
  if (replyText.empty() || reply.Parse(replyText.c_str()) < 0) {
    wprintf(L"certificate of %ls:%d: not checked (the library gave no reply)\n", argv[3], port);
    return kCertNotChecked;
  }
  const int32_t status = reply.Member(L"MSG_RETURN_STATUS").GetInt();
  const Tessaly::CertCheckOutcome outcome = Tessaly::ReadCertCheckReply(status, reply);
  switch (outcome.verdict) {
    case Tessaly::CertVerdict::kAllow:
      wprintf(L"certificate of %ls:%d: allow\n", argv[3], port);
      return kOk;
    case Tessaly::CertVerdict::kBlock:
      wprintf(L"certificate of %ls:%d: block\n", argv[3], port);
      return kCertBlocked;
    case Tessaly::CertVerdict::kNotChecked:
      break;
  }
  wprintf(L"certificate of %ls:%d: not checked (%ls)\n", argv[3], port, NotCheckedReason(outcome.status).c_str());
  return kCertNotChecked;
}

}  // namespace

bool RunInterfaceCommand(const std::wstring& libraryPath, const std::wstring& command, int argc, wchar_t** argv,
                         int& exitCode) {
  static const wchar_t* const kCommands[] = {L"settings", L"set",  L"string",   L"image", L"product-name",
                                             L"help",     L"open", L"feedback", L"cert"};
  bool known = false;
  for (const wchar_t* name : kCommands) known = known || command == name;
  if (!known) return false;

  Library library(libraryPath);
  if (!library.Loaded()) {
    wprintf(L"Tessaly.dll could not be loaded from %ls (error %lu)\n", libraryPath.c_str(), ::GetLastError());
    exitCode = kFailed;
    return true;
  }
  // The toolbar's resources live in its folder (beside the library).
  std::wstring resources = libraryPath.substr(0, libraryPath.find_last_of(L'\\') + 1) + L"Toolbar\\Resources";
  if (const wchar_t* given = Option(argc, argv, 2, L"--resources")) resources = given;

  if (command == L"settings") {
    exitCode = Settings(library);
  } else if (command == L"set") {
    exitCode = argc < 4 ? kUsage : Set(library, argv[2], _wtoi(argv[3]));
  } else if (command == L"string" || command == L"image") {
    exitCode = argc < 3 ? kUsage : Resource(library, command, argv[2], resources.c_str());
  } else if (command == L"product-name") {
    exitCode = Resource(library, command, L"", resources.c_str());
  } else if (command == L"help") {
    int result = 0;
    library.With<IMsgComm>(2, [&](IMsgComm& comm) { result = comm.launchHelp(argc > 2 ? argv[2] : L""); });
    wprintf(L"help page %ls\n", result ? L"opened" : L"not opened");
    exitCode = result ? kOk : kFailed;
  } else if (command == L"open") {
    int result = 0;
    if (argc > 2) library.With<IMsgComm>(2, [&](IMsgComm& comm) { result = comm.launchURL(argv[2]); });
    wprintf(L"%ls %ls\n", argc > 2 ? argv[2] : L"", result ? L"opened" : L"not opened (only http and https addresses open)");
    exitCode = result ? kOk : kFailed;
  } else if (command == L"feedback") {
    exitCode = Feedback(library, argc, argv);
  } else {
    exitCode = Cert(library, argc, argv);
  }
  if (exitCode == kUsage) fwprintf(stderr, L"usage:\n%ls", kInterfaceCommandsUsage);
  return true;
}
