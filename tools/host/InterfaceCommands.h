// Host commands that use the library's interface objects the way the
// toolbar add-on does: settings, switches, resources, pages, feedback and
// certificate checks. Each takes the library's path and its arguments, as
// TessalyHost.cpp's command table read them, and returns the exit code.
#pragma once

#include <string>

#include "Arguments.h"

namespace Host {

int SettingsCommand(const std::wstring& library, const Arguments& arguments);
int SetCommand(const std::wstring& library, const Arguments& arguments);
int StringCommand(const std::wstring& library, const Arguments& arguments);
int ImageCommand(const std::wstring& library, const Arguments& arguments);
int ProductNameCommand(const std::wstring& library, const Arguments& arguments);
int HelpUrlCommand(const std::wstring& library, const Arguments& arguments);
int HelpPageCommand(const std::wstring& library, const Arguments& arguments);
int OpenCommand(const std::wstring& library, const Arguments& arguments);
int FeedbackCommand(const std::wstring& library, const Arguments& arguments);
int CertCommand(const std::wstring& library, const Arguments& arguments);

// The switches `set` knows, one a line with their values, for its usage.
std::wstring SwitchList();

}  // namespace Host
