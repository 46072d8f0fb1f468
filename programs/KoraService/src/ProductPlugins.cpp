#include "ProductPlugins.h"

#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"

namespace KoraService {

void PluginRegistry::Register(uint32_t target, std::shared_ptr<IProductPlugin> plugin) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_plugins[target] = std::move(plugin);
}

MailAnswer PluginRegistry::Dispatch(const Mail& mail) const {
  std::shared_ptr<IProductPlugin> plugin;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_plugins.find(mail.target);
    if (found != m_plugins.end()) plugin = found->second;
  }
  if (!plugin) {
    MailAnswer refused;
    refused.result = static_cast<int32_t>(0xE0FF0007);
    return refused;
  }
  return plugin->OnMail(mail);
}

namespace {

class ToolbarPlugin final : public IProductPlugin {
 public:
  explicit ToolbarPlugin(const std::wstring& folder)
      : m_replies(folder + L"\\mailreplies.ini"), m_journal(folder + L"\\mails.log") {}

  MailAnswer OnMail(const Mail& mail) override {
    const std::wstring id = std::to_wstring(mail.code);
    MailAnswer answer;
    std::wstring text(65536, L'\0');
    const DWORD length = ::GetPrivateProfileStringW(L"Replies", id.c_str(), L"{}", &text[0],
                                                    static_cast<DWORD>(text.size()), m_replies.c_str());
    answer.json.assign(text.c_str(), length);
    const DWORD unset = 0xFFFFFFFF;
    const DWORD result = ::GetPrivateProfileIntW(L"Results", id.c_str(), static_cast<INT>(unset), m_replies.c_str());
    if (result != unset) answer.result = static_cast<int32_t>(result);
    Journal(mail);
    return answer;
  }

 private:
  void Journal(const Mail& mail) {
    std::string line;
    CvCommon::String::WideToMultiByte(std::to_wstring(mail.code) + L"\t" + std::to_wstring(mail.mode) + L"\t" +
                                          mail.json + L"\r\n",
                                      CP_UTF8, line);
    std::lock_guard<std::mutex> guard(m_journalLock);
    CvCommon::unique_hfile file(::CreateFileW(m_journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (file) ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }

  std::wstring m_replies;
  std::wstring m_journal;
  std::mutex m_journalLock;  // one append at a time
};

class DiagnosticsPlugin final : public IProductPlugin {
 public:
  MailAnswer OnMail(const Mail& mail) override {
    MailAnswer answer;
    answer.json = L"{\"code\":" + std::to_wstring(mail.code) + L",\"mode\":" + std::to_wstring(mail.mode) +
                  L",\"pid\":" + std::to_wstring(mail.processId) + L",\"tid\":" + std::to_wstring(mail.threadId) +
                  L",\"request\":" + (mail.json.empty() ? std::wstring(L"null") : mail.json) + L"}";
    return answer;
  }
};

}  // namespace

std::shared_ptr<IProductPlugin> MakeToolbarPlugin(const std::wstring& dataFolder) {
  return std::make_shared<ToolbarPlugin>(dataFolder);
}

std::shared_ptr<IProductPlugin> MakeDiagnosticsPlugin() { return std::make_shared<DiagnosticsPlugin>(); }

}  // namespace KoraService
