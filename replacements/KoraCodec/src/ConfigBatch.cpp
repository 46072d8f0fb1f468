/*
 * Keeps typed configuration values in message data handles and packs them into commands and
 * batches that travel to and from the service. CConfigValue holds one value under the name ID
 * kValue in its own handle: Bool, Int and UInt as 32-bit entries, the other integer types as
 * exact-width little-endian binary, text as UTF-16, and a complex value as a nested handle plus
 * its name ID. Its getters and setters convert between types with range checks, and a setter swaps
 * in a new handle only after that handle is fully built. CConfigCommand owns at most one value
 * plus an action, a configuration ID and a status; it creates the value on the first set and
 * refuses reads while its status is negative. CConfigBatchCommands keys commands by configuration
 * ID, so a later command replaces an earlier one with the same ID, and writes them out in
 * ascending ID order after the batch value and context.
 */
#include "KoraCodec/ConfigBatch.h"

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include <cstring>
#include <type_traits>

namespace Kora {

namespace {

using namespace ConfigNames;

// Raw little-endian byte widths of the types stored as binary.
size_t RawWidth(int32_t type) {
  // A width of 0 means the type is not stored as binary; ReadNative handles Bool, Int and UInt on
  // their own paths and rejects the rest.
  switch (type) {
    case kTypeChar: case kTypeUChar: return 1;
    case kTypeShort: case kTypeUShort: return 2;
    case kTypeInt64: case kTypeUInt64: return 8;
    default: return 0;
  }
}

// Chooses which of ReadNative's two outputs is filled and whether binary bytes are sign-extended;
// Bool counts as signed because it is read as an int32.
bool IsSignedType(int32_t type) {
  return type == kTypeChar || type == kTypeShort || type == kTypeInt || type == kTypeInt64 || type == kTypeBool;
}

// Assumes the integer type IDs run contiguously from kTypeChar to kTypeUInt64; GetNumber admits
// kTypeBool separately.
bool IsIntegerType(int32_t type) { return type >= kTypeChar && type <= kTypeUInt64; }

// strnlen stops at the field's capacity, so a context field with no NUL still gives a bounded
// string.
std::string TrimmedCopy(const char* text, size_t capacity) { return std::string(text, strnlen(text, capacity)); }

// The length passed is the byte count without a terminating NUL.
int32_t PutText(KORA_DATA_HANDLE handle, uint32_t nameId, const std::string& text) {
  return KORA_Msg_PutString(handle, nameId, text.c_str(), static_cast<uint32_t>(text.size()));
}

}  // namespace

// --- values ------------------------------------------------------------------

std::unique_ptr<CConfigValue> CConfigValue::Create(int32_t type) {
  // Rejects type IDs outside kTypeComplex to kTypeWstr; returns null when the value's handle
  // cannot be created.
  if (type < kTypeComplex || type > kTypeWstr) return nullptr;
  std::unique_ptr<CConfigValue> value(new CConfigValue(type));
  if (KORA_Msg_CreateDataHandle(kValue, value->m_handle.Put()) < 0) return nullptr;
  return value;
}

// The type is checked only by range; if the handle's contents do not match the type, the mismatch
// shows up later as kBadArgument from a getter.
std::unique_ptr<CConfigValue> CConfigValue::Share(int32_t type, KORA_DATA_HANDLE handle) {
  if (type < kTypeComplex || type > kTypeWstr) return nullptr;
  std::unique_ptr<CConfigValue> value(new CConfigValue(type));
  if (value->m_handle.Share(handle) < 0) return nullptr;
  return value;
}

// Bool and Int come from an int32 entry and UInt from a uint32 entry; the binary types are
// assembled little-endian and sign-extended when signed. For example, kTypeShort bytes FE FF give
// raw 0xFFFE, shift 48, and (0xFFFE << 48) >> 48 as int64 = -2.
int32_t CConfigValue::ReadNative(int64_t* signedValue, uint64_t* unsignedValue, bool* isSigned) const {
  const KORA_DATA_HANDLE handle = m_handle.Get();
  *isSigned = IsSignedType(m_iType);
  if (m_iType == kTypeBool || m_iType == kTypeInt) {
    int32_t v = 0;
    const int32_t status = KORA_Msg_GetInt32At(handle, kValue, 0, &v);
    *signedValue = v;
    return status < 0 ? kBadArgument : kSuccess;
  }
  if (m_iType == kTypeUInt) {
    uint32_t v = 0;
    const int32_t status = KORA_Msg_GetUInt32At(handle, kValue, 0, &v);
    *unsignedValue = v;
    return status < 0 ? kBadArgument : kSuccess;
  }
  const size_t width = RawWidth(m_iType);
  if (width == 0) return kBadArgument;
  uint8_t bytes[8] = {};
  uint32_t length = 0;
  // The stored length must equal the type's width exactly, so a 2-byte entry under a kTypeInt64
  // value is rejected rather than widened; 8 bytes covers the widest type.
  if (KORA_Msg_GetBinaryAt(handle, kValue, 0, bytes, sizeof(bytes), &length) < 0 || length != width) {
    return kBadArgument;
  }
  uint64_t raw = 0;
  for (size_t i = 0; i < width; ++i) raw |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  if (*isSigned) {
    // For 8-byte types the shift is 0, and the ternary avoids shifting by 64, which C++ leaves
    // undefined.
    const unsigned shift = static_cast<unsigned>(64 - 8 * width);
    *signedValue = shift ? static_cast<int64_t>(raw << shift) >> shift : static_cast<int64_t>(raw);
  } else {
    *unsignedValue = raw;
  }
  return kSuccess;
}

// Builds the value in a new kValue handle and swaps it in only after `put` succeeds, so a failed
// put leaves the old value in place; any negative put status becomes kBadArgument.
int32_t CConfigValue::StoreFresh(const std::function<int32_t(KORA_DATA_HANDLE)>& put) {
  KORA_DataHandleWrapper fresh(kValue);
  if (fresh.IsEmpty()) return kOutOfMemory;
  const int32_t status = put(fresh.Get());
  if (status < 0) return kBadArgument;
  m_handle.Share(fresh.Get());
  return kSuccess;
}

// Text is parsed as int64 or uint64 and narrowed with numeric_cast; a parse error or an
// out-of-range result throws and is caught as kBadArgument. For example, a kTypeUInt value of 300
// read through GetUChar fails the cast to uint8_t.
template <typename T>
int32_t CConfigValue::GetNumber(T& value) const {
  try {
    if (m_iType == kTypeWstr) {
      std::wstring text;
      if (GetWstr(text) < 0) return kBadArgument;
      if (std::is_signed<T>::value) {
        value = boost::numeric_cast<T>(boost::lexical_cast<int64_t>(text));
      } else {
        // lexical_cast to an unsigned type accepts "-1" and wraps it to the maximum value, so a
        // leading minus sign is refused first.
        if (!text.empty() && text[0] == L'-') return kBadArgument;
        value = boost::numeric_cast<T>(boost::lexical_cast<uint64_t>(text));
      }
      return kSuccess;
    }
    if (!IsIntegerType(m_iType) && m_iType != kTypeBool) return kBadArgument;
    int64_t signedValue = 0;
    uint64_t unsignedValue = 0;
    bool isSigned = false;
    if (ReadNative(&signedValue, &unsignedValue, &isSigned) < 0) return kBadArgument;
    // A negative signed value read into an unsigned T throws in numeric_cast, which gives
    // kBadArgument.
    value = isSigned ? boost::numeric_cast<T>(signedValue) : boost::numeric_cast<T>(unsignedValue);
    return kSuccess;
  } catch (...) {
    return kBadArgument;
  }
}

// Range-checks `value` against the stored type, not against T. SetInt(70000) on a kTypeShort value
// throws in numeric_cast<int16_t> and returns kBadArgument with the old value kept.
template <typename T>
int32_t CConfigValue::SetNumber(T value) {
  try {
    switch (m_iType) {
      case kTypeWstr: {
        const std::wstring text = std::is_signed<T>::value
                                      ? boost::lexical_cast<std::wstring>(static_cast<int64_t>(value))
                                      : boost::lexical_cast<std::wstring>(static_cast<uint64_t>(value));
        return SetWstr(text);
      }
      case kTypeBool:
        // A Bool value accepts only 0 or 1 and is stored as an int32.
        if (value != 0 && value != 1) return kBadArgument;
        return StoreFresh([&](KORA_DATA_HANDLE h) { return KORA_Msg_PutInt32(h, kValue, value ? 1 : 0); });
      case kTypeInt: {
        const int32_t v = boost::numeric_cast<int32_t>(value);
        return StoreFresh([&](KORA_DATA_HANDLE h) { return KORA_Msg_PutInt32(h, kValue, v); });
      }
      case kTypeUInt: {
        const uint32_t v = boost::numeric_cast<uint32_t>(value);
        return StoreFresh([&](KORA_DATA_HANDLE h) { return KORA_Msg_PutUInt32(h, kValue, v); });
      }
      case kTypeChar: case kTypeShort: case kTypeInt64: case kTypeUChar: case kTypeUShort: case kTypeUInt64: {
        uint64_t raw = 0;
        switch (m_iType) {
          // A signed narrow value is range-checked in its signed type and then stored as its
          // unsigned bit pattern; -2 as kTypeChar becomes the single byte 0xFE.
          case kTypeChar: raw = static_cast<uint8_t>(boost::numeric_cast<int8_t>(value)); break;
          case kTypeShort: raw = static_cast<uint16_t>(boost::numeric_cast<int16_t>(value)); break;
          case kTypeInt64: raw = static_cast<uint64_t>(boost::numeric_cast<int64_t>(value)); break;
          case kTypeUChar: raw = boost::numeric_cast<uint8_t>(value); break;
          case kTypeUShort: raw = boost::numeric_cast<uint16_t>(value); break;
          default: raw = boost::numeric_cast<uint64_t>(value); break;
        }
        const size_t width = RawWidth(m_iType);
        uint8_t bytes[8];
        // Writes only `width` little-endian bytes, the layout and exact length that ReadNative
        // requires.
        for (size_t i = 0; i < width; ++i) bytes[i] = static_cast<uint8_t>(raw >> (8 * i));
        return StoreFresh([&](KORA_DATA_HANDLE h) {
          return KORA_Msg_PutBinary(h, kValue, bytes, static_cast<uint32_t>(width));
        });
      }
      default:
        return kBadArgument;
    }
  } catch (...) {
    return kBadArgument;
  }
}

// For integer types, formats the stored number as decimal text. For text, a first call with no
// buffer asks for the length, and the resize shows that this length counts a terminating NUL; a
// length of 0 fails.
int32_t CConfigValue::GetWstr(std::wstring& value) const {
  if (m_iType != kTypeWstr) {
    if (!IsIntegerType(m_iType)) return kBadArgument;
    int64_t s = 0;
    uint64_t u = 0;
    bool isSigned = false;
    if (ReadNative(&s, &u, &isSigned) < 0) return kBadArgument;
    try {
      value = isSigned ? boost::lexical_cast<std::wstring>(s) : boost::lexical_cast<std::wstring>(u);
      return kSuccess;
    } catch (...) {
      return kBadArgument;
    }
  }
  uint32_t length = 0;
  const KORA_DATA_HANDLE handle = m_handle.Get();
  if (KORA_Msg_GetWStringAt(handle, kValue, 0, nullptr, 0, &length) < 0 || length == 0) return kBadArgument;
  std::wstring text(length, L'\0');
  if (KORA_Msg_GetWStringAt(handle, kValue, 0, &text[0], length, &length) < 0) return kBadArgument;
  // Drops the terminating NUL counted in the returned length.
  text.resize(length ? length - 1 : 0);
  value.swap(text);
  return kSuccess;
}

int32_t CConfigValue::GetUInt64(uint64_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetUInt(uint32_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetUShort(uint16_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetUChar(uint8_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetInt64(int64_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetInt(int32_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetShort(int16_t& value) const { return GetNumber(value); }
int32_t CConfigValue::GetChar(int8_t& value) const { return GetNumber(value); }

// Reads through int64, so any integer type holding 0 or 1 reads as a bool; any other number, such
// as 2, fails.
int32_t CConfigValue::GetBool(bool& value) const {
  if (m_iType == kTypeWstr || m_iType == kTypeComplex) return kBadArgument;
  int64_t number = 0;
  if (GetNumber(number) < 0 || (number != 0 && number != 1)) return kBadArgument;
  value = number != 0;
  return kSuccess;
}

// Reads the nested handle's name ID from kValue and then fetches the nested data under that name,
// the pair that SetComplex stores; the wrapper takes the nested handle through Attach.
int32_t CConfigValue::GetComplex(KORA_DataHandleWrapper& value) const {
  if (m_iType != kTypeComplex) return kBadArgument;
  uint32_t nameId = 0;
  KORA_DATA_HANDLE nested = {};
  if (KORA_Msg_GetUInt32At(m_handle.Get(), kValue, 0, &nameId) < 0 ||
      KORA_Msg_GetDataAt(m_handle.Get(), nameId, 0, &nested) < 0) {
    return kBadArgument;
  }
  value.Attach(nested);
  return kSuccess;
}

// For integer types, the text is parsed and stored through SetNumber with the same range checks,
// so L"300" into a kTypeUChar value fails.
int32_t CConfigValue::SetWstr(const std::wstring& value) {
  if (m_iType == kTypeWstr) {
    return StoreFresh([&](KORA_DATA_HANDLE h) {
      return KORA_Msg_PutWString(h, kValue, value.c_str(), static_cast<uint32_t>(value.size()));
    });
  }
  if (!IsIntegerType(m_iType)) return kBadArgument;
  try {
    if (IsSignedType(m_iType)) return SetNumber(boost::lexical_cast<int64_t>(value));
    if (!value.empty() && value[0] == L'-') return kBadArgument;
    return SetNumber(boost::lexical_cast<uint64_t>(value));
  } catch (...) {
    return kBadArgument;
  }
}

int32_t CConfigValue::SetUInt64(uint64_t value) { return SetNumber(value); }
int32_t CConfigValue::SetUInt(uint32_t value) { return SetNumber(value); }
int32_t CConfigValue::SetUShort(uint16_t value) { return SetNumber(value); }
int32_t CConfigValue::SetUChar(uint8_t value) { return SetNumber(value); }
int32_t CConfigValue::SetInt64(int64_t value) { return SetNumber(value); }
int32_t CConfigValue::SetInt(int32_t value) { return SetNumber(value); }
int32_t CConfigValue::SetShort(int16_t value) { return SetNumber(value); }
int32_t CConfigValue::SetChar(int8_t value) { return SetNumber(value); }

// On any integer type this stores 1 or 0 through SetNumber's int32 path.
int32_t CConfigValue::SetBool(bool value) {
  if (m_iType == kTypeComplex || m_iType == kTypeWstr) return kBadArgument;
  return SetNumber<int32_t>(value ? 1 : 0);  // an integer set from a bool stores 1 or 0
}

// Stores the nested handle and its name ID next to each other, so GetComplex can find the nested
// data again; a failed PutData skips storing the name ID.
int32_t CConfigValue::SetComplex(KORA_DATA_HANDLE value) {
  if (m_iType != kTypeComplex) return kBadArgument;
  uint32_t nameId = 0;
  if (KORA_Msg_GetNameID(value, &nameId) < 0) return kBadArgument;
  return StoreFresh([&](KORA_DATA_HANDLE h) {
    const int32_t status = KORA_Msg_PutData(h, value);
    return status < 0 ? status : KORA_Msg_PutUInt32(h, kValue, nameId);
  });
}

// Appends the value's kValue handle to the command handle `target`.
int32_t CConfigValue::WriteTo(KORA_DATA_HANDLE target) const {
  return KORA_Msg_PutData(target, m_handle.Get()) < 0 ? kBadArgument : kSuccess;
}

// --- commands ----------------------------------------------------------------

int32_t CConfigCommand::ValueType() const { return m_pValue ? m_pValue->Type() : 0; }

// A negative status stored here makes later reads through Read return that status instead of the
// value.
int32_t CConfigCommand::SetStatus(int32_t status) {
  m_iStatus = status;
  return kSuccess;
}

// Checks the status before the value, so a command the service marked as failed reports that
// status even if it also carries a value.
template <typename Get>
int32_t CConfigCommand::Read(Get get) const {
  if (m_iStatus < 0) return m_iStatus;
  if (!m_pValue) return kBadArgument;
  return get(*m_pValue);
}

// On the first set, creates a value of the setter's type and keeps it only if the set succeeds, so
// a failed first set leaves the command with no value. Later sets convert into the existing type:
// SetWstr(L"5") on a kTypeInt command stores the int 5. Exceptions become kOutOfMemory.
template <typename Set>
int32_t CConfigCommand::Write(int32_t type, Set set) {
  try {
    if (!m_pValue) {
      std::unique_ptr<CConfigValue> created = CConfigValue::Create(type);
      if (!created) return kOutOfMemory;
      const int32_t status = set(*created);
      if (status >= 0) m_pValue = std::move(created);
      return status;
    }
    return set(*m_pValue);
  } catch (...) {
    return kOutOfMemory;
  }
}

int32_t CConfigCommand::GetWstr(std::wstring& v) const { return Read([&](const CConfigValue& x) { return x.GetWstr(v); }); }
int32_t CConfigCommand::GetUInt64(uint64_t& v) const { return Read([&](const CConfigValue& x) { return x.GetUInt64(v); }); }
int32_t CConfigCommand::GetUInt(uint32_t& v) const { return Read([&](const CConfigValue& x) { return x.GetUInt(v); }); }
int32_t CConfigCommand::GetUShort(uint16_t& v) const { return Read([&](const CConfigValue& x) { return x.GetUShort(v); }); }
int32_t CConfigCommand::GetUChar(uint8_t& v) const { return Read([&](const CConfigValue& x) { return x.GetUChar(v); }); }
int32_t CConfigCommand::GetInt64(int64_t& v) const { return Read([&](const CConfigValue& x) { return x.GetInt64(v); }); }
int32_t CConfigCommand::GetInt(int32_t& v) const { return Read([&](const CConfigValue& x) { return x.GetInt(v); }); }
int32_t CConfigCommand::GetShort(int16_t& v) const { return Read([&](const CConfigValue& x) { return x.GetShort(v); }); }
int32_t CConfigCommand::GetChar(int8_t& v) const { return Read([&](const CConfigValue& x) { return x.GetChar(v); }); }
int32_t CConfigCommand::GetBool(bool& v) const { return Read([&](const CConfigValue& x) { return x.GetBool(v); }); }
int32_t CConfigCommand::GetComplex(KORA_DataHandleWrapper& v) const {
  return Read([&](const CConfigValue& x) { return x.GetComplex(v); });
}

int32_t CConfigCommand::SetWstr(const std::wstring& v) { return Write(kTypeWstr, [&](CConfigValue& x) { return x.SetWstr(v); }); }
int32_t CConfigCommand::SetUInt64(uint64_t v) { return Write(kTypeUInt64, [&](CConfigValue& x) { return x.SetUInt64(v); }); }
int32_t CConfigCommand::SetUInt(uint32_t v) { return Write(kTypeUInt, [&](CConfigValue& x) { return x.SetUInt(v); }); }
int32_t CConfigCommand::SetUShort(uint16_t v) { return Write(kTypeUShort, [&](CConfigValue& x) { return x.SetUShort(v); }); }
int32_t CConfigCommand::SetUChar(uint8_t v) { return Write(kTypeUChar, [&](CConfigValue& x) { return x.SetUChar(v); }); }
int32_t CConfigCommand::SetInt64(int64_t v) { return Write(kTypeInt64, [&](CConfigValue& x) { return x.SetInt64(v); }); }
int32_t CConfigCommand::SetInt(int32_t v) { return Write(kTypeInt, [&](CConfigValue& x) { return x.SetInt(v); }); }
int32_t CConfigCommand::SetShort(int16_t v) { return Write(kTypeShort, [&](CConfigValue& x) { return x.SetShort(v); }); }
int32_t CConfigCommand::SetChar(int8_t v) { return Write(kTypeChar, [&](CConfigValue& x) { return x.SetChar(v); }); }
int32_t CConfigCommand::SetBool(bool v) { return Write(kTypeBool, [&](CConfigValue& x) { return x.SetBool(v); }); }
int32_t CConfigCommand::SetComplex(KORA_DATA_HANDLE v) {
  return Write(kTypeComplex, [&](CConfigValue& x) { return x.SetComplex(v); });
}

// Writes a kCommand handle holding the action, configuration ID and status, then the value type
// and value when there is a value, and only then appends it to `batch`; any failed put returns
// kBadArgument before the append.
int32_t CConfigCommand::WriteTo(KORA_DATA_HANDLE batch) const {
  KORA_DataHandleWrapper command(kCommand);
  if (command.IsEmpty()) return kOutOfMemory;
  const KORA_DATA_HANDLE h = command.Get();
  if (KORA_Msg_PutInt32(h, kAction, static_cast<int32_t>(uiConfigActId)) < 0 ||
      KORA_Msg_PutUInt32(h, kConfigId, uiConfigId) < 0 || KORA_Msg_PutInt32(h, kStatus, m_iStatus) < 0) {
    return kBadArgument;
  }
  if (m_pValue) {
    if (KORA_Msg_PutInt32(h, kValueType, m_pValue->Type()) < 0) return kBadArgument;
    const int32_t status = m_pValue->WriteTo(h);
    if (status < 0) return status;
  }
  return KORA_Msg_PutData(batch, h) < 0 ? kBadArgument : kSuccess;
}

// Dispatches actions 1 to 6 to the matching handler operation and stores the result as the
// command's status; any other action stores kFail. A command with no value is refused before
// dispatch.
int32_t CConfigCommand::Execute(IConfigCommandHandler* handler) {
  if (handler == nullptr || !m_pValue) return kBadArgument;
  int32_t result;
  switch (uiConfigActId) {
    case 1: result = handler->Operation1(*this); break;
    case 2: result = handler->Operation2(*this); break;
    case 3: result = handler->Operation3(*this); break;
    case 4: result = handler->Operation4(*this); break;
    case 5: result = handler->Operation5(*this); break;
    case 6: result = handler->Operation6(*this); break;
    default: result = kFail; break;
  }
  m_iStatus = result;
  return result;
}

// --- batches -------------------------------------------------------------------

class CConfigBatchCommandsImp {
 public:
  // Stays zeroed unless the constructor copies in a context or parses one.
  KORA_Context context = {};
  uint32_t batchValue = 0;
  // One command per configuration ID; map order sets the order in which ToDataHandleWrapper writes
  // them.
  std::map<uint32_t, std::unique_ptr<CConfigCommand>> commands;
};

// Uses nothrow new; if it fails, m_pImp is null and the other members return kBadArgument, null, 0
// or an empty context.
CConfigBatchCommands::CConfigBatchCommands(const KORA_Context& context) : m_pImp(new (std::nothrow) CConfigBatchCommandsImp) {
  if (m_pImp) m_pImp->context = context;
}

// Parses a received batch field by field and ignores any read that fails, so a missing field keeps
// its default: batch value 0, a zeroed context, and status kSuccess for a command.
CConfigBatchCommands::CConfigBatchCommands(KORA_DATA_HANDLE batch) : m_pImp(new (std::nothrow) CConfigBatchCommandsImp) {
  if (!m_pImp) return;
  try {
    KORA_Msg_GetUInt32At(batch, kBatchValue, 0, &m_pImp->batchValue);
    KORA_DataHandleWrapper context;
    if (KORA_Msg_GetDataAt(batch, kContext, 0, context.Put()) >= 0) {
      uint32_t length = 0;
      KORA_Msg_GetStringAt(context.Get(), kContextKey, 0, m_pImp->context.szContextKey,
                           sizeof(m_pImp->context.szContextKey), &length);
      KORA_DataHandleWrapper registration;
      if (KORA_Msg_GetDataAt(context.Get(), kRegistration, 0, registration.Put()) >= 0) {
        KORA_Msg_GetStringAt(registration.Get(), kProductId, 0, m_pImp->context.szProductId,
                             sizeof(m_pImp->context.szProductId), &length);
        KORA_Msg_GetStringAt(registration.Get(), kTrackingId, 0, m_pImp->context.szTrackingId,
                             sizeof(m_pImp->context.szTrackingId), &length);
      }
    }
    uint32_t count = 0;
    KORA_Msg_GetSizeOf(batch, kCommand, &count);
    for (uint32_t i = 0; i < count; ++i) {
      KORA_DataHandleWrapper entry;
      // A command entry that cannot be fetched is skipped rather than failing the whole batch.
      if (KORA_Msg_GetDataAt(batch, kCommand, i, entry.Put()) < 0) continue;
      int32_t action = 0;
      uint32_t configId = 0;
      int32_t status = kSuccess;
      KORA_Msg_GetInt32At(entry.Get(), kAction, 0, &action);
      KORA_Msg_GetUInt32At(entry.Get(), kConfigId, 0, &configId);
      KORA_Msg_GetInt32At(entry.Get(), kStatus, 0, &status);
      std::unique_ptr<CConfigCommand> command(new CConfigCommand(static_cast<uint32_t>(action), configId));
      command->SetStatus(status);
      int32_t type = 0;
      KORA_DataHandleWrapper value;
      // A command keeps a value only when both the type and the value are present. If Share
      // rejects the type, a null value is adopted.
      if (KORA_Msg_GetInt32At(entry.Get(), kValueType, 0, &type) >= 0 &&
          KORA_Msg_GetDataAt(entry.Get(), kValue, 0, value.Put()) >= 0) {
        command->AdoptValue(CConfigValue::Share(type, value.Get()));
      }
      // If two entries share a configuration ID, the later one replaces the earlier.
      m_pImp->commands[configId] = std::move(command);
    }
  } catch (...) {
    // An exception drops every parsed command, but keeps the batch value and context read before
    // it.
    m_pImp->commands.clear();
  }
}

CConfigBatchCommands::~CConfigBatchCommands() = default;

// Stores `request` as the command's complex value and replaces any command already held for
// `configId`.
int32_t CConfigBatchCommands::AddCommand(uint32_t action, uint32_t configId, const KORA_DataHandleWrapper& request) {
  if (!m_pImp) return kBadArgument;
  try {
    std::unique_ptr<CConfigCommand> command(new CConfigCommand(action, configId));
    const int32_t status = command->SetComplex(request.Get());
    if (status < 0) return status;
    m_pImp->commands[configId] = std::move(command);
    return kSuccess;
  } catch (...) {
    return kOutOfMemory;
  }
}

// Writes the head first (batch value, then a context holding the key and a registration with the
// product and tracking IDs), then every command in ascending configuration ID, so 0x10A80903 is
// written before 0x10A80907.
int32_t CConfigBatchCommands::ToDataHandleWrapper(KORA_DataHandleWrapper& batch) const {
  if (!m_pImp) return kBadArgument;
  KORA_DataHandleWrapper built(kBatch);
  KORA_DataHandleWrapper context(kContext);
  KORA_DataHandleWrapper registration(kRegistration);
  if (built.IsEmpty() || context.IsEmpty() || registration.IsEmpty()) return kOutOfMemory;
  const KORA_Context& c = m_pImp->context;
  const std::string key = TrimmedCopy(c.szContextKey, sizeof(c.szContextKey));
  const std::string product = TrimmedCopy(c.szProductId, sizeof(c.szProductId));
  const std::string tracking = TrimmedCopy(c.szTrackingId, sizeof(c.szTrackingId));
  // A batch without its whole head is no batch: a failed put fails it, as
  // in a command's WriteTo.
  if (KORA_Msg_PutUInt32(built.Get(), kBatchValue, m_pImp->batchValue) < 0 ||
      PutText(registration.Get(), kProductId, product) < 0 || PutText(registration.Get(), kTrackingId, tracking) < 0 ||
      PutText(context.Get(), kContextKey, key) < 0 || KORA_Msg_PutData(context.Get(), registration.Get()) < 0 ||
      KORA_Msg_PutData(built.Get(), context.Get()) < 0) {
    return kBadArgument;
  }
  int32_t result = kSuccess;
  for (const auto& entry : m_pImp->commands) {
    const int32_t status = entry.second->WriteTo(built.Get());
    // Keeps the first command failure, while the remaining commands are still written.
    if (status < 0 && result >= 0) result = status;
  }
  // `batch` receives the built handle even when a command failed, so the caller must check the
  // returned status.
  batch.Share(built.Get());
  return result;
}

CConfigCommand* CConfigBatchCommands::FindCommand(uint32_t configId) const {
  if (!m_pImp) return nullptr;
  const auto found = m_pImp->commands.find(configId);
  return found == m_pImp->commands.end() ? nullptr : found->second.get();
}

const KORA_Context& CConfigBatchCommands::Context() const {
  // Gives callers a zeroed context to refer to when allocation failed.
  static const KORA_Context kEmpty = {};
  return m_pImp ? m_pImp->context : kEmpty;
}

uint32_t CConfigBatchCommands::BatchValue() const { return m_pImp ? m_pImp->batchValue : 0; }
void CConfigBatchCommands::SetBatchValue(uint32_t value) {
  if (m_pImp) m_pImp->batchValue = value;
}

// A null command is ignored; a command with an ID already held replaces the old one.
void CConfigBatchCommands::PutCommand(std::unique_ptr<CConfigCommand> command) {
  if (m_pImp && command) {
    const uint32_t id = command->ConfigId();
    m_pImp->commands[id] = std::move(command);
  }
}

}  // namespace Kora
