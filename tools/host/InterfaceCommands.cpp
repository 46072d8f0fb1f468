#include "InterfaceCommands.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <map>

#include "CvCommon/UniqueHandle.h"
#include "HostLibrary.h"
#include "Tessaly/Interfaces.h"

const wchar_t kInterfaceCommandsUsage[] =
    L"       TessalyHost settings | set NAME VALUE | string ID | image ID | product-name\n"
    L"       TessalyHost help [FUNCID] | open URL\n"
    L"       TessalyHost feedback URL SCORE OWNER [--email E] [--comment C]\n"
    L"       TessalyHost cert URL HOST PORT [--ie-proxy | --proxy P]\n"
    L"       (string/image/product-name take --resources DIR, default <toolbar folder>\\Resources)\n";

namespace {

constexpr int kOk = 0;
constexpr int kUsage = 1;
constexpr int kFailed = 2;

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

int Cert(Library& library, int argc, wchar_t** argv) {
  if (argc < 5) return kUsage;
  int port = _wtoi(argv[4]);
  const bool ieProxy = Flag(argc, argv, 5, L"--ie-proxy");
  const wchar_t* proxy = Option(argc, argv, 5, L"--proxy");
  SSLCertCheckResult result = {0};
  library.With<IMsgComm>(2, [&](IMsgComm& comm) { result = comm.CheckSSLCert(argv[2], argv[3], port, ieProxy, proxy); });
  wprintf(L"certificate of %ls:%d: %ls\n", argv[3], port, result.bBlock ? L"block" : L"allow");
  return kOk;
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
