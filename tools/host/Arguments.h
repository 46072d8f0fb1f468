// The host program's exit codes and its reading of a command's arguments:
// known options only, numbers whole and in range, each fault one line.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace Host {

// The exit codes of every command (README "Exit codes", TessalyHost --help).
constexpr int kExitOk = 0;           // done (cert: allow)
constexpr int kExitUsage = 1;        // the command line is wrong; nothing was done
constexpr int kExitUnreachable = 2;  // the library, the Kora service, the broker or a server could not be used
constexpr int kExitRefused = 3;      // the product plug-in or the broker refused (cert: block)
constexpr int kExitNoResult = 4;     // answered without a result: not checked, not found, not opened

struct KnownOption {
  const wchar_t* name;  // "--json"
  bool takesValue;
  bool repeatable = false;  // a value option that may be given more than once
};

// A command's arguments split into positional ones and options, in order.
// "--" ends the options (what follows is positional even when it starts
// with "--").
struct Arguments {
  std::vector<std::wstring> positional;
  std::vector<std::pair<std::wstring, std::wstring>> options;  // name, value ("" for a flag)

  bool Has(const wchar_t* name) const;
  // The last value given for `name`; null when not given.
  const std::wstring* Value(const wchar_t* name) const;
};

// False with `error` (one line, without the command's name) when an option
// is unknown, lacks its value or is given twice (unless repeatable), or the number of
// positional arguments is outside [minimum, maximum].
bool ReadArguments(const std::vector<std::wstring>& input, const std::vector<KnownOption>& known, size_t minimum,
                   size_t maximum, const wchar_t* positionalNames, Arguments& arguments, std::wstring& error);

// A whole decimal number (an optional "-", digits) in [low, high]; no
// spaces, signs other than "-", hexadecimal or trailing text.
bool ParseWholeNumber(const std::wstring& text, int64_t low, int64_t high, int64_t& value);

// "NAME must be a whole number from LOW to HIGH, not "TEXT"".
std::wstring NumberError(const wchar_t* name, int64_t low, int64_t high, const std::wstring& text);

// Text quoted for a message, control characters escaped.
std::wstring Quote(const std::wstring& text);

// A host name as the certificate check takes it: letters, digits, '-', '.'
// and '_', 1 to 255 characters.
bool IsHostName(const std::wstring& text);
// "host[:port]" with a host name, or "[IPv6]" and an optional port.
bool IsHostAndPort(const std::wstring& text);
// An absolute http:// or https:// address with something after the scheme.
bool IsWebAddress(const std::wstring& text);

}  // namespace Host
