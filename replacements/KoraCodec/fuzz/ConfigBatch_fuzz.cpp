// Fuzzes the reading side of configuration batches, as the client reads a
// service reply and the service reads a client request: a batch is read
// back, every typed read and a conversion run on every command, and the
// batch is written out again.
//
// The input either is a batch's serialised bytes (first byte 0), or drives a
// builder that puts values of any type under the batch's names (so the
// fuzzer reaches the codec without having to learn the byte form first).
#include <cstddef>
#include <cstdint>
#include <string>

#include "KoraCodec/ConfigBatch.h"

using namespace Kora;

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  bool Empty() const { return m_pos >= m_size; }
  uint8_t Byte() { return m_pos < m_size ? m_data[m_pos++] : 0; }
  uint32_t Word() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return value;
  }
  const uint8_t* Bytes(size_t count, size_t& got) {
    got = m_size - m_pos < count ? m_size - m_pos : count;
    const uint8_t* start = m_data + m_pos;
    m_pos += got;
    return start;
  }

 private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_pos = 0;
};

const uint32_t kNames[] = {ConfigNames::kValue, ConfigNames::kValueType, ConfigNames::kAction, ConfigNames::kConfigId,
                           ConfigNames::kStatus, ConfigNames::kCommand, 0x10064, 0x20708};

// Puts one value of a kind the input picks under `name`.
void PutSomething(Input& in, KORA_DATA_HANDLE handle, uint32_t name, int depth) {
  switch (in.Byte() % 6) {
    case 0: KORA_Msg_PutInt32(handle, name, static_cast<int32_t>(in.Word())); break;
    case 1: KORA_Msg_PutUInt32(handle, name, in.Word()); break;
    case 2: {
      size_t got = 0;
      const uint8_t* bytes = in.Bytes(in.Byte() % 12, got);
      KORA_Msg_PutBinary(handle, name, bytes, static_cast<uint32_t>(got));
      break;
    }
    case 3: {
      std::wstring text;
      for (int n = in.Byte() % 24; n > 0 && !in.Empty(); --n) text.push_back(static_cast<wchar_t>(in.Byte() % 0x7F + 1));
      KORA_Msg_PutWString(handle, name, text.c_str(), static_cast<uint32_t>(text.size()));
      break;
    }
    case 4: {
      if (depth > 3) break;
      KORA_DataHandleWrapper nested(kNames[in.Byte() % 8]);
      for (int n = in.Byte() % 4; n > 0 && !in.Empty(); --n) PutSomething(in, nested.Get(), kNames[in.Byte() % 8], depth + 1);
      KORA_Msg_PutData(handle, nested.Get());
      break;
    }
    default: break;  // nothing
  }
}

void Exercise(KORA_DATA_HANDLE wire) {
  CConfigBatchCommands batch(wire);
  (void)batch.BatchValue();
  (void)batch.Context();
  uint32_t count = 0;
  KORA_Msg_GetSizeOf(wire, ConfigNames::kCommand, &count);
  for (uint32_t i = 0; i < count && i < 64; ++i) {
    KORA_DataHandleWrapper entry;
    uint32_t configId = 0;
    if (KORA_Msg_GetDataAt(wire, ConfigNames::kCommand, i, entry.Put()) < 0) continue;
    KORA_Msg_GetUInt32At(entry.Get(), ConfigNames::kConfigId, 0, &configId);
    CConfigCommand* command = batch.FindCommand(configId);
    if (command == nullptr) continue;
    std::wstring text;
    uint64_t u64;
    uint32_t u32;
    uint16_t u16;
    uint8_t u8;
    int64_t i64;
    int32_t i32;
    int16_t i16;
    int8_t i8;
    bool flag;
    KORA_DataHandleWrapper nested;
    command->GetWstr(text);
    command->GetUInt64(u64);
    command->GetUInt(u32);
    command->GetUShort(u16);
    command->GetUChar(u8);
    command->GetInt64(i64);
    command->GetInt(i32);
    command->GetShort(i16);
    command->GetChar(i8);
    command->GetBool(flag);
    command->GetComplex(nested);
    command->SetWstr(L"17");  // conversions the other way, into the value read
    command->SetInt64(-3);
  }
  KORA_DataHandleWrapper again;
  batch.ToDataHandleWrapper(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  KORA_DataHandleWrapper wire;
  if (data[0] == 0) {
    if (KORA_Msg_Deserialize(data + 1, static_cast<uint32_t>(size - 1), wire.Put()) < 0) return 0;
  } else {
    Input in(data + 1, size - 1);
    KORA_Msg_CreateDataHandle(ConfigNames::kBatch, wire.Put());
    KORA_Msg_PutUInt32(wire.Get(), ConfigNames::kBatchValue, in.Word());
    if (in.Byte() & 1) {
      KORA_DataHandleWrapper context(ConfigNames::kContext), registration(ConfigNames::kRegistration);
      PutSomething(in, context.Get(), ConfigNames::kContextKey, 0);
      PutSomething(in, registration.Get(), ConfigNames::kProductId, 0);
      PutSomething(in, registration.Get(), ConfigNames::kTrackingId, 0);
      KORA_Msg_PutData(context.Get(), registration.Get());
      KORA_Msg_PutData(wire.Get(), context.Get());
    }
    while (!in.Empty()) {
      KORA_DataHandleWrapper command(ConfigNames::kCommand);
      KORA_Msg_PutInt32(command.Get(), ConfigNames::kAction, in.Byte() % 8);
      KORA_Msg_PutUInt32(command.Get(), ConfigNames::kConfigId, in.Byte() % 16);
      if (in.Byte() & 1) KORA_Msg_PutInt32(command.Get(), ConfigNames::kStatus, static_cast<int32_t>(in.Word()));
      KORA_Msg_PutInt32(command.Get(), ConfigNames::kValueType, in.Byte() % 13);
      KORA_DataHandleWrapper value(ConfigNames::kValue);
      for (int n = in.Byte() % 3; n >= 0 && !in.Empty(); --n) PutSomething(in, value.Get(), kNames[in.Byte() % 8], 0);
      if (in.Byte() & 1) KORA_Msg_PutData(command.Get(), value.Get());
      KORA_Msg_PutData(wire.Get(), command.Get());
    }
    // Through the byte form, as the other side receives it.
    uint32_t length = 0;
    if (KORA_Msg_Serialize(wire.Get(), nullptr, 0, &length) < 0) return 0;
    std::string bytes(length, '\0');
    if (KORA_Msg_Serialize(wire.Get(), &bytes[0], length, &length) < 0 ||
        KORA_Msg_Deserialize(bytes.data(), length, wire.Put()) < 0) {
      return 0;
    }
  }
  Exercise(wire.Get());
  return 0;
}
