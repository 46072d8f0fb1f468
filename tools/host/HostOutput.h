// What the host program writes: results on stdout, messages on stderr.
//
// Both streams carry UTF-8 with LF line ends whatever the console code page,
// since under Wine (and in tests) they are pipes and files read by programs.
// A console gets the text through WriteConsoleW instead, so every character
// shows. Nothing here goes through the C runtime's streams.
#pragma once

#include <string>

namespace Host {

// printf-style (wide format: %ls for wide text) to stdout / stderr.
void Out(const wchar_t* format, ...);
void Err(const wchar_t* format, ...);

// One cell of a table: every character kept, but nothing that could end or
// forge a line or drive a terminal. Backslash becomes "\\"; CR, LF and TAB
// "\r", "\n", "\t"; other C0 controls and DEL "\xHH"; C1 controls, line and
// paragraph separators, direction marks and overrides, and surrogates that
// are not part of a pair "\uHHHH". So `http://a\nFAKE` shows as one cell.
std::wstring EscapeCell(const std::wstring& text);
// The same for a text whose backslashes are its own (a Windows path, JSON
// text): they stay single, every control character is still escaped.
std::wstring EscapeControls(const std::wstring& text);

// A JSON string literal, quotes included, every character outside printable
// ASCII written as \uHHHH (a surrogate pair as two).
std::wstring JsonString(const std::wstring& text);

// `json` (compact JSON text of an object) without its top-level member
// `key`; the text as it was when there is none.
std::wstring WithoutTopLevelMember(const std::wstring& json, const std::wstring& key);

}  // namespace Host
