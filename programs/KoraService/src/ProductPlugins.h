// Product plug-ins: the suite features that answer mails (command 0x2051).
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace KoraService {

struct Mail {
  uint32_t target = 0;
  uint32_t code = 0;
  std::wstring json;      // the request JSON text (may be empty)
  int32_t mode = 0;       // 1: one-way
  uint32_t processId = 0;
  uint32_t threadId = 0;
};

struct MailAnswer {
  int32_t result = static_cast<int32_t>(0x20FF0000);
  std::wstring json = L"{}";
};

class IProductPlugin {
 public:
  virtual ~IProductPlugin() = default;
  virtual MailAnswer OnMail(const Mail& mail) = 0;
};

// Plug-ins by target ID; thread-safe.
class PluginRegistry {
 public:
  void Register(uint32_t target, std::shared_ptr<IProductPlugin> plugin);
  // 0xE0FF0007 for a target nobody serves.
  MailAnswer Dispatch(const Mail& mail) const;

 private:
  mutable std::mutex m_lock;  // guards m_plugins
  std::map<uint32_t, std::shared_ptr<IProductPlugin>> m_plugins;
};

constexpr uint32_t kToolbarTarget = 0x06A40017;
constexpr uint32_t kDiagnosticsTarget = 0x06A4FFFF;

// The toolbar's product plug-in: answers each mail id from
// "<data>\mailreplies.ini" ([Replies] <id>=<json>, [Results] <id>=<status>;
// {} and 0x20FF0000 when not listed) and appends every mail it gets, as one
// line "<id>\t<mode>\t<json>", to "<data>\mails.log".
std::shared_ptr<IProductPlugin> MakeToolbarPlugin(const std::wstring& dataFolder);

// Answers every mail with its own request text and the sender's ids.
std::shared_ptr<IProductPlugin> MakeDiagnosticsPlugin();

}  // namespace KoraService
