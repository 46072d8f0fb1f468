// Configuration commands: typed values carried in data handles, commands
// that name an action and a configuration ID, and batches of commands in the
// platform's wire format. Portable (no windows.h): the client and the
// service both read batches the other side sent, so this code is built
// natively too, under the sanitizers and a fuzzer.
//
// Value types (code: stored under name 0x70005 of the value handle as):
//   1 complex (a nested handle, and its name ID as unsigned 32-bit)
//   2 bool (signed 32-bit 1/0)   3 char, 4 short, 6 int64, 7 uchar, 8 ushort,
//   10 uint64 (raw little-endian bytes)   5 int (signed 32-bit)
//   9 unsigned int (unsigned 32-bit)      11 wide string
// Conversions between integer types are range-checked, text converts to and
// from integers as decimal; anything that does not fit, or a conversion a
// type does not support, gives 0xE0FF0007 and leaves the value unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "KoraCodec/KoraTypes.h"

namespace Kora {

enum ConfigValueType : int32_t {
  kTypeComplex = 1, kTypeBool = 2, kTypeChar = 3, kTypeShort = 4, kTypeInt = 5, kTypeInt64 = 6,
  kTypeUChar = 7, kTypeUShort = 8, kTypeUInt = 9, kTypeUInt64 = 10, kTypeWstr = 11,
};

namespace ConfigNames {
constexpr uint32_t kBatch = 0x70001;
constexpr uint32_t kCommand = 0x70002;
constexpr uint32_t kBatchValue = 0x70003;
constexpr uint32_t kConfigId = 0x70004;
constexpr uint32_t kValue = 0x70005;
constexpr uint32_t kAction = 0x70006;
constexpr uint32_t kValueType = 0x70007;
constexpr uint32_t kStatus = 0x70008;
constexpr uint32_t kContext = 0x20515;
constexpr uint32_t kContextKey = 0x207D3;
constexpr uint32_t kRegistration = 0x10001;
constexpr uint32_t kProductId = 0x2076D;
constexpr uint32_t kTrackingId = 0x2076E;
}  // namespace ConfigNames

// A typed value over a data handle named 0x70005.
class CConfigValue {
 public:
  // A new, empty value of `type`; null for an unknown type.
  static std::unique_ptr<CConfigValue> Create(int32_t type);
  // A value of `type` sharing an existing 0x70005 handle.
  static std::unique_ptr<CConfigValue> Share(int32_t type, KORA_DATA_HANDLE handle);

  CConfigValue(const CConfigValue&) = delete;
  CConfigValue& operator=(const CConfigValue&) = delete;
  virtual ~CConfigValue() = default;
  virtual int32_t Type() const { return m_iType; }

  virtual int32_t GetWstr(std::wstring& value) const;
  virtual int32_t GetUInt64(uint64_t& value) const;
  virtual int32_t GetUInt(uint32_t& value) const;
  virtual int32_t GetUShort(uint16_t& value) const;
  virtual int32_t GetUChar(uint8_t& value) const;
  virtual int32_t GetInt64(int64_t& value) const;
  virtual int32_t GetInt(int32_t& value) const;
  virtual int32_t GetShort(int16_t& value) const;
  virtual int32_t GetChar(int8_t& value) const;
  virtual int32_t GetBool(bool& value) const;
  virtual int32_t GetComplex(KORA_DataHandleWrapper& value) const;  // a new reference to the nested handle

  virtual int32_t SetWstr(const std::wstring& value);
  virtual int32_t SetUInt64(uint64_t value);
  virtual int32_t SetUInt(uint32_t value);
  virtual int32_t SetUShort(uint16_t value);
  virtual int32_t SetUChar(uint8_t value);
  virtual int32_t SetInt64(int64_t value);
  virtual int32_t SetInt(int32_t value);
  virtual int32_t SetShort(int16_t value);
  virtual int32_t SetChar(int8_t value);
  virtual int32_t SetBool(bool value);
  virtual int32_t SetComplex(KORA_DATA_HANDLE value);

  // Appends the value's 0x70005 handle to `target`.
  virtual int32_t WriteTo(KORA_DATA_HANDLE target) const;

  KORA_DATA_HANDLE Handle() const { return m_handle.Get(); }

 protected:
  explicit CConfigValue(int32_t type) : m_iType(type) {}

 private:
  template <typename T> int32_t GetNumber(T& value) const;
  template <typename T> int32_t SetNumber(T value);
  int32_t ReadNative(int64_t* signedValue, uint64_t* unsignedValue, bool* isSigned) const;
  int32_t StoreFresh(const std::function<int32_t(KORA_DATA_HANDLE)>& put);

  int32_t m_iType;
  KORA_DataHandleWrapper m_handle;
};

class IConfigCommand;

// The operations a command can run against (actions 1 to 6).
class IConfigCommandHandler {
 public:
  virtual ~IConfigCommandHandler() = default;
  virtual int32_t Operation1(IConfigCommand& command) = 0;
  virtual int32_t Operation2(IConfigCommand& command) = 0;
  virtual int32_t Operation3(IConfigCommand& command) = 0;
  virtual int32_t Operation4(IConfigCommand& command) = 0;
  virtual int32_t Operation5(IConfigCommand& command) = 0;
  virtual int32_t Operation6(IConfigCommand& command) = 0;
};

class IConfigCommand {
 public:
  virtual ~IConfigCommand() = default;
  virtual uint32_t ConfigId() const = 0;
  virtual uint32_t Action() const = 0;
  virtual int32_t ValueType() const = 0;
  virtual int32_t GetStatus() const = 0;
  virtual int32_t SetStatus(int32_t status) = 0;
  virtual int32_t GetWstr(std::wstring& value) const = 0;
  virtual int32_t GetUInt64(uint64_t& value) const = 0;
  virtual int32_t GetUInt(uint32_t& value) const = 0;
  virtual int32_t GetUShort(uint16_t& value) const = 0;
  virtual int32_t GetUChar(uint8_t& value) const = 0;
  virtual int32_t GetInt64(int64_t& value) const = 0;
  virtual int32_t GetInt(int32_t& value) const = 0;
  virtual int32_t GetShort(int16_t& value) const = 0;
  virtual int32_t GetChar(int8_t& value) const = 0;
  virtual int32_t GetBool(bool& value) const = 0;
  virtual int32_t GetComplex(KORA_DataHandleWrapper& value) const = 0;
  virtual int32_t SetWstr(const std::wstring& value) = 0;
  virtual int32_t SetUInt64(uint64_t value) = 0;
  virtual int32_t SetUInt(uint32_t value) = 0;
  virtual int32_t SetUShort(uint16_t value) = 0;
  virtual int32_t SetUChar(uint8_t value) = 0;
  virtual int32_t SetInt64(int64_t value) = 0;
  virtual int32_t SetInt(int32_t value) = 0;
  virtual int32_t SetShort(int16_t value) = 0;
  virtual int32_t SetChar(int8_t value) = 0;
  virtual int32_t SetBool(bool value) = 0;
  virtual int32_t SetComplex(KORA_DATA_HANDLE value) = 0;
  virtual int32_t WriteTo(KORA_DATA_HANDLE batch) const = 0;
  virtual int32_t Execute(IConfigCommandHandler* handler) = 0;
};

class CConfigCommand final : public IConfigCommand {
 public:
  CConfigCommand(uint32_t action, uint32_t configId) : uiConfigActId(action), uiConfigId(configId) {}
  CConfigCommand(const CConfigCommand&) = delete;
  CConfigCommand& operator=(const CConfigCommand&) = delete;

  uint32_t ConfigId() const override { return uiConfigId; }
  uint32_t Action() const override { return uiConfigActId; }
  int32_t ValueType() const override;
  int32_t GetStatus() const override { return m_iStatus; }
  int32_t SetStatus(int32_t status) override;
  int32_t GetWstr(std::wstring& value) const override;
  int32_t GetUInt64(uint64_t& value) const override;
  int32_t GetUInt(uint32_t& value) const override;
  int32_t GetUShort(uint16_t& value) const override;
  int32_t GetUChar(uint8_t& value) const override;
  int32_t GetInt64(int64_t& value) const override;
  int32_t GetInt(int32_t& value) const override;
  int32_t GetShort(int16_t& value) const override;
  int32_t GetChar(int8_t& value) const override;
  int32_t GetBool(bool& value) const override;
  int32_t GetComplex(KORA_DataHandleWrapper& value) const override;
  int32_t SetWstr(const std::wstring& value) override;
  int32_t SetUInt64(uint64_t value) override;
  int32_t SetUInt(uint32_t value) override;
  int32_t SetUShort(uint16_t value) override;
  int32_t SetUChar(uint8_t value) override;
  int32_t SetInt64(int64_t value) override;
  int32_t SetInt(int32_t value) override;
  int32_t SetShort(int16_t value) override;
  int32_t SetChar(int8_t value) override;
  int32_t SetBool(bool value) override;
  int32_t SetComplex(KORA_DATA_HANDLE value) override;
  int32_t WriteTo(KORA_DATA_HANDLE batch) const override;
  int32_t Execute(IConfigCommandHandler* handler) override;

  // Takes a value read from the wire.
  void AdoptValue(std::unique_ptr<CConfigValue> value) { m_pValue = std::move(value); }

 private:
  template <typename Get> int32_t Read(Get get) const;
  template <typename Set> int32_t Write(int32_t type, Set set);

  uint32_t uiConfigActId;
  uint32_t uiConfigId;
  int32_t m_iStatus = kSuccess;
  std::shared_ptr<CConfigValue> m_pValue;
};

class CConfigBatchCommandsImp;

// A batch of commands for one context, one command per configuration ID.
class CConfigBatchCommands {
 public:
  explicit CConfigBatchCommands(const KORA_Context& context);
  // Reads a batch back from its wire form.
  explicit CConfigBatchCommands(KORA_DATA_HANDLE batch);
  ~CConfigBatchCommands();
  CConfigBatchCommands(const CConfigBatchCommands&) = delete;
  CConfigBatchCommands& operator=(const CConfigBatchCommands&) = delete;

  // A read of configuration ID with `request`'s handle as its complex value.
  int32_t AddCommand(uint32_t action, uint32_t configId, const KORA_DataHandleWrapper& request);
  // The batch in wire form (name 0x70001).
  int32_t ToDataHandleWrapper(KORA_DataHandleWrapper& batch) const;
  CConfigCommand* FindCommand(uint32_t configId) const;

  const KORA_Context& Context() const;
  uint32_t BatchValue() const;
  void SetBatchValue(uint32_t value);
  // Inserts (or replaces) a command; for the service side of a batch.
  void PutCommand(std::unique_ptr<CConfigCommand> command);

 private:
  std::unique_ptr<CConfigBatchCommandsImp> m_pImp;
};

}  // namespace Kora
