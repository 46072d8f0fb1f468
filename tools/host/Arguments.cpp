/*
 * Splits a command's raw arguments into positional values and known options, then checks the
 * positional count, with every fault reported as one line of text. Has and Value search the
 * options that ReadArguments collected. The other functions parse bounded whole numbers, quote
 * text for messages, and check host names, host-and-port pairs and web addresses. IsHostAndPort
 * builds on IsHostName and ParseWholeNumber.
 */
#include "Arguments.h"

#include <cwchar>

#include "HostOutput.h"

namespace Host {

bool Arguments::Has(const wchar_t* name) const { return Value(name) != nullptr; }

// The loop never stops early, so the last match wins: "--x a --x b" gives "b".
const std::wstring* Arguments::Value(const wchar_t* name) const {
  const std::wstring* found = nullptr;
  for (const auto& option : options) {
    if (option.first == name) found = &option.second;
  }
  return found;
}

bool ReadArguments(const std::vector<std::wstring>& input, const std::vector<KnownOption>& known, size_t minimum,
                   size_t maximum, const wchar_t* positionalNames, Arguments& arguments, std::wstring& error) {
  bool optionsEnded = false;
  for (size_t i = 0; i < input.size(); ++i) {
    const std::wstring& argument = input[i];
    // Only a leading "--" marks an option, so "-", "-5" and "x--" are all positional.
    if (optionsEnded || argument.compare(0, 2, L"--") != 0) {
      arguments.positional.push_back(argument);
      continue;
    }
    if (argument == L"--") {
      optionsEnded = true;
      continue;
    }
    const KnownOption* match = nullptr;
    for (const KnownOption& candidate : known) {
      // Names must match exactly, so "--json=1" is an unknown option rather than "--json" with a
      // value.
      if (argument == candidate.name) match = &candidate;
    }
    if (match == nullptr) {
      error = L"unknown option " + Quote(argument);
      if (known.empty()) {
        error += L" (this command takes none)";
      } else {
        error += L" (known:";
        for (const KnownOption& candidate : known) error += std::wstring(L" ") + candidate.name;
        error += L")";
      }
      return false;
    }
    // Has sees only the options read so far, so the second occurrence is the one rejected.
    if (!match->repeatable && arguments.Has(match->name)) {
      error = argument + L" is given twice";
      return false;
    }
    if (!match->takesValue) {
      arguments.options.emplace_back(argument, L"");
      continue;
    }
    if (i + 1 >= input.size()) {
      error = argument + L" needs a value";
      return false;
    }
    // The next argument is taken as the value whatever it is, so "--name --json" gives the value
    // "--json".
    arguments.options.emplace_back(argument, input[++i]);
  }
  const size_t count = arguments.positional.size();
  if (count < minimum || count > maximum) {
    error = count < minimum ? L"missing arguments: needs " : L"too many arguments: takes ";
    error += positionalNames;
    // The check count > maximum keeps this index in range; positional[maximum] is the first extra
    // argument.
    if (count > maximum && count > 0) error += L" (extra: " + Quote(arguments.positional[maximum]) + L")";
    return false;
  }
  return true;
}

bool ParseWholeNumber(const std::wstring& text, int64_t low, int64_t high, int64_t& value) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == L'-';
  if (negative) ++i;
  // At most 19 digits, counting leading zeros, so magnitude stays below 10^19 and cannot overflow
  // uint64_t. Both "" and a lone "-" fail here.
  if (i == text.size() || text.size() - i > 19) return false;
  uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < L'0' || text[i] > L'9') return false;
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - L'0');
  }
  // A negative number may reach 2^63, so "-9223372036854775808" parses. Its unsigned negation on
  // the next line wraps to that bit pattern.
  if (magnitude > (negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1)) return false;
  const int64_t signedValue = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (signedValue < low || signedValue > high) return false;
  value = signedValue;
  return true;
}

std::wstring NumberError(const wchar_t* name, int64_t low, int64_t high, const std::wstring& text) {
  return std::wstring(name) + L" must be a whole number from " + std::to_wstring(low) + L" to " +
         std::to_wstring(high) + L", not " + Quote(text);
}

std::wstring Quote(const std::wstring& text) {
  constexpr size_t kShown = 80;
  // The text is cut to 80 characters before escaping, but the count shown is the full original
  // length.
  std::wstring shown = EscapeControls(text.size() > kShown ? text.substr(0, kShown) : text);
  if (text.size() > kShown) shown += L"... (" + std::to_wstring(text.size()) + L" characters)";
  return L"\"" + shown + L"\"";
}

bool IsHostName(const std::wstring& text) {
  if (text.empty() || text.size() > 255) return false;
  for (wchar_t c : text) {
    const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                    c == L'.' || c == L'_';
    if (!ok) return false;
  }
  return true;
}

bool IsHostAndPort(const std::wstring& text) {
  std::wstring rest;
  if (!text.empty() && text[0] == L'[') {
    const size_t close = text.find(L']');
    if (close == std::wstring::npos || close < 3 || close > 47) return false;
    // Everything between '[' and ']' must be a hex digit, ':' or '.'.
    if (text.find_first_not_of(L"0123456789abcdefABCDEF:.", 1) != close) return false;
    rest = text.substr(close + 1);
  } else {
    const size_t colon = text.find(L':');
    if (!IsHostName(text.substr(0, colon))) return false;
    // The rest keeps its ':'. A second colon ends up in the port text, so parsing fails.
    if (colon != std::wstring::npos) rest = text.substr(colon);
  }
  int64_t port = 0;
  // A bare trailing ":" fails in ParseWholeNumber before rest[1] is read; "host:8080" passes.
  return rest.empty() || (rest[0] == L':' && ParseWholeNumber(rest.substr(1), 1, 65535, port) && rest[1] != L'-');
}

bool IsWebAddress(const std::wstring& text) {
  for (const wchar_t* scheme : {L"http://", L"https://"}) {
    const size_t length = wcslen(scheme);
    if (text.size() > length && _wcsnicmp(text.c_str(), scheme, length) == 0) return true;
  }
  return false;
}

}  // namespace Host
