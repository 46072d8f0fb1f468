// TessalyHost.exe run as a user runs it: every kind of bad input is one line
// on stderr with exit code 1 and nothing done; failures of the service are
// not shown as results; the rating table keeps every character of a URL
// without letting it break a line or reach the terminal.
//
// The Kora service is named by a pipe nobody serves (KORA_SERVICE_PIPE,
// which the client library takes before the registry), so "not running" is
// what every mail meets whatever runs elsewhere in the prefix.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

#include "CvCommon/String.h"
#include "TestSupport/TestSupport.h"
#include "KoraCodec/JsonValue.h"

namespace {

using CvCommon::String::QuotedArgument;
using TestSupport::Narrow;

struct HostRun {
  // The value the exit code holds until GetExitCodeProcess fills it; it stays when the host could
  // not be started, so every exit-code expectation then fails as well.
  DWORD exitCode = 0xFFFFFFFF;
  std::string out;
  std::string err;
};

// Each test gets its own temporary folder for output files and its own service pipe name. Host can
// be called many times in one test, with each run numbered by m_runs.
class HostCommandsTest : public ::testing::Test {
 protected:
  // The pipe name carries this process's id, so no server is listening on it. KORA_SERVICE_PIPE is
  // set in this process's environment, which the started host inherits.
  HostCommandsTest() {
    m_pipe = L"\\\\.\\pipe\\TessalyHostTest-nobody-" + std::to_wstring(::GetCurrentProcessId());
    ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", m_pipe.c_str());
  }
  // Passing nullptr deletes the variable, so it does not leak into later tests in the same
  // process.
  ~HostCommandsTest() override { ::SetEnvironmentVariableW(L"KORA_SERVICE_PIPE", nullptr); }

  // Runs the host with stdout and stderr in files of their own.
  HostRun Host(const std::vector<std::wstring>& arguments) {
    // Each argument is quoted separately, so empty arguments and arguments with spaces or quotes
    // reach the host as one argument each.
    const std::wstring exe = TestSupport::ExeFolder() + L"TessalyHost.exe";
    std::wstring commandLine = QuotedArgument(exe);
    for (const std::wstring& argument : arguments) commandLine += L" " + QuotedArgument(argument);
    // m_runs is raised only after the err name is built, so both files of one run share the number
    // (out0.txt and err0.txt, then out1.txt and err1.txt).
    const std::wstring outPath = m_folder / (L"out" + std::to_wstring(m_runs) + L".txt");
    const std::wstring errPath = m_folder / (L"err" + std::to_wstring(m_runs++) + L".txt");
    // The handles must be inheritable for STARTF_USESTDHANDLES to give them to the child as its
    // stdout and stderr.
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE out = ::CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err = ::CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = err;
    // Only stdin is passed through from the test process.
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process = {};
    HostRun run;
    const bool started = TestSupport::StartProcess(exe, commandLine, startup, process);
    // The error is read before CloseHandle can overwrite the last-error value.
    const DWORD error = ::GetLastError();
    ::CloseHandle(out);
    ::CloseHandle(err);
    // Our copies of the file handles are already closed; the child holds its own inherited copies
    // until it exits.
    if (!started) {
      ADD_FAILURE() << "cannot start " << Narrow(exe) << " (error " << error << ")";
      return run;
    }
    ::WaitForSingleObject(process.hProcess, 120000);
    ::GetExitCodeProcess(process.hProcess, &run.exitCode);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    // The files are read only after the wait, when the host has finished writing them.
    run.out = TestSupport::ReadFileBytes(outPath);
    run.err = TestSupport::ReadFileBytes(errPath);
    return run;
  }

  TestSupport::TempFolder m_folder;
  std::wstring m_pipe;
  int m_runs = 0;
};

// Each argument is put in brackets so an empty one still shows; {rate, ""} gives " [rate] []".
std::string Describe(const std::vector<std::wstring>& arguments) {
  std::string text;
  for (const std::wstring& argument : arguments) text += " [" + Narrow(argument) + "]";
  return text;
}

// Only '\n' is counted, so text without a final newline counts one line short: "x" gives 0 and
// "x\n" gives 1. An expectation of one line therefore also requires the trailing newline.
size_t CountLines(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

// Bad input: exit code 1, nothing on stdout, one line on stderr that says
// what is wrong (every row is a fault once found by hand).
TEST_F(HostCommandsTest, BadInputIsOneLineAndExitCodeOne) {
  // A well-formed URL, so that in the rate rows that use it the only fault left is the option
  // being tested.
  const std::wstring longUrl = L"http://www.safe.example/" + std::wstring(40, L'a');
  // message only has to occur somewhere in stderr, so some rows check just the part that names the
  // limit.
  const struct {
    std::vector<std::wstring> arguments;
    const char* message;
  } cases[] = {
      {{}, "no command given"},
      {{L"frobnicate"}, "unknown command \"frobnicate\""},
      {{L"help", L"frobnicate"}, "unknown command \"frobnicate\""},
      {{L"info", L"a.dll", L"b.dll"}, "too many arguments"},
      {{L"mode", L"--verbose"}, "unknown option \"--verbose\" (this command takes none)"},
      {{L"set", L"EnableRating", L"abc"}, "EnableRating must be a whole number from 0 to 2147483647, not \"abc\""},
      {{L"set", L"EnableSNS", L"-5"}, "EnableSNS must be a whole number from 0 to 2147483647, not \"-5\""},
      {{L"set", L"EnableSNS", L"99999999999"}, "not \"99999999999\""},
      {{L"set", L"SetFirstFixTwitter", L"2"}, "SetFirstFixTwitter must be a whole number from 0 to 1"},
      {{L"set", L"EnableSNS", L" 1"}, "not \" 1\""},
      {{L"set", L"EnableRatin", L"1"}, "unknown switch \"EnableRatin\""},
      {{L"set", L"EnableRating"}, "missing arguments: needs NAME VALUE"},
      {{L"mail", L"abc", L"{}"}, "ID must be a mail number from 641 to 689, not \"abc\""},
      {{L"mail", L"99999", L"{}"}, "ID must be a mail number from 641 to 689, not \"99999\""},
      {{L"mail", L"640", L"{}"}, "from 641 to 689"},
      {{L"mail", L"658", L"{}", L"--brokr"}, "unknown option \"--brokr\" (known: --oneway --broker)"},
      {{L"mail", L"658", L"{\"a\":"}, "JSON must be a JSON object"},
      {{L"mail", L"658", L"[1]"}, "JSON must be a JSON object"},
      {{L"rate", L""}, "URL 1 of the command line is empty"},
      {{L"rate"}, "no URL to rate"},
      {{L"rate", L"--option", L"abc", longUrl}, "--option must be a whole number from 0 to 4294967295, not \"abc\""},
      {{L"rate", longUrl, L"--option"}, "--option needs a value"},
      {{L"rate", longUrl, L"--type", L"0x10"}, "--type must be a whole number"},
      {{L"rate", longUrl, L"--json", L"--json"}, "--json is given twice"},
      {{L"rate", longUrl, L"--file", L"Z:\\no\\such\\list.txt"}, "cannot read the URL list"},
      {{L"open"}, "missing arguments: needs URL"},
      {{L"open", L""}, "URL must be an http:// or https:// address, not \"\""},
      {{L"open", L"file:///C:/windows/notepad.exe"}, "URL must be an http:// or https:// address"},
      {{L"feedback", L"U", L"abc", L"owner"}, "URL must be an http:// or https:// address, not \"U\""},
      {{L"feedback", L"http://a.example/", L"abc", L"1"}, "SCORE must be a whole number from 0 to 100"},
      {{L"feedback", L"http://a.example/", L"50", L"owner"}, "OWNER must be 1 (the user owns the site) or 0"},
      {{L"broker-call", L"L", L"R", L"abc"}, "COUNT must be a whole number from 1 to 1000000, not \"abc\""},
      {{L"broker-call", L"L", L"R", L"0"}, "COUNT must be a whole number from 1 to 1000000"},
      {{L"cert", L"https://x/", L"localhost", L"70000"}, "PORT must be a number from 1 to 65535, not \"70000\""},
      {{L"cert", L"https://x/", L"bad host", L"443"}, "HOST must be a host name"},
      {{L"cert", L"https://x/", L"localhost", L"443", L"--ie-proxy", L"--proxy", L"p:8080"}, "exclude each other"},
      {{L"cert", L"https://x/", L"localhost", L"443", L"--proxy", L"p:http"}, "--proxy must be host[:port]"},
      {{L"cert", L"", L"localhost", L"443"}, "URL is empty"},
      {{L"string"}, "missing arguments: needs ID"},
      {{L"help-url", L"a", L"b"}, "too many arguments"},
  };
  for (const auto& c : cases) {
    const HostRun run = Host(c.arguments);
    const std::string what = Describe(c.arguments);
    // The run's full stdout and stderr are printed with any failure, so a wrong exit code shows
    // what the host said.
    EXPECT_EQ(1u, run.exitCode) << what << "\n" << run.out << run.err;
    EXPECT_EQ("", run.out) << what;
    EXPECT_EQ(1u, CountLines(run.err)) << what << ": " << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << what << ": " << run.err;
    // The message must begin exactly at the first byte of stderr with the program name, with
    // nothing printed before it.
    EXPECT_EQ(0u, run.err.find("TessalyHost")) << what << ": " << run.err;
  }
}

// --help, -h and help print the usage to stdout with exit code 0; so does
// --help after a command, for that command.
TEST_F(HostCommandsTest, HelpGoesToStdout) {
  const struct {
    std::vector<std::wstring> arguments;
    const char* shows;
  } cases[] = {
      {{L"--help"}, "Exit codes:"},
      {{L"-h"}, "help-page [FUNCID]"},
      {{L"help"}, "  4  no result"},
      {{L"help", L"rate"}, "--file LIST"},
      {{L"rate", L"--help"}, "--keep-loaded"},
      {{L"set", L"-h"}, "EnableCheckSSLCert"},
  };
  for (const auto& c : cases) {
    const HostRun run = Host(c.arguments);
    const std::string what = Describe(c.arguments);
    EXPECT_EQ(0u, run.exitCode) << what << "\n" << run.err;
    EXPECT_EQ("", run.err) << what;
    // The usage text must start at offset 0 of stdout, whichever of the help forms was used.
    EXPECT_EQ(0u, run.out.find("usage: TessalyHost")) << what << ": " << run.out;
    EXPECT_NE(std::string::npos, run.out.find(c.shows)) << what << ": " << run.out;
    // The output must use bare '\n' line ends, not "\r\n".
    EXPECT_EQ(std::string::npos, run.out.find('\r')) << what;
  }
}

// With the Kora service not running, a switch is not stored, a rating is no
// rating: the one line says so with the status by name, exit code 2.
TEST_F(HostCommandsTest, ServiceNotRunningIsNoResult) {
  // Each expected message is only a prefix or a part; the status detail after it is checked
  // separately for "NotRunning".
  const struct {
    std::vector<std::wstring> arguments;
    const char* message;
  } cases[] = {
      {{L"set", L"EnableSNS", L"1"}, "TessalyHost set: EnableSNS 1 not stored: the Kora service could not be reached: "},
      {{L"mail", L"658", L"{}"}, "TessalyHost mail 658 direct: the Kora service could not be reached: "},
      {{L"rate", L"--option", L"0", L"http://www.safe.example/", L"http://www.dangerous.example/"},
       "TessalyHost rate: 2 of 2 URLs were not rated"},
      {{L"service"}, "TessalyHost service: the Kora service could not be reached: handshake 0xE0FF0021 NotRunning"},
  };
  for (const auto& c : cases) {
    const HostRun run = Host(c.arguments);
    const std::string what = Describe(c.arguments);
    // Exit code 2 separates an unreachable service from bad input, which gives 1.
    EXPECT_EQ(2u, run.exitCode) << what << "\n" << run.out << run.err;
    EXPECT_EQ(1u, CountLines(run.err)) << what << ": " << run.err;
    EXPECT_NE(std::string::npos, run.err.find(c.message)) << what << ": " << run.err;
    EXPECT_NE(std::string::npos, run.err.find("NotRunning")) << what << ": " << run.err;
    // rate still prints its table of unrated rows to stdout, so an empty stdout is required only
    // of the other commands.
    if (c.arguments[0] != L"rate") {
      EXPECT_EQ("", run.out) << what;
    }
  }
}

// A newline cannot forge a row, an escape sequence cannot reach the
// terminal, and every character of the URL stays: in the table (escaped,
// UTF-8) and in --json (which reads back to the same text).
TEST_F(HostCommandsTest, UrlsKeepEveryCharacterAndOneRowEach) {
  // The URLs carry a newline followed by text laid out like a fake row, an escape sequence with a
  // tab and a literal backslash-n, and non-ASCII text from two, three and four UTF-8 bytes up to
  // U+202E.
  const std::vector<std::wstring> urls = {
      L"http://www.safe.example/a\nFAKE         99  no        http://evil/",
      L"http://www.safe.example/\x1b[2J\tx\\n",
      L"http://www.safe.example/b\u00fccher",
      L"http://www.safe.example/\u65e5\u672c",
      L"http://www.safe.example/\U0001F600\u202e",
  };
  const std::vector<std::string> cells = {
      "http://www.safe.example/a\\nFAKE         99  no        http://evil/",
      "http://www.safe.example/\\x1b[2J\\tx\\\\n",
      "http://www.safe.example/b\xC3\xBC" "cher",
      "http://www.safe.example/\xE6\x97\xA5\xE6\x9C\xAC",
      "http://www.safe.example/\xF0\x9F\x98\x80\\u202e",
  };
  std::vector<std::wstring> table = {L"rate", L"--option", L"0"};
  table.insert(table.end(), urls.begin(), urls.end());
  const HostRun run = Host(table);
  EXPECT_EQ(2u, run.exitCode) << "no service: the answers are no ratings\n" << run.err;
  const std::vector<std::string> lines = TestSupport::SplitLines(run.out);
  // Two lines come before one row per URL, so five URLs give 7 lines; the embedded newline must
  // not add an eighth.
  ASSERT_EQ(2 + urls.size(), CountLines(run.out)) << run.out;
  EXPECT_EQ(std::string::npos, run.out.find('\r'));
  EXPECT_EQ(std::string::npos, run.out.find('\x1b'));
  std::vector<std::string> rows;
  size_t start = 0;
  // The output is split on '\n' by hand; any text after the last newline is dropped, which the
  // line count above already rules out.
  for (size_t end = run.out.find('\n'); end != std::string::npos; start = end + 1, end = run.out.find('\n', start)) {
    rows.push_back(run.out.substr(start, end - start));
  }
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& row = rows[2 + i];
    // Each row must begin with "Nolink". The URL cell then appears twice around " -> ", which the
    // JSON below checks as url and realUrl.
    EXPECT_EQ(0u, row.find("Nolink")) << row;
    EXPECT_NE(std::string::npos, row.find("  " + cells[i] + " -> " + cells[i])) << row;
  }

  // The same command line with --json appended, so the table and the JSON describe the same five
  // URLs.
  std::vector<std::wstring> json = table;
  json.push_back(L"--json");
  const HostRun jsonRun = Host(json);
  EXPECT_EQ(2u, jsonRun.exitCode) << jsonRun.err;
  // The whole JSON answer must be on one line, so the newline inside the first URL has to be
  // escaped there too.
  EXPECT_EQ(1u, CountLines(jsonRun.out)) << jsonRun.out;
  CJsonValue answer;
  answer.Create();
  // A negative result from Parse means the output is not valid JSON; the test stops there instead
  // of reading members from a failed parse.
  ASSERT_GE(answer.Parse(TestSupport::Widen(jsonRun.out).c_str()), 0) << jsonRun.out;
  CJsonValue results;
  results.CreateShared(answer.Member(L"results"));
  for (size_t i = 0; i < urls.size(); ++i) {
    CJsonValue& item = results.Element(static_cast<uint32_t>(i));
    // The wide strings are compared exactly, so every character, including the newline, the escape
    // and U+202E, must read back unchanged.
    EXPECT_TRUE(urls[i] == item.Member(L"url").GetString()) << i << ": " << jsonRun.out;
    EXPECT_TRUE(urls[i] == item.Member(L"realUrl").GetString()) << i;
  }
}

}  // namespace
