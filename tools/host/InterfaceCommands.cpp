/*
 * Each command loads Tessaly.dll through Library and then takes one of two routes. Some call an
 * interface object from tb_newHelper (IConfig, IResourceLoader or IMsgComm). Others send the
 * slot's mail through SendMail when an interface's return value cannot tell success from failure.
 * Arguments are checked before the library is loaded where possible, so bad input exits with
 * kExitUsage without loading anything. Results go to stdout, escaped; failures go to stderr as one
 * line, with kExitUnreachable, kExitNoResult or kExitRefused. kSwitches links switch names to mail
 * IDs and value ranges, and both SwitchList and SetCommand read it.
 */
#include "InterfaceCommands.h"

#include <windows.h>

#include <cwchar>
#include <functional>

#include "CvCommon/UniqueHandle.h"
#include "HostLibrary.h"
#include "HostMail.h"
#include "HostOutput.h"
#include "KoraStatus.h"
#include "StatusNames.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/CertCheck.h"
#include "Tessaly/Interfaces.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/ToolbarMails.h"

namespace Host {

namespace {

using ToolbarMail::kToolbarKey;
constexpr wchar_t kProductKey[] = L"Software\\Corvane\\Peltra";

// The library and its interface objects, freed the way the add-on does.
class Library {
 public:
  // The load error is captured at once, before any other call can overwrite the thread's last
  // error.
  explicit Library(const std::wstring& path) : m_path(path), m_module(LoadLibraryByFullPath(path)) {
    m_error = m_module ? 0 : ::GetLastError();
    if (!m_module) return;
    m_new = reinterpret_cast<PFN_tb_newHelper>(reinterpret_cast<void*>(::GetProcAddress(m_module.get(), "tb_newHelper")));
    m_delete = reinterpret_cast<PFN_tb_deleteHelper>(
        reinterpret_cast<void*>(::GetProcAddress(m_module.get(), "tb_deleteHelper")));
  }

  // False, with the message on stderr, when the library is not usable.
  bool Loaded(const wchar_t* command) const {
    // Callers must check Loaded before With, because With calls m_new and m_delete without testing
    // them.
    if (m_new && m_delete) return true;
    if (!m_module) {
      Err(L"TessalyHost %ls: Tessaly.dll could not be loaded from %ls (error %lu)\n", command, m_path.c_str(), m_error);
    } else {
      Err(L"TessalyHost %ls: %ls does not export tb_newHelper/tb_deleteHelper\n", command, m_path.c_str());
    }
    return false;
  }
  HMODULE Module() const { return m_module.get(); }

  // Runs `use` with the object of `type`; false when none could be made.
  template <typename Interface>
  bool With(uint32_t type, const std::function<void(Interface&)>& use) {
    // m_delete is called with the same type even when no object was made; the return value tells
    // whether use ran.
    void* object = m_new(type);
    if (object != nullptr) use(*static_cast<Interface*>(object));
    m_delete(type, object);
    return object != nullptr;
  }

 private:
  std::wstring m_path;
  CvCommon::unique_hmodule m_module;
  DWORD m_error = 0;
  PFN_tb_newHelper m_new = nullptr;
  PFN_tb_deleteHelper m_delete = nullptr;
};

std::string Narrow(const std::wstring& text) {
  const int bytes = ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  // The size from a -1 length includes the terminator, hence bytes - 1; empty text gives bytes 1,
  // an empty string and no second call.
  std::string narrow(bytes > 0 ? bytes - 1 : 0, '\0');
  if (bytes > 1) ::WideCharToMultiByte(CP_THREAD_ACP, 0, text.c_str(), -1, &narrow[0], bytes, nullptr, nullptr);
  return narrow;
}

std::wstring ReadMachineString(const wchar_t* key, const wchar_t* value, const wchar_t* fallback) {
  wchar_t text[2048] = {};
  // The size is given in bytes and one wchar_t short of the buffer, so the zeroed last element
  // always stays a terminator; any failure (missing value, wrong type, too long) gives the
  // fallback.
  DWORD size = sizeof(text) - sizeof(wchar_t);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key, value, RRF_RT_REG_SZ, nullptr, text, &size) !=
      ERROR_SUCCESS) {
    return fallback;
  }
  return text;
}

// The resource folder: --resources, else the toolbar's (beside the library).
std::wstring ResourceFolder(const std::wstring& library, const Arguments& arguments) {
  if (const std::wstring* given = arguments.Value(L"--resources")) return *given;
  // E.g. "C:\P\Tessaly.dll" gives "C:\P\Toolbar\Resources"; with no backslash, npos + 1 wraps to 0
  // and the result is the relative "Toolbar\Resources".
  return library.substr(0, library.find_last_of(L'\\') + 1) + L"Toolbar\\Resources";
}

bool FileExists(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A directory counts as not existing.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

struct Switch {
  const wchar_t* name;
  uint32_t mail;
  const wchar_t* member;  // null: the image safe-search request
  // The value's lower bound is always 0; SetCommand and SwitchList use 0..maximum.
  int64_t maximum;
};
// The slot `name` that sends value mail `id`.
constexpr Switch ValueSwitch(const wchar_t* name, ToolbarMail::Id id) {
  // The member name and range come from the value-mail table at compile time, so a switch cannot
  // disagree with its mail.
  return Switch{name, id, ToolbarMail::FindValueMail(id).member.wide, ToolbarMail::FindValueMail(id).maximum};
}
// The switches of IMsgComm and the mails their slots send (MsgComm.cpp).
constexpr Switch kSwitches[] = {
    ValueSwitch(L"EnableRating", ToolbarMail::kEnableRating),
    ValueSwitch(L"EnableManualRating", ToolbarMail::kEnableManualRating),
    ValueSwitch(L"EnableFBScanner", ToolbarMail::kEnableFBScanner),
    ValueSwitch(L"EnableSNS", ToolbarMail::kEnableSNS),
    ValueSwitch(L"EnableWM", ToolbarMail::kEnableWM),
    ValueSwitch(L"EnableSR", ToolbarMail::kEnableSR),
    ValueSwitch(L"EnableCheckSSLCert", ToolbarMail::kEnableCheckSSLCert),
    ValueSwitch(L"SetFirstFBScanner", ToolbarMail::kSetFirstFBScanner),
    ValueSwitch(L"SetFirstTwitterScanner", ToolbarMail::kSetFirstTwitterScanner),
    ValueSwitch(L"SetFirstGooglePlusScanner", ToolbarMail::kSetFirstGooglePlusScanner),
    ValueSwitch(L"SetFirstLinkedInScanner", ToolbarMail::kSetFirstLinkedInScanner),
    ValueSwitch(L"SetFirstSaveChanges", ToolbarMail::kSetFirstSaveChanges),
    ValueSwitch(L"SetFirstFixTwitter", ToolbarMail::kSetFirstFixTwitter),
    ValueSwitch(L"SetFirstFixLinkedIn", ToolbarMail::kSetFirstFixLinkedIn),
    {L"setImageSafeSearchState", ToolbarMail::kImageSafeSearch, nullptr, 1},
};
// SetCommand builds a different data object when member is null, so only the image safe-search
// entry may lack one.
static_assert([] {
  for (const Switch& entry : kSwitches) {
    if (entry.member == nullptr && entry.mail != ToolbarMail::kImageSafeSearch) return false;
  }
  return true;
}(), "every switch but the image safe-search state is a value mail");

}  // namespace

std::wstring SwitchList() {
  std::wstring list;
  for (const Switch& entry : kSwitches) {
    wchar_t line[128];
    swprintf(line, 128, L"      %-26ls 0 to %lld (mail %u)\n", entry.name, static_cast<long long>(entry.maximum),
             entry.mail);
    list += line;
  }
  return list;
}

int SettingsCommand(const std::wstring& path, const Arguments&) {
  static const wchar_t* const kKeys[] = {
      L"web threat protection", L"toolbar enabled",      L"rating",           L"manual rating",
      L"privacy scanner",       L"social network scan",  L"web mail scan",    L"search results rating",
      L"rating timeout (ms)",   L"(reserved)",           L"short URL expansion", L"image safe search",
      L"certificate check",     L"feedback buttons"};
  Library library(path);
  if (!library.Loaded(L"settings")) return kExitUnreachable;
  // Keys 0 and 11 come from the product plug-in; a failed mail reads as 0
  // there. One mail of our own tells whether the plug-in could be asked.
  CJsonValue data;
  data.CreateEmptyObject();
  const MailOutcome probe = SendMail(library.Module(), ToolbarMail::kWtpState, data, false, Tessaly::IsBrokerMode());
  // Only a delivered mail with a non-negative status in its reply counts as an answer.
  const bool pluginAnswered = probe.delivered && probe.replied && probe.status >= 0;
  const bool made = library.With<IConfig>(Tessaly::kConfig, [&](IConfig& config) {
    SettingsMap settings;
    config.getSetting(settings);
    Out(L"settings\n");
    for (const auto& entry : settings) {
      // kKeys is indexed by the setting key; a key outside 0..13 prints with an empty name.
      const wchar_t* name = entry.first >= 0 && entry.first < 14 ? kKeys[entry.first] : L"";
      // Without an answer, keys 0 and 11 print "unknown" instead of the 0 that a failed mail would
      // give.
      if (!pluginAnswered && (entry.first == 0 || entry.first == 11)) {
        Out(L"  %2d  %-24ls unknown\n", entry.first, name);
      } else {
        Out(L"  %2d  %-24ls %d\n", entry.first, name, entry.second);
      }
    }
    Out(L"first use\n");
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
    for (const auto& flag : flags) Out(L"      %-24ls %ls\n", flag.first, flag.second ? L"yes" : L"no");
  });
  // Having no IConfig takes precedence over the probe's result.
  if (!made) {
    Err(L"TessalyHost settings: Tessaly.dll made no IConfig\n");
    return kExitUnreachable;
  }
  if (pluginAnswered) return kExitOk;
  const int failure = ReportMailFailure(L"TessalyHost settings: keys 0 and 11 are unknown", probe);
  // The settings were printed, but the probe failed; a probe that was delivered and got no reply
  // passes ReportMailFailure as OK, so it is forced to kExitUnreachable here.
  return failure == kExitOk ? kExitUnreachable : failure;
}

int SetCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring& name = arguments.positional[0];
  const Switch* found = nullptr;
  for (const Switch& entry : kSwitches) {
    if (name == entry.name) found = &entry;
  }
  if (found == nullptr) {
    std::wstring names;
    for (const Switch& entry : kSwitches) names += std::wstring(L" ") + entry.name;
    Err(L"TessalyHost set: unknown switch %ls (one of:%ls)\n", Quote(name).c_str(), names.c_str());
    return kExitUsage;
  }
  int64_t value = 0;
  // E.g. a switch with maximum 1 rejects "2" with kExitUsage before anything is loaded.
  if (!ParseWholeNumber(arguments.positional[1], 0, found->maximum, value)) {
    Err(L"TessalyHost set: %ls\n", NumberError(found->name, 0, found->maximum, arguments.positional[1]).c_str());
    return kExitUsage;
  }
  Library library(path);
  if (!library.Loaded(L"set")) return kExitUnreachable;
  // The slot's own mail, but waiting for the plug-in's answer: the slots
  // return 1 whether or not the value was stored.
  CJsonValue data;
  data.CreateEmptyObject();
  // A value mail carries one integer member named by the table; the image safe-search mail carries
  // source, type and value members.
  if (found->member != nullptr) {
    data.Member(found->member).PutInt(static_cast<int32_t>(value));
  } else {
    data.Member(ToolbarMail::Name::kSource.wide).PutString(ToolbarMail::Name::kToolbar.wide);
    data.Member(ToolbarMail::Name::kType.wide).PutString(ToolbarMail::Name::kSet.wide);
    data.Member(ToolbarMail::Name::kValue.wide).PutInt(static_cast<int32_t>(value));
  }
  const MailOutcome outcome = SendMail(library.Module(), found->mail, data, false, Tessaly::IsBrokerMode());
  const std::wstring what = L"TessalyHost set: " + name + L" " + std::to_wstring(value) + L" not stored";
  const int failure = ReportMailFailure(what.c_str(), outcome);
  if (failure != kExitOk) return failure;
  // ReportMailFailure treats a missing reply as success, so without this check a dropped mail
  // would print "stored".
  if (!outcome.replied) {
    Err(L"%ls: the mail got no reply\n", what.c_str());
    return kExitUnreachable;
  }
  Out(L"%ls = %lld (stored)\n", name.c_str(), static_cast<long long>(value));
  return kExitOk;
}

int StringCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring& id = arguments.positional[0];
  Library library(path);
  if (!library.Loaded(L"string")) return kExitUnreachable;
  // Built from the path as given, not from the full path the library was loaded from.
  const std::wstring resources = ResourceFolder(path, arguments);
  // Stays kExitUnreachable when no IResourceLoader could be made.
  int exitCode = kExitUnreachable;
  library.With<IResourceLoader>(Tessaly::kResourceLoader, [&](IResourceLoader& loader) {
    loader.init(resources.c_str(), nullptr, nullptr, nullptr);
    const ATL::CStringW text = loader.loadString(id.c_str());
    // The loader answers the ID itself when neither table has it.
    if (id == text.GetString()) {
      Err(L"TessalyHost string: no string %ls in [message] of %ls\\resource.ini or %ls\\resource.ini\n",
          Quote(id).c_str(), loader.getLocaleResDir().GetString(), loader.getDefaultResDir().GetString());
      exitCode = kExitNoResult;
      return;
    }
    Out(L"%ls\n", EscapeControls(text.GetString()).c_str());
    exitCode = kExitOk;
  });
  return exitCode;
}

int ImageCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring& id = arguments.positional[0];
  Library library(path);
  if (!library.Loaded(L"image")) return kExitUnreachable;
  const std::wstring resources = ResourceFolder(path, arguments);
  int exitCode = kExitUnreachable;
  library.With<IResourceLoader>(Tessaly::kResourceLoader, [&](IResourceLoader& loader) {
    loader.init(resources.c_str(), nullptr, nullptr, nullptr);
    const std::wstring image = loader.loadImagePath(id.c_str()).GetString();
    if (image.empty()) {
      Err(L"TessalyHost image: no image %ls in [image] of %ls\\resource.ini or %ls\\resource.ini\n",
          Quote(id).c_str(), loader.getLocaleResDir().GetString(), loader.getDefaultResDir().GetString());
      exitCode = kExitNoResult;
    } else if (!FileExists(image)) {
      Err(L"TessalyHost image: image %ls is %ls, which does not exist\n", Quote(id).c_str(), image.c_str());
      exitCode = kExitNoResult;
    } else {
      Out(L"%ls\n", EscapeControls(image).c_str());
      exitCode = kExitOk;
    }
  });
  return exitCode;
}

int ProductNameCommand(const std::wstring& path, const Arguments&) {
  Library library(path);
  if (!library.Loaded(L"product-name")) return kExitUnreachable;
  int exitCode = kExitUnreachable;
  library.With<IResourceLoader>(Tessaly::kResourceLoader, [&](IResourceLoader& loader) {
    const std::wstring name = loader.getProductName().GetString();
    if (name.empty()) {
      Err(L"TessalyHost product-name: no product name: it is textProductName in [Global] of "
          L"<ProductPath>\\L10N\\<locale>\\StringTable.ini, with PLID set in HKLM\\%ls\n",
          kProductKey);
      exitCode = kExitNoResult;
      return;
    }
    Out(L"%ls\n", EscapeControls(name).c_str());
    exitCode = kExitOk;
  });
  return exitCode;
}

namespace {

// The help address for `functionId`; empty (with the message) when none.
std::wstring HelpAddress(Library& library, const wchar_t* command, const std::wstring& functionId) {
  std::wstring address;
  library.With<IResourceLoader>(Tessaly::kResourceLoader, [&](IResourceLoader& loader) {
    address = loader.getURL(functionId.c_str()).GetString();
  });
  // Having no IResourceLoader and getting an empty URL both end here with the same message.
  if (address.empty()) {
    Err(L"TessalyHost %ls: no help address: OLHURL is not set in HKLM\\%ls\n", command, kProductKey);
  }
  return address;
}

}  // namespace

int HelpUrlCommand(const std::wstring& path, const Arguments& arguments) {
  Library library(path);
  if (!library.Loaded(L"help-url")) return kExitUnreachable;
  const std::wstring address =
      HelpAddress(library, L"help-url", arguments.positional.empty() ? L"" : arguments.positional[0]);
  if (address.empty()) return kExitNoResult;
  Out(L"%ls\n", EscapeCell(address).c_str());
  return kExitOk;
}

int HelpPageCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring functionId = arguments.positional.empty() ? L"" : arguments.positional[0];
  Library library(path);
  if (!library.Loaded(L"help-page")) return kExitUnreachable;
  // The address is looked up first so a missing one fails early and can be shown; launchHelp
  // itself gets only the function ID.
  const std::wstring address = HelpAddress(library, L"help-page", functionId);
  if (address.empty()) return kExitNoResult;
  int opened = 0;
  // opened stays 0 when no IMsgComm could be made.
  library.With<IMsgComm>(Tessaly::kMsgComm, [&](IMsgComm& comm) { opened = comm.launchHelp(functionId.c_str()); });
  if (!opened) {
    Err(L"TessalyHost help-page: %ls was not opened (only http and https addresses open; the debug log says why the "
        L"shell refused)\n",
        EscapeCell(address).c_str());
    return kExitNoResult;
  }
  Out(L"opened %ls\n", EscapeCell(address).c_str());
  return kExitOk;
}

int OpenCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring& url = arguments.positional[0];
  if (!IsWebAddress(url)) {
    Err(L"TessalyHost open: URL must be an http:// or https:// address, not %ls\n", Quote(url).c_str());
    return kExitUsage;
  }
  Library library(path);
  if (!library.Loaded(L"open")) return kExitUnreachable;
  int opened = 0;
  library.With<IMsgComm>(Tessaly::kMsgComm, [&](IMsgComm& comm) { opened = comm.launchURL(url.c_str()); });
  if (!opened) {
    Err(L"TessalyHost open: %ls was not opened (the debug log says why the shell refused)\n", Quote(url).c_str());
    return kExitNoResult;
  }
  Out(L"opened %ls\n", EscapeCell(url).c_str());
  return kExitOk;
}

int FeedbackCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring& url = arguments.positional[0];
  int64_t score = 0, owner = 0;
  if (!IsWebAddress(url)) {
    Err(L"TessalyHost feedback: URL must be an http:// or https:// address, not %ls\n", Quote(url).c_str());
    return kExitUsage;
  }
  if (!ParseWholeNumber(arguments.positional[1], 0, 100, score)) {
    Err(L"TessalyHost feedback: %ls\n", NumberError(L"SCORE", 0, 100, arguments.positional[1]).c_str());
    return kExitUsage;
  }
  if (!ParseWholeNumber(arguments.positional[2], 0, 1, owner)) {
    Err(L"TessalyHost feedback: OWNER must be 1 (the user owns the site) or 0, not %ls\n",
        Quote(arguments.positional[2]).c_str());
    return kExitUsage;
  }
  Library library(path);
  if (!library.Loaded(L"feedback")) return kExitUnreachable;
  FeedbackRecord record;
  // FeedbackRecord takes narrow text in the thread's ANSI code page; characters outside it do not
  // survive.
  record.url = Narrow(url);
  record.score = std::to_string(score);
  record.site_owner = std::to_string(owner);
  if (const std::wstring* email = arguments.Value(L"--email")) record.email = Narrow(*email);
  if (const std::wstring* comment = arguments.Value(L"--comment")) record.description = Narrow(*comment);
  int sent = 0;
  library.With<IMsgComm>(Tessaly::kMsgComm, [&](IMsgComm& comm) { sent = comm.Feedback2Quillon(record); });
  if (!sent) {
    // The server is read only to name it in the message; the fallback text marks itself as the
    // default.
    const std::wstring server = ReadMachineString(kToolbarKey, L"TB_QN_SERVER_URL",
                                                  L"https://feedback.halcyra.example/api/v1/submit (the default)");
    Err(L"TessalyHost feedback: not sent: the feedback server %ls gave no answer (the debug log says why)\n",
        server.c_str());
    return kExitUnreachable;
  }
  // language and lic_type are not set here; they are printed as the record holds them after
  // Feedback2Quillon.
  Out(L"feedback sent (language %hs, edition %hs)\n", record.language.c_str(), record.lic_type.c_str());
  return kExitOk;
}

namespace {

// Why a check gave no verdict, from the mail's status.
std::wstring NotCheckedReason(int32_t status) {
  switch (status) {
    case Kora::kFail:
      return L"the site was not reached";
    case Kora::kBadArgument:
      return L"the plug-in refused the request as malformed";
    case Kora::kBusy:
      return L"the plug-in is busy";
    default:
      break;
  }
  // Any other status: a non-negative one means the reply had no verdict, a negative one means the
  // mail failed.
  return status >= 0 ? L"no verdict in the reply" : L"the mail failed";
}

}  // namespace

// The request CheckSSLCert sends, sent as mail 686 through the library's own
// mail path. Slot 29 itself is not used: its boolean cannot tell "allow"
// from "not checked".
int CertCommand(const std::wstring& path, const Arguments& arguments) {
  const std::wstring& url = arguments.positional[0];
  const std::wstring& host = arguments.positional[1];
  int64_t port = 0;
  const std::wstring& portText = arguments.positional[2];
  // Only ASCII digits pass, so "+443" or " 443" is refused whatever ParseWholeNumber would accept.
  if (portText.find_first_not_of(L"0123456789") != std::wstring::npos ||
      !ParseWholeNumber(portText, 1, 65535, port)) {
    Err(L"TessalyHost cert: PORT must be a number from 1 to 65535, not %ls\n", Quote(portText).c_str());
    return kExitUsage;
  }
  if (url.empty()) {
    Err(L"TessalyHost cert: URL is empty\n");
    return kExitUsage;
  }
  if (!IsHostName(host)) {
    Err(L"TessalyHost cert: HOST must be a host name (letters, digits, '-', '.', '_'; at most 255), not %ls\n",
        Quote(host).c_str());
    return kExitUsage;
  }
  const bool ieProxy = arguments.Has(L"--ie-proxy");
  const std::wstring* proxy = arguments.Value(L"--proxy");
  if (ieProxy && proxy != nullptr) {
    Err(L"TessalyHost cert: --ie-proxy and --proxy exclude each other\n");
    return kExitUsage;
  }
  if (proxy != nullptr && !IsHostAndPort(*proxy)) {
    Err(L"TessalyHost cert: --proxy must be host[:port] or [IPv6][:port], not %ls\n", Quote(*proxy).c_str());
    return kExitUsage;
  }
  Library library(path);
  if (!library.Loaded(L"cert")) return kExitUnreachable;
  CJsonValue check;
  check.Create();
  Tessaly::BuildCertCheckRequest(url.c_str(), host.c_str(), static_cast<int>(port), ieProxy,
                                 proxy ? proxy->c_str() : nullptr, check);
  const MailOutcome outcome =
      SendMail(library.Module(), ToolbarMail::kCertCheck, check, false, Tessaly::IsBrokerMode());
  // 300 is enough: "certificate of " (15) plus a host of at most 255 plus ":" plus five digits is
  // 276.
  wchar_t target[300];
  swprintf(target, 300, L"certificate of %ls:%d", host.c_str(), static_cast<int>(port));
  // Only unreachable statuses go to ReportMailFailure; other negative statuses fall through, so
  // the verdict reader can give a not-checked reason.
  if (!outcome.delivered || (outcome.replied && IsUnreachableStatus(outcome.status))) {
    const std::wstring what = std::wstring(L"TessalyHost cert: ") + target + L": not checked";
    return ReportMailFailure(what.c_str(), outcome);
  }
  if (!outcome.replied) {
    Err(L"TessalyHost cert: %ls: not checked (the library gave no reply)\n", target);
    return kExitNoResult;
  }
  CJsonValue reply;
  reply.Create();
  // The parse result is ignored; ReadCertCheckReply decides from the status and whatever was
  // parsed.
  reply.Parse(outcome.replyText.c_str());
  const Tessaly::CertCheckOutcome verdict = Tessaly::ReadCertCheckReply(outcome.status, reply);
  switch (verdict.verdict) {
    case Tessaly::CertVerdict::kAllow:
      Out(L"%ls: allow\n", target);
      return kExitOk;
    case Tessaly::CertVerdict::kBlock:
      Out(L"%ls: block\n", target);
      // Block exits with kExitRefused, so a script can tell it from allow (kExitOk) and from not
      // checked (kExitNoResult).
      return kExitRefused;
    case Tessaly::CertVerdict::kNotChecked:
      break;
  }
  Err(L"TessalyHost cert: %ls: not checked (%ls); plug-in status %ls\n", target,
      NotCheckedReason(verdict.status).c_str(), DescribeStatus(verdict.status).c_str());
  return kExitNoResult;
}

}  // namespace Host
