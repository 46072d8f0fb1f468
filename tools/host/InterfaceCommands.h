// Host commands that use the library's interface objects the way the
// toolbar add-on does: settings, switches, resources, pages, feedback and
// certificate checks.
#pragma once

#include <string>

// Runs `command` when it is one of these; false (exitCode untouched) when not.
bool RunInterfaceCommand(const std::wstring& libraryPath, const std::wstring& command, int argc, wchar_t** argv,
                         int& exitCode);

// One line per command, for the usage text.
extern const wchar_t kInterfaceCommandsUsage[];
