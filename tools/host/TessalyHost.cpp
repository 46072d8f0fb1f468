// TessalyHost: loads Tessaly.dll the way the toolbar add-on does and reports
// what it finds. `TessalyHost --help` lists the commands and exit codes;
// kCommands below is that list.
//
// Results go to stdout, one item a line (UTF-8, LF); every message about a
// fault goes to stderr as one line, with the exit code of Arguments.h.
#include <windows.h>

#include <cwchar>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Arguments.h"
#include "CvCommon/DebugLog.h"
#include "CvCommon/UniqueHandle.h"
#include "HostLibrary.h"
#include "HostMail.h"
#include "HostOutput.h"
#include "InterfaceCommands.h"
#include "KoraCli.h"
#include "RateCommand.h"
#include "StatusNames.h"
#include "Tessaly/BrokerClient.h"
#include "Tessaly/Folders.h"
#include "Tessaly/Interfaces.h"
#include "kora/ClientCallbacks.h"
#include "kora/Commands.h"
#include "KoraCodec/JsonValue.h"
#include "KoraCodec/KoraTypes.h"
#include "KoraCodec/MailFormat.h"
#include "KoraCodec/ToolbarMails.h"

namespace Host {

namespace {

// Built by Run only after the arguments have been checked, and then handed to every handler.
struct Context {
  std::wstring self;            // this program
  std::wstring defaultLibrary;  // the Tessaly.dll beside it
};

// Doubles the buffer while GetModuleFileNameW fills it completely, which signals truncation: 260,
// 520, 1040 and so on. It gives up with an empty path at 32768 characters or on error.
std::wstring ProgramPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    // An empty path makes Run's default library the bare name "Tessaly.dll".
    if (length == 0) return std::wstring();
    if (length < path.size()) return path.substr(0, length);
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
}

// For info and load: the first positional argument when one is given, otherwise the library beside
// this program.
std::wstring LibraryArgument(const Context& context, const Arguments& arguments) {
  return arguments.positional.empty() ? context.defaultLibrary : arguments.positional[0];
}

struct HelperName {
  uint32_t type;
  const wchar_t* name;
};
// The helper types info tries one by one. Each object is made and freed at once, never kept.
constexpr HelperName kHelperTypes[] = {
    {Tessaly::kURLRating, L"IURLRating"},           {Tessaly::kMsgComm, L"IMsgComm"},
    {Tessaly::kResourceLoader, L"IResourceLoader"}, {Tessaly::kConfig, L"IConfig"},
    {Tessaly::kLogManager, L"ILogManager"},
};

// Only loads the library; `library` frees it again on return.
int Load(const Context& context, const Arguments& arguments) {
  const std::wstring path = LibraryArgument(context, arguments);
  CvCommon::unique_hmodule library(LoadLibraryByFullPath(path));
  if (!library) {
    Err(L"TessalyHost load: %ls refused to load (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitUnreachable;
  }
  Out(L"loaded: %ls\n", path.c_str());
  return kExitOk;
}

int Info(const Context& context, const Arguments& arguments) {
  const std::wstring path = LibraryArgument(context, arguments);
  CvCommon::unique_hmodule library(LoadLibraryByFullPath(path));
  if (!library) {
    Err(L"TessalyHost info: Tessaly.dll could not be loaded from %ls (error %lu)\n", path.c_str(), ::GetLastError());
    return kExitUnreachable;
  }
  auto newHelper = reinterpret_cast<PFN_tb_newHelper>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_newHelper")));
  auto deleteHelper = reinterpret_cast<PFN_tb_deleteHelper>(
      reinterpret_cast<void*>(::GetProcAddress(library.get(), "tb_deleteHelper")));
  // Both exports are required, because every helper made below is also freed below.
  if (!newHelper || !deleteHelper) {
    Err(L"TessalyHost info: %ls does not export tb_newHelper/tb_deleteHelper\n", path.c_str());
    return kExitUnreachable;
  }

  // The same rules the library applies at load.
  const Tessaly::Folders folders = Tessaly::ResolveFolders(library.get());
  Out(L"library           %ls\n", path.c_str());
  Out(L"module folder     %ls\n", folders.module.c_str());
  Out(L"product folder    %ls\n", folders.product.empty() ? L"(not installed)" : folders.product.c_str());
  Out(L"UI framework      %ls\n", folders.uiFramework.c_str());
  Out(L"broker library    %ls\n", folders.libraryPath.c_str());
  Out(L"toolbar folder    %ls\n", folders.toolbar.c_str());
  Out(L"components folder %ls\n", folders.components.c_str());
  Out(L"debug log         %ls (%ls\\cvdbg.ini)\n",
      CvCommon::IsDebugLogWanted(folders.toolbar) ? L"on" : L"off", folders.components.c_str());

  Out(L"helper types:\n");
  // deleteHelper is called even when the object is null, just as RateUrls does when no helper was
  // made.
  for (const HelperName& helper : kHelperTypes) {
    void* object = newHelper(helper.type);
    Out(L"  %u %-16ls %ls\n", helper.type, helper.name, object ? L"made and freed" : L"not available");
    deleteHelper(helper.type, object);
  }
  return kExitOk;
}

// One trip through the service platform: the handshake, a product and its
// context, and a mail to the service's diagnostics plug-in.
int Service(const Context&, const Arguments&) {
  // Negative values are failures. Positive successes such as AlreadyInitialized (0x20FF000E) go on
  // with the steps below.
  const int32_t init = KORA_CLI_InitWithPrepare(Kora::FillCallback, Kora::EncryptCallback, 0, 0);
  if (init < 0) {
    Err(L"TessalyHost service: the Kora service could not be reached: handshake %ls\n", DescribeStatus(init).c_str());
    return kExitUnreachable;
  }
  Out(L"handshake          %ls\n", DescribeStatus(init).c_str());
  // Fixed product fields. The product ID the registration hands back is what the context and the
  // log-off below use.
  KORA_PRODUCT_INFO product = {};
  wcscpy(product.wszName, L"c11t1100v1.1.0l1p1r1o1");
  product.uiNumber = 1700;
  product.uiValue5 = 5;
  product.uiValue1277 = 1277;
  KORA_PRODUCT_REGISTRATION registration = {};
  KORA_Context context = {};
  // Each failing step sets 2 for an unreachable status and 3 (refused) for any other, then skips
  // the steps that depend on it.
  int exitCode = kExitOk;
  const int32_t registered = KORA_CLI_RegisterProductInfo(&product, &registration);
  if (registered < 0) {
    Err(L"TessalyHost service: the product was not registered: %ls\n", DescribeStatus(registered).c_str());
    exitCode = IsUnreachableStatus(registered) ? kExitUnreachable : kExitRefused;
  } else {
    Out(L"product            %hs (%ls)\n", registration.szProductId, DescribeStatus(registered).c_str());
    const int32_t created = KORA_CLI_CreateContextWithContextKey(registration.szProductId,
                                                                 "00000003-0002-0001-0000-000000000001", &context);
    if (created < 0) {
      Err(L"TessalyHost service: no context: %ls\n", DescribeStatus(created).c_str());
      exitCode = IsUnreachableStatus(created) ? kExitUnreachable : kExitRefused;
    } else {
      Out(L"context            %hs (%ls)\n", context.szContextKey, DescribeStatus(created).c_str());
      // The payload and mail handles are filled by BuildMail from the one-element request.
      // ExecuteMail then sends the mail and fills `reply`.
      Kora::KORA_DataHandleWrapper payload, mail;
      const std::wstring request = L"{\"hello\":\"service\"}";
      Kora::BuildMail(Kora::kDiagnosticsTarget, 1, &request, 0, payload, mail);
      std::wstring reply;
      const int32_t sent = Kora::ExecuteMail(context, mail, nullptr, &reply);
      if (sent < 0) {
        Err(L"TessalyHost service: the diagnostics mail failed: %ls\n", DescribeStatus(sent).c_str());
        exitCode = IsUnreachableStatus(sent) ? kExitUnreachable : kExitRefused;
      } else {
        Out(L"diagnostics mail   %ls\n", DescribeStatus(sent).c_str());
        Out(L"reply              %ls\n", EscapeControls(reply).c_str());
      }
      // Teardown runs in reverse order of setup, and each step only if its setup succeeded. UnInit
      // follows every successful handshake.
      KORA_CLI_DestroyContext(&context);
    }
    KORA_CLI_ProductLogOff(registration.szProductId);
  }
  KORA_CLI_UnInit();
  return exitCode;
}

// The process mode and the two tests it stands on. Name this program
// iexplore.exe to see broker mode on Windows 8 and later.
int Mode(const Context&, const Arguments&) {
  Out(L"mode      %ls\n", Tessaly::IsBrokerMode() ? L"broker" : L"direct");
  Out(L"windows   %ls", Tessaly::IsWindows8OrLater() ? L"8 or later" : L"before 8");
  // The broker version error is shown only when it is nonzero.
  if (Tessaly::BrokerVersionError() != 0) Out(L" (version error %lu)", Tessaly::BrokerVersionError());
  Out(L"\nhost      %ls\n", Tessaly::IsInternetExplorerHost() ? L"Internet Explorer" : L"other");
  return kExitOk;
}

// Sends one request through the broker `count` times on each of `threads`
// threads at once; prints the number of calls, of failed calls, the last
// result and the last reply.
int BrokerCall(const Context&, const Arguments& arguments) {
  // The table's minimum of 2 for broker-call guarantees that both positional arguments exist.
  const std::wstring& library = arguments.positional[0];
  const std::wstring& request = arguments.positional[1];
  int64_t count = 1, threads = 1;
  // COUNT and THREADS are optional, and each defaults to 1.
  if (arguments.positional.size() > 2 && !ParseWholeNumber(arguments.positional[2], 1, 1000000, count)) {
    Err(L"TessalyHost broker-call: %ls\n", NumberError(L"COUNT", 1, 1000000, arguments.positional[2]).c_str());
    return kExitUsage;
  }
  // Bounded: a test's flood, not a machine's.
  if (arguments.positional.size() > 3 && !ParseWholeNumber(arguments.positional[3], 1, 64, threads)) {
    Err(L"TessalyHost broker-call: %ls\n", NumberError(L"THREADS", 1, 64, arguments.positional[3]).c_str());
    return kExitUsage;
  }
  if (library.empty() || request.empty()) {
    Err(L"TessalyHost broker-call: %ls is empty\n", library.empty() ? L"LIBRARY" : L"REQUEST");
    return kExitUsage;
  }
  // Shared by every thread; a call holds the lock only while recording its outcome.
  struct Totals {
    std::mutex lock;  // guards the three below
    int64_t failed = 0;
    HRESULT last = S_OK;
    ATL::CStringW reply;
  } totals;
  // Each call records under the lock. With several threads, "last" and "reply" come from whichever
  // call recorded last, not from any fixed thread.
  auto send = [&] {
    for (int64_t i = 0; i < count; ++i) {
      ATL::CStringW answer;
      const HRESULT hr = Tessaly::CallBroker(library.c_str(), request.c_str(), answer);
      std::lock_guard<std::mutex> guard(totals.lock);
      if (FAILED(hr)) ++totals.failed;
      totals.last = hr;
      totals.reply = answer;
    }
  };
  std::vector<std::thread> workers;
  // Starts at 1 because the calling thread also runs `send`, so THREADS 1 starts no extra thread.
  for (int64_t t = 1; t < threads; ++t) workers.emplace_back(send);
  send();
  for (std::thread& worker : workers) worker.join();
  // At most 1,000,000 × 64 = 64,000,000 calls, well within int64_t.
  const int64_t calls = count * threads;
  if (totals.failed == calls) {
    Err(L"TessalyHost broker-call: every call failed: %ls\n", DescribeBrokerResult(totals.last).c_str());
    // An all-failed run maps access-denied and invalid-argument to 3 (refused), and every other
    // result to 2.
    return totals.last == E_ACCESSDENIED || totals.last == E_INVALIDARG ? kExitRefused : kExitUnreachable;
  }
  // The broker's reply is JSON text over several lines: shown on one.
  CJsonValue parsed;
  parsed.Create();
  // When the reply does not parse as JSON, the raw text is shown instead.
  const std::wstring replyText =
      parsed.Parse(totals.reply.GetString()) >= 0 ? parsed.FastText() : std::wstring(totals.reply.GetString());
  Out(L"calls     %lld\nfailed    %lld\nresult    %ls\nreply     %ls\n", static_cast<long long>(calls),
      static_cast<long long>(totals.failed), DescribeBrokerResult(totals.last).c_str(),
      EscapeControls(replyText).c_str());
  // Partial failures still print the totals above, but the exit code is 2.
  if (totals.failed > 0) {
    Err(L"TessalyHost broker-call: %lld of %lld calls failed\n", static_cast<long long>(totals.failed),
        static_cast<long long>(calls));
    return kExitUnreachable;
  }
  return kExitOk;
}

int Mail(const Context& context, const Arguments& arguments) {
  int64_t id = 0;
  // The ID must lie within ToolbarMail's mail range; the usage text gives it as 641 to 689.
  if (!ParseWholeNumber(arguments.positional[0], ToolbarMail::kFirstId, ToolbarMail::kLastId, id)) {
    Err(L"TessalyHost mail: ID must be a mail number from %u to %u, not %ls\n", ToolbarMail::kFirstId,
        ToolbarMail::kLastId, Quote(arguments.positional[0]).c_str());
    return kExitUsage;
  }
  CJsonValue data;
  data.Create();
  const std::wstring& json = arguments.positional[1];
  // The first non-blank character must be '{', so valid JSON arrays or scalars are refused, and so
  // is text that is entirely blank.
  if (json.find_first_not_of(L" \t\r\n") == std::wstring::npos || json[json.find_first_not_of(L" \t\r\n")] != L'{' ||
      data.Parse(json.c_str()) < 0) {
    Err(L"TessalyHost mail: JSON must be a JSON object, not %ls\n", Quote(json).c_str());
    return kExitUsage;
  }
  const bool oneWay = arguments.Has(L"--oneway");
  const bool broker = arguments.Has(L"--broker");
  // With --broker no library is loaded, and SendMail receives a null module.
  CvCommon::unique_hmodule library;
  if (!broker) {
    library.reset(LoadLibraryByFullPath(context.defaultLibrary));
    if (!library) {
      Err(L"TessalyHost mail: Tessaly.dll could not be loaded from %ls (error %lu)\n", context.defaultLibrary.c_str(),
          ::GetLastError());
      return kExitUnreachable;
    }
  }
  const MailOutcome outcome = SendMail(library.get(), static_cast<uint32_t>(id), data, oneWay, broker);
  const std::wstring what = L"TessalyHost mail " + std::to_wstring(id) + (broker ? L" through the broker" : L" direct");
  // Any failure ReportMailFailure finds is returned as it is.
  const int failure = ReportMailFailure(what.c_str(), outcome);
  if (failure != kExitOk) return failure;
  // A mail without a reply is fine only when one-way was asked for; otherwise it counts as
  // unreachable.
  if (!outcome.replied) {
    if (oneWay) {
      Out(L"mail %lld %ls: sent (one-way: no reply)\n", static_cast<long long>(id), broker ? L"through the broker" : L"direct");
      return kExitOk;
    }
    Err(L"%ls: no reply\n", what.c_str());
    return kExitUnreachable;
  }
  Out(L"mail %lld %ls: %ls\nreply  %ls\n", static_cast<long long>(id), broker ? L"through the broker" : L"direct",
      DescribeStatus(outcome.status).c_str(), EscapeControls(outcome.replyText).c_str());
  return kExitOk;
}

using Handler = int (*)(const Context&, const Arguments&);

// minimum and maximum bound the positional count given to ReadArguments. `options` lists the
// options the command accepts.
struct Command {
  const wchar_t* name;
  const wchar_t* synopsis;  // after "TessalyHost "
  const wchar_t* summary;   // one or more lines, each indented by 6
  std::vector<KnownOption> options;
  size_t minimum;
  size_t maximum;
  Handler handler;
};

// Adapters from the interface commands' signature to the table's.
template <int (*Run)(const std::wstring&, const Arguments&)>
int WithDefaultLibrary(const Context& context, const Arguments& arguments) {
  // Lets the interface commands, which take only a library path, sit in the table; they always get
  // the library beside the program.
  return Run(context.defaultLibrary, arguments);
}
// PrintCommandUsage recognises rate by this handler's address to add the rate option lines.
int Rate(const Context& context, const Arguments& arguments) {
  return RateCommand(arguments, context.self, context.defaultLibrary);
}

// A function-local static, built on the first call. Its order is the order --help lists the
// commands in.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {L"info", L"info [LIBRARY]", L"the library's folders, debug log and helper types", {}, 0, 1, Info},
      {L"load", L"load [LIBRARY]", L"loads the library only (exit 2 when it refuses, as in explorer.exe)", {}, 0, 1,
       Load},
      {L"mode", L"mode", L"broker or direct mode, as the library decides it in this process", {}, 0, 0, Mode},
      {L"service", L"service", L"the Kora service: handshake, a product and its context, one diagnostics mail", {}, 0,
       0, Service},
      {L"rate", L"rate URL... [--file LIST] [--option N] [--type N] [--short-urls LIST] [--json] [--broker]",
       L"rates each URL as the add-on does: level, score, phishing, URL and real URL", kRateOptions, 0, SIZE_MAX,
       Rate},
      {L"settings", L"settings", L"the toolbar's settings (IConfig) and first-use flags", {}, 0, 0,
       WithDefaultLibrary<SettingsCommand>},
      {L"set", L"set NAME VALUE", L"stores a switch through the product plug-in (the mail its IMsgComm slot sends)",
       {}, 2, 2, WithDefaultLibrary<SetCommand>},
      {L"mail", L"mail ID JSON [--oneway] [--broker]",
       L"a mail (641 to 689, a JSON object) to the product plug-in, through the library's dispatcher here\n"
       L"      or (--broker) through the broker as a low-rights Internet Explorer would send it",
       {{L"--oneway", false}, {L"--broker", false}}, 2, 2, Mail},
      {L"string", L"string ID [--resources DIR]", L"a text of the toolbar's string table (resource.ini, [message])",
       {{L"--resources", true}}, 1, 1, WithDefaultLibrary<StringCommand>},
      {L"image", L"image ID [--resources DIR]", L"the path of a toolbar image (resource.ini, [image])",
       {{L"--resources", true}}, 1, 1, WithDefaultLibrary<ImageCommand>},
      {L"product-name", L"product-name", L"the product's name (L10N\\<locale>\\StringTable.ini)", {}, 0, 0,
       WithDefaultLibrary<ProductNameCommand>},
      {L"help-url", L"help-url [FUNCID]", L"the online help address for a function, without opening it", {}, 0, 1,
       WithDefaultLibrary<HelpUrlCommand>},
      {L"help-page", L"help-page [FUNCID]", L"opens that help address in the browser", {}, 0, 1,
       WithDefaultLibrary<HelpPageCommand>},
      {L"open", L"open URL", L"opens an http or https address in the browser", {}, 1, 1,
       WithDefaultLibrary<OpenCommand>},
      {L"feedback", L"feedback URL SCORE OWNER [--email E] [--comment C]",
       L"sends site-rating feedback to the feedback server (SCORE 0 to 100, OWNER 1 or 0)",
       {{L"--email", true}, {L"--comment", true}}, 3, 3, WithDefaultLibrary<FeedbackCommand>},
      {L"cert", L"cert URL HOST PORT [--ie-proxy | --proxy HOST[:PORT]]",
       L"checks the certificate of HOST:PORT through the product plug-in: allow (0), block (3), not checked (4)",
       {{L"--ie-proxy", false}, {L"--proxy", true}}, 3, 3, WithDefaultLibrary<CertCommand>},
      {L"broker-call", L"broker-call LIBRARY REQUEST [COUNT] [THREADS]",
       L"sends a request (JSON text) through the broker COUNT times (1 to 1000000, default 1) on each of THREADS "
       L"threads at once (1 to 64, default 1)",
       {}, 2, 4, BrokerCall},
  };
  return kCommands;
}

// Printed at the end of the general usage text.
const wchar_t kExitCodes[] =
    L"Exit codes:\n"
    L"  0  done (cert: allow)\n"
    L"  1  usage: the command line is wrong; nothing was done\n"
    L"  2  unreachable: Tessaly.dll could not be loaded, or the Kora service, the broker or the feedback server\n"
    L"     could not be reached (rate: some URLs were therefore not rated)\n"
    L"  3  refused by the product plug-in or the broker (cert: block)\n"
    L"  4  no result: not checked (cert), not found (string, image, product-name, help-url), not opened\n"
    L"     (help-page, open)\n"
    L"Results go to stdout (UTF-8, one item a line); each fault is one line on stderr. URLs longer than a\n"
    L"Windows command line allows (32,767 characters) go in a file: rate --file LIST.\n";

// Some commands print extra lines after the synopsis: rate its option lines, set its switch list,
// and string and image their --resources default.
void PrintCommandUsage(const Command& command) {
  Out(L"usage: TessalyHost %ls\n      %ls\n", command.synopsis, command.summary);
  if (command.handler == Rate) Out(L"%ls", kRateOptionsUsage);
  if (wcscmp(command.name, L"set") == 0) Out(L"    NAME and the values it takes:\n%ls", SwitchList().c_str());
  if (wcscmp(command.name, L"string") == 0 || wcscmp(command.name, L"image") == 0) {
    Out(L"      --resources DIR  default: <library folder>\\Toolbar\\Resources\n");
  }
}

// Each command shows its synopsis followed by its summary, then the exit-code table closes the
// text.
void PrintUsage() {
  Out(L"usage: TessalyHost COMMAND [ARGUMENTS...]   (TessalyHost help COMMAND: one command's usage)\n"
      L"Loads Tessaly.dll (LIBRARY, or the one beside this program) the way the toolbar add-on does.\n"
      L"Commands:\n");
  for (const Command& command : Commands()) Out(L"  %ls\n      %ls\n", command.synopsis, command.summary);
  Out(L"%ls", kExitCodes);
}

// Exact, case-sensitive match against command names; an unknown name gives null.
const Command* FindCommand(const std::wstring& name) {
  for (const Command& command : Commands()) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Both --help and -h count as asking for help.
bool IsHelpWord(const std::wstring& argument) { return argument == L"--help" || argument == L"-h"; }

// Handles bare help first, then looks up the command, honours a help word, and checks the
// arguments before building the context and calling the handler.
int Run(const std::vector<std::wstring>& input) {
  if (input.empty()) {
    Err(L"TessalyHost: no command given (TessalyHost --help lists them)\n");
    return kExitUsage;
  }
  const std::wstring& name = input[0];
  if (IsHelpWord(name) || name == L"help") {
    if (input.size() == 1) {
      PrintUsage();
      return kExitOk;
    }
    const Command* command = FindCommand(input[1]);
    // "help" followed by an unknown name, or by more than one word, is a usage error.
    if (command == nullptr || input.size() > 2) {
      Err(L"TessalyHost help: %ls\n", command == nullptr ? (L"unknown command " + Quote(input[1])).c_str()
                                                          : L"takes one command name");
      return kExitUsage;
    }
    PrintCommandUsage(*command);
    return kExitOk;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) {
    Err(L"TessalyHost: unknown command %ls (TessalyHost --help lists the commands)\n", Quote(name).c_str());
    return kExitUsage;
  }
  const std::vector<std::wstring> rest(input.begin() + 1, input.end());
  // A help word anywhere before "--" prints usage, even when the other arguments would be
  // rejected.
  for (const std::wstring& argument : rest) {
    if (argument == L"--") break;
    if (IsHelpWord(argument)) {
      PrintCommandUsage(*command);
      return kExitOk;
    }
  }
  Arguments arguments;
  std::wstring error;
  // The synopsis text after the command name. "rate URL..." gives " URL...", and skipping the
  // space gives "URL...". For "mode" nothing is left, so "none" is passed.
  const wchar_t* synopsis = command->synopsis + wcslen(command->name);
  if (!ReadArguments(rest, command->options, command->minimum, command->maximum, *synopsis ? synopsis + 1 : L"none",
                     arguments, error)) {
    Err(L"TessalyHost %ls: %ls (usage: TessalyHost %ls)\n", command->name, error.c_str(), command->synopsis);
    return kExitUsage;
  }
  Context context;
  context.self = ProgramPath();
  const size_t slash = context.self.find_last_of(L'\\');
  // Example: "C:\tools\TessalyHost.exe" gives "C:\tools\Tessaly.dll".
  context.defaultLibrary = (slash == std::wstring::npos ? std::wstring() : context.self.substr(0, slash + 1)) +
                           L"Tessaly.dll";
  return command->handler(context, arguments);
}

}  // namespace

}  // namespace Host

int wmain(int argc, wchar_t** argv) {
  // Only the arguments after the program's own name reach Run.
  const int exitCode = Host::Run(std::vector<std::wstring>(argv + 1, argv + argc));
  // The broker object of the host's own calls: the broker need not wait to
  // notice that this process has gone.
  Tessaly::ReleaseKeptBroker();
  return exitCode;
}
