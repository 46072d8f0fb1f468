#include "Server.h"

#include <rpc.h>

#include <cstring>
#include <thread>
#include <vector>

#include "CvCommon/UniqueHandle.h"
#include "KoraCli.h"
#include "KoraProtocol/Pipe.h"
#include "kora/ConfigCommand.h"
#include "kora/KoraDataCrypto.h"

namespace KoraService {

namespace {

using namespace KoraProtocol;
using Kora::KORA_DataHandleWrapper;

constexpr int32_t kOk = static_cast<int32_t>(0x20FF0000);
constexpr int32_t kFail = static_cast<int32_t>(0xE0FF0001);
constexpr int32_t kBadArgument = static_cast<int32_t>(0xE0FF0007);
constexpr int32_t kRefused = static_cast<int32_t>(0xE0FF0022);
constexpr int32_t kBusy = static_cast<int32_t>(0xE0FF0031);
constexpr int32_t kNotRegistered = static_cast<int32_t>(0xE012003D);
constexpr uint32_t kMailCommand = 0x2051;
constexpr uint32_t kRatingCommand = 0x20E00016;

std::string Text(KORA_DATA_HANDLE h, uint32_t name, uint32_t index = 0) {
  uint32_t length = 0;
  if (KORA_Msg_GetStringAt(h, name, index, nullptr, 0, &length) < 0 || length == 0) return std::string();
  std::string text(length, '\0');
  if (KORA_Msg_GetStringAt(h, name, index, &text[0], length, &length) < 0) return std::string();
  text.resize(length - 1);
  return text;
}

std::wstring WideText(KORA_DATA_HANDLE h, uint32_t name) {
  uint32_t length = 0;
  if (KORA_Msg_GetWStringAt(h, name, 0, nullptr, 0, &length) < 0 || length == 0) return std::wstring();
  std::wstring text(length, L'\0');
  if (KORA_Msg_GetWStringAt(h, name, 0, &text[0], length, &length) < 0) return std::wstring();
  text.resize(length - 1);
  return text;
}

uint32_t UInt(KORA_DATA_HANDLE h, uint32_t name, uint32_t fallback = 0) {
  uint32_t value = fallback;
  KORA_Msg_GetUInt32At(h, name, 0, &value);
  return value;
}

std::string Field(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

}  // namespace

std::string NewId() {
  UUID uuid;
  ::UuidCreate(&uuid);
  char text[40];
  snprintf(text, sizeof(text), "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", uuid.Data1, uuid.Data2,
           uuid.Data3, uuid.Data4[0], uuid.Data4[1], uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5],
           uuid.Data4[6], uuid.Data4[7]);
  return text;
}

Server::Server(std::wstring pipeName, std::wstring dataFolder)
    : m_pipeName(std::move(pipeName)), m_dataFolder(std::move(dataFolder)), m_settings(m_dataFolder) {
  m_plugins.Register(kToolbarTarget, MakeToolbarPlugin(m_dataFolder));
  m_plugins.Register(kDiagnosticsTarget, MakeDiagnosticsPlugin());
}

Server::~Server() {
  Stop();
  while (m_workers.load() > 0) ::Sleep(10);
}

bool Server::Run() {
  bool first = true;
  while (!m_stopping) {
    // The first instance claims the name, so no other server can sit on it.
    HANDLE pipe = ::CreateNamedPipeW(
        m_pipeName.c_str(), PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, PIPE_UNLIMITED_INSTANCES,
        1 << 16, 1 << 16, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      if (first) return false;
      ::Sleep(10);
      continue;
    }
    first = false;
    const bool connected = ::ConnectNamedPipe(pipe, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (!connected || m_stopping) {
      CvCommon::unique_hfile closing(pipe);
      continue;
    }
    ++m_workers;
    std::thread([this, pipe] {
      Serve(pipe);
      --m_workers;
    }).detach();
  }
  return true;
}

void Server::Stop() {
  if (m_stopping.exchange(true)) return;
  // Wake the accept loop with one connection of our own.
  CvCommon::unique_hfile wake(
      ::CreateFileW(m_pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
}

void Server::Serve(HANDLE pipe) {
  CvCommon::unique_hfile connection(pipe);
  while (!m_stopping) {
    KORA_DataHandleWrapper request;
    if (!ReadMessage(connection.get(), request.Put())) break;
    uint32_t operation = 0;
    KORA_Msg_GetNameID(request.Get(), &operation);
    KORA_DataHandleWrapper reply(operation);
    bool drop = false;
    try {
      Handle(operation, request.Get(), reply.Get(), drop);
    } catch (...) {
      KORA_Msg_PutInt32(reply.Get(), Name::kStatus, kFail);
    }
    if (drop || !WriteMessage(connection.get(), reply.Get())) break;
  }
  ::FlushFileBuffers(connection.get());
  ::DisconnectNamedPipe(connection.get());
}

int32_t Server::TakeFault(uint32_t operation, bool& drop) {
  std::lock_guard<std::mutex> guard(m_lock);
  if (m_fault.remaining == 0 || (m_fault.operation != 0 && m_fault.operation != operation)) return kOk;
  --m_fault.remaining;
  switch (m_fault.kind) {
    case kFaultBusy: return kBusy;
    case kFaultNotRegistered: return kNotRegistered;
    case kFaultDrop: drop = true; return kFail;
    default: return kOk;
  }
}

void Server::Handle(uint32_t operation, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply, bool& drop) {
  int32_t status = kOk;
  if (operation != kOpControl) status = TakeFault(operation, drop);
  if (drop) return;

  const std::string client = Text(request, Name::kClientId);
  if (status >= 0 && operation != kOpInit && operation != kOpControl) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_clients.count(client) == 0) status = static_cast<int32_t>(0xE0FF0005);  // not initialised (or a restart)
  }
  if (status >= 0) {
    switch (operation) {
      case kOpInit: status = OnInit(request, reply); break;
      case kOpGenerateTrackingId: {
        const std::string id = NewId();
        {
          std::lock_guard<std::mutex> guard(m_lock);
          m_trackingIds.insert(id);
        }
        KORA_Msg_PutString(reply, Name::kTrackingId, id.c_str(), static_cast<uint32_t>(id.size()));
        break;
      }
      case kOpRegisterProduct: status = OnRegister(client, request, reply); break;
      case kOpCreateContext: status = OnCreateContext(request, reply); break;
      case kOpExecuteCommand: status = OnExecute(request, reply); break;
      case kOpGetConfig: status = OnGetConfig(request, reply); break;
      case kOpDestroyContext: {
        KORA_Context context = {};
        uint32_t length = 0;
        KORA_Msg_GetBinaryAt(request, Name::kContext, 0, &context, sizeof(context), &length);
        std::lock_guard<std::mutex> guard(m_lock);
        status = m_contexts.erase(Field(context.szContextKey, sizeof(context.szContextKey))) ? kOk : kBadArgument;
        break;
      }
      case kOpProductLogOff: {
        const std::string product = Text(request, Name::kProductId);
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_products.erase(product) == 0) {
          status = kNotRegistered;
          break;
        }
        for (auto it = m_contexts.begin(); it != m_contexts.end();) {
          it = it->second == product ? m_contexts.erase(it) : std::next(it);
        }
        break;
      }
      case kOpDestroyTrackingId: {
        std::lock_guard<std::mutex> guard(m_lock);
        status = m_trackingIds.erase(Text(request, Name::kTrackingId)) ? kOk : kBadArgument;
        break;
      }
      case kOpUnInit: {
        std::lock_guard<std::mutex> guard(m_lock);
        m_clients.erase(client);
        break;
      }
      case kOpControl:
        status = OnControl(request);
        if (status >= 0 && UInt(request, Name::kFaultKind) == kFaultShutdown) Stop();
        break;
      default: status = kBadArgument; break;
    }
  }
  KORA_Msg_PutInt32(reply, Name::kStatus, status);
}

int32_t Server::OnInit(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  // The client proves it knows the platform password: its proof must
  // decrypt to its nonce.
  std::vector<uint8_t> nonce(64), proof(128);
  uint32_t nonceLength = 0, proofLength = 0;
  if (KORA_Msg_GetBinaryAt(request, Name::kNonce, 0, nonce.data(), 64, &nonceLength) < 0 ||
      KORA_Msg_GetBinaryAt(request, Name::kProof, 0, proof.data(), 128, &proofLength) < 0 || nonceLength == 0) {
    return kRefused;
  }
  boost::shared_array<uint8_t> plain;
  uint32_t plainLength = 0;
  if (!Kora::KoraDataCrypto::Protect(Kora::KoraDataCrypto::kDecrypt, nullptr, proof.data(), proofLength, plain,
                                     plainLength) ||
      plainLength != nonceLength || memcmp(plain.get(), nonce.data(), nonceLength) != 0) {
    return kRefused;
  }
  const std::string client = NewId();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_clients.insert(client);
  }
  KORA_Msg_PutString(reply, Name::kClientId, client.c_str(), static_cast<uint32_t>(client.size()));
  return kOk;
}

int32_t Server::OnRegister(const std::string& client, KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  KORA_PRODUCT_INFO info = {};
  uint32_t length = 0;
  if (KORA_Msg_GetBinaryAt(request, Name::kProduct, 0, &info, sizeof(info), &length) < 0 || length != sizeof(info) ||
      info.wszName[0] == L'\0') {
    return kBadArgument;
  }
  info.wszName[127] = L'\0';
  const std::string product = NewId();
  {
    std::lock_guard<std::mutex> guard(m_lock);
    m_products[product] = Product{client, info.wszName, info.uiNumber};
  }
  KORA_Msg_PutString(reply, Name::kProductId, product.c_str(), static_cast<uint32_t>(product.size()));
  return kOk;
}

int32_t Server::OnCreateContext(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  const std::string product = Text(request, Name::kProductId);
  std::string key = Text(request, Name::kContextKey);
  {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_products.count(product) == 0) return kNotRegistered;
    if (key.empty()) key = NewId();
    m_contexts[key] = product;
  }
  KORA_Context context = {};
  memcpy(context.szContextKey, key.c_str(), std::min<size_t>(key.size(), 36));
  memcpy(context.szProductId, product.c_str(), std::min<size_t>(product.size(), 36));
  KORA_Msg_PutBinary(reply, Name::kContext, &context, sizeof(context));
  return kOk;
}

bool Server::IsRegistered(const void* contextBytes, uint32_t length) {
  if (length != sizeof(KORA_Context)) return false;
  const KORA_Context* context = static_cast<const KORA_Context*>(contextBytes);
  const std::string product = Field(context->szProductId, sizeof(context->szProductId));
  std::lock_guard<std::mutex> guard(m_lock);
  return m_products.count(product) != 0;
}

int32_t Server::OnExecute(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  KORA_Context context = {};
  uint32_t length = 0;
  KORA_Msg_GetBinaryAt(request, Name::kContext, 0, &context, sizeof(context), &length);
  if (!IsRegistered(&context, length)) return kNotRegistered;
  const uint32_t payloadName = UInt(request, Name::kPayload);
  KORA_DataHandleWrapper payload;
  if (KORA_Msg_GetDataAt(request, payloadName, 0, payload.Put()) < 0) return kBadArgument;

  KORA_DataHandleWrapper answer(payloadName);
  int32_t status;
  switch (UInt(request, Name::kCommand)) {
    case kMailCommand: status = Mail(payload.Get(), answer.Get()); break;
    case kRatingCommand: status = RateUrls(payload.Get(), answer.Get()); break;
    default: return kBadArgument;
  }
  if (status < 0) return status;
  KORA_Msg_PutUInt32(reply, Name::kPayload, payloadName);
  KORA_Msg_PutData(reply, answer.Get());
  return status;
}

int32_t Server::Mail(KORA_DATA_HANDLE mailHandle, KORA_DATA_HANDLE reply) {
  const uint32_t payloadName = UInt(mailHandle, 0xE001D);
  KORA_DataHandleWrapper payload;
  if (KORA_Msg_GetDataAt(mailHandle, payloadName, 0, payload.Put()) < 0) return kBadArgument;
  KoraService::Mail mail;
  mail.processId = UInt(payload.Get(), 0xE000E);
  mail.threadId = UInt(payload.Get(), 0xE0020);
  mail.target = UInt(payload.Get(), 0xE0001);
  mail.code = UInt(payload.Get(), 0xE000F);
  mail.json = WideText(payload.Get(), 0xE001F);
  KORA_Msg_GetInt32At(payload.Get(), 0xE001E, 0, &mail.mode);

  const MailAnswer answer = m_plugins.Dispatch(mail);
  KORA_DataHandleWrapper replyPayload(payloadName);
  KORA_Msg_PutWString(replyPayload.Get(), 0xE001F, answer.json.c_str(), static_cast<uint32_t>(answer.json.size()));
  KORA_Msg_PutInt32(reply, 0xE001A, answer.result);
  KORA_Msg_PutUInt32(reply, 0xE001D, payloadName);
  KORA_Msg_PutData(reply, replyPayload.Get());
  return kOk;
}

int32_t Server::RateUrls(KORA_DATA_HANDLE batch, KORA_DATA_HANDLE reply) {
  uint32_t count = 0;
  KORA_Msg_GetSizeOf(batch, 0x101BA, &count);
  KORA_Msg_PutUInt32(reply, 0x20A38, count);
  for (uint32_t i = 0; i < count; ++i) {
    KORA_DataHandleWrapper url;
    KORA_Msg_GetDataAt(batch, 0x101BA, i, url.Put());
    const Rating rating = m_settings.RatingFor(Text(url.Get(), 0x20B07), Text(url.Get(), 0x20B08));
    KORA_DataHandleWrapper record(0x101B8);
    const KORA_DATA_HANDLE r = record.Get();
    KORA_Msg_PutUInt32(r, 0x20001, 0);
    KORA_Msg_PutInt32(r, 0x20AA0, rating.status);
    KORA_Msg_PutUInt32(r, 0x20708, 0);
    KORA_Msg_PutInt32(r, 0x20B0B, 0);
    KORA_Msg_PutUInt32(r, 0x20A38, static_cast<uint32_t>(rating.categories.size()));
    if (!rating.categories.empty()) {
      KORA_Msg_PutBinary(r, 0x20B09, rating.categories.data(), static_cast<uint32_t>(rating.categories.size()));
    }
    KORA_Msg_PutBinary(r, 0x20AA7, &rating.score, 1);
    KORA_DataHandleWrapper extra(0x101B9);
    KORA_Msg_PutUInt32(extra.Get(), 0x20A96, 0);
    KORA_Msg_PutString(extra.Get(), 0x20AA9, "", 0);
    KORA_Msg_PutData(r, extra.Get());
    KORA_Msg_PutData(reply, r);
  }
  return kOk;
}

int32_t Server::OnGetConfig(KORA_DATA_HANDLE request, KORA_DATA_HANDLE reply) {
  const uint32_t batchName = UInt(request, Name::kPayload);
  KORA_DataHandleWrapper batchHandle;
  if (KORA_Msg_GetDataAt(request, batchName, 0, batchHandle.Put()) < 0) return kBadArgument;
  const Kora::CConfigBatchCommands asked(batchHandle.Get());
  if (!IsRegistered(&asked.Context(), sizeof(KORA_Context))) return kNotRegistered;

  Kora::CConfigBatchCommands answer(asked.Context());
  answer.SetBatchValue(asked.BatchValue());
  for (uint32_t configId : {0x10A80903u, 0x10A80907u, 0x10A8090Bu, 0x10A8090Cu, 0x10A80910u, 0x10A80913u}) {
    Kora::CConfigCommand* command = asked.FindCommand(configId);
    if (command == nullptr) continue;
    KORA_DataHandleWrapper query;
    command->GetComplex(query);
    KORA_DataHandleWrapper result(configId == 0x10A80913 ? 0x1007E : 0x10064);
    const KORA_DATA_HANDLE r = result.Get();
    KORA_Msg_PutInt32(r, 0x20708, kOk);
    switch (configId) {
      case 0x10A80903: {
        static const wchar_t* const kValues[] = {L"SetAOn", L"Reason7On", L"SetASuspended", L"Reason7Suspended",
                                                 L"Unused20AE3", L"Unused20AE4", L"ScoreSuspended", L"Unused20AE6",
                                                 L"ScoreOn", L"ScoreThreshold", L"SetBOn", L"SetBSuspended"};
        KORA_Msg_PutUInt32(r, 0x20AA6, m_settings.FilterValue(L"Value20AA6"));
        KORA_Msg_PutUInt32(r, 0x20ADD, m_settings.FilterValue(L"Value20ADD"));
        const std::string groupsA = m_settings.FilterText(L"GroupsA").substr(0, 767);
        KORA_Msg_PutString(r, 0x20ADE, groupsA.c_str(), static_cast<uint32_t>(groupsA.size()));
        for (uint32_t i = 0; i < 12; ++i) KORA_Msg_PutUInt32(r, 0x20ADF + i, m_settings.FilterValue(kValues[i]));
        const std::string groupsB = m_settings.FilterText(L"GroupsB").substr(0, 767);
        KORA_Msg_PutString(r, 0x20AEB, groupsB.c_str(), static_cast<uint32_t>(groupsB.size()));
        KORA_Msg_PutUInt32(r, 0x20AEC, m_settings.FilterValue(L"Value20AEC"));
        KORA_Msg_PutUInt32(r, 0x20AED, m_settings.FilterValue(L"Value20AED"));
        break;
      }
      case 0x10A80907: {
        int32_t capacity = 0;
        KORA_Msg_GetInt32At(query.Get(), 0x20A38, 0, &capacity);
        const auto groups = m_settings.CategoryGroups();
        KORA_Msg_PutUInt32(r, 0x20A38, static_cast<uint32_t>(groups.size()));
        for (size_t i = 0; i < groups.size() && static_cast<int64_t>(i) < capacity; ++i) {
          KORA_DataHandleWrapper group(0x10066);
          const std::string name = groups[i].first.substr(0, 130);
          const std::string codes = groups[i].second.substr(0, 767);
          KORA_Msg_PutString(group.Get(), 0x20A3A, name.c_str(), static_cast<uint32_t>(name.size()));
          KORA_Msg_PutString(group.Get(), 0x20A3B, codes.c_str(), static_cast<uint32_t>(codes.size()));
          KORA_Msg_PutData(r, group.Get());
        }
        break;
      }
      case 0x10A8090B:
      case 0x10A80910: {
        const uint32_t listType = UInt(query.Get(), 0x207D0);
        KORA_DataHandleWrapper urlRecord;
        char urlText[2085] = {};
        uint32_t length = 0;
        if (KORA_Msg_GetDataAt(query.Get(), 0x10065, 0, urlRecord.Put()) >= 0) {
          KORA_Msg_GetBinaryAt(urlRecord.Get(), 0x20AA1, 0, urlText, 2084, &length);
        }
        const std::string url(urlText, strnlen(urlText, sizeof(urlText)));
        const wchar_t* section = configId == 0x10A8090B ? (listType == 1 ? L"Blacklist" : L"Whitelist")
                                                        : (listType == 2 ? L"CategoryWhitelist" : L"WtpWhitelist");
        KORA_Msg_PutInt32(r, 0x20ACD, m_settings.IsListed(section, url) ? 1 : 0);
        break;
      }
      case 0x10A8090C:
        KORA_Msg_PutUInt32(r, 0x208FC, m_settings.FilterValue(L"WhitelistMode"));
        break;
      case 0x10A80913: {
        KORA_Msg_PutInt32(r, 0x20A2A, static_cast<int32_t>(m_settings.UucValue(L"UntestedOn")));
        KORA_Msg_PutInt32(r, 0x20B0C, static_cast<int32_t>(m_settings.UucValue(L"UntestedEnabled")));
        KORA_Msg_PutInt32(r, 0x20AF2, static_cast<int32_t>(m_settings.UucValue(L"UntestedSuspended")));
        break;
      }
    }
    answer.AddCommand(command->Action(), configId, result);
  }
  KORA_DataHandleWrapper wire;
  const int32_t status = answer.ToDataHandleWrapper(wire);
  if (status < 0) return status;
  KORA_Msg_PutUInt32(reply, Name::kPayload, Kora::ConfigNames::kBatch);
  KORA_Msg_PutData(reply, wire.Get());
  return kOk;
}

int32_t Server::OnControl(KORA_DATA_HANDLE request) {
  const uint32_t kind = UInt(request, Name::kFaultKind);
  std::lock_guard<std::mutex> guard(m_lock);
  switch (kind) {
    case kFaultBusy:
    case kFaultNotRegistered:
    case kFaultDrop:
      m_fault = Fault{kind, UInt(request, Name::kFaultOperation), UInt(request, Name::kFaultCount)};
      return kOk;
    case kFaultReset:
      m_clients.clear();
      m_trackingIds.clear();
      m_products.clear();
      m_contexts.clear();
      m_fault = Fault();
      return kOk;
    case kFaultShutdown:
      return kOk;  // the caller stops the server once the reply is built
    default:
      return kBadArgument;
  }
}

}  // namespace KoraService
