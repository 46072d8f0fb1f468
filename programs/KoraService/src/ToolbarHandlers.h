// The features behind the toolbar plug-in's mails: one handler family per
// kind of mail (switches, first-use flags, first load, queries, the image
// safe-search state, privacy-scanner requests, extra information, rated-page
// reports, recorded notices). The README's "The Kora service" lists what
// each mail does, stores and answers.
#pragma once

#include <cstdint>
#include <string>

#include "KoraCodec/ToolbarMails.h"
#include "ProductPlugins.h"

namespace KoraService {

class Settings;

// The plug-in's answer to a request that is not what its mail takes (not an
// object, a member missing or of another kind, a value out of range); the
// mail changes nothing.
constexpr int32_t kMalformedMail = static_cast<int32_t>(0xE06A0002);
// The plug-in's answer when what a mail stores could not be written.
constexpr int32_t kStoreFailed = static_cast<int32_t>(0xE06A0003);

// What a client can make the plug-in keep.
constexpr size_t kMaxExtraInfoBytes = 64 * 1024;
constexpr size_t kMaxReportUrlBytes = 4096;
constexpr uint64_t kMaxReportsFileBytes = 1024 * 1024;

// The toolbar's machine-wide key (64-bit view) and the user key of the
// first-load flag (32-bit view).
using ToolbarMail::kToolbarKey;

// Installs every handler in `plugin`; state files live in `dataFolder`.
void AddToolbarHandlers(ToolbarPlugin& plugin, const std::wstring& dataFolder, const Settings& settings);

}  // namespace KoraService
