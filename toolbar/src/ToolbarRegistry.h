// Readers of the toolbar's registry key, HKLM "Software\Corvane\Peltra\Toolbar"
// (64-bit view on a 64-bit system). Both return the caller's default on any
// failure and log it at [INFO].
#pragma once

#include <cstdint>
#include <string>

#include "KoraCodec/ToolbarMails.h"

namespace Tessaly {

// The key the product's toolbar plug-in stores the switches in, too.
using ToolbarMail::kToolbarKey;

uint32_t ReadToolbarDword(const wchar_t* valueName, uint32_t defaultValue);
std::wstring ReadToolbarString(const wchar_t* valueName, const wchar_t* defaultText);
// The same DWORD read without a log line, for values read again and again
// whose absence is their normal state (the verdict cache's setting): the
// default when the key or the value is missing or the value is not a
// REG_DWORD of 4 bytes.
uint32_t ReadToolbarDwordQuietly(const wchar_t* valueName, uint32_t defaultValue);

// The registry view for machine-wide product keys: 64-bit on a 64-bit system.
uint32_t NativeRegistryView();

}  // namespace Tessaly
