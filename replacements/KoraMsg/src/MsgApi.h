// The exported functions' behaviour, without any platform code: argument
// checks, handle checks, the two-call reads and the status of every case, as
// KoraMsg.h describes them. KoraMsgDll.cpp forwards each export here (wide
// text as char16_t, which is wchar_t's representation on Windows), so the
// native sanitizer build tests exactly what the DLL does.
//
// No function throws; an allocation failure gives KORA_MSG_E_OUT_OF_MEMORY.
#pragma once

#include <cstdint>

#include "KoraMsg.h"

namespace KoraMsg {
namespace Api {

KORA_STATUS CreateDataHandle(uint32_t nameId, KORA_DATA_HANDLE* handle);
KORA_STATUS DestroyDataHandle(KORA_DATA_HANDLE* handle);
KORA_STATUS ShareDataHandle(KORA_DATA_HANDLE handle, KORA_DATA_HANDLE* shared);
KORA_STATUS DuplicateDataHandle(KORA_DATA_HANDLE handle, KORA_DATA_HANDLE* copy);

KORA_STATUS PutInt32(KORA_DATA_HANDLE handle, uint32_t name, int32_t value);
KORA_STATUS PutUInt32(KORA_DATA_HANDLE handle, uint32_t name, uint32_t value);
KORA_STATUS PutString(KORA_DATA_HANDLE handle, uint32_t name, const char* text, uint32_t length);
KORA_STATUS PutWString(KORA_DATA_HANDLE handle, uint32_t name, const char16_t* text, uint32_t length);
KORA_STATUS PutBinary(KORA_DATA_HANDLE handle, uint32_t name, const void* data, uint32_t length);
KORA_STATUS PutData(KORA_DATA_HANDLE handle, KORA_DATA_HANDLE nested);

KORA_STATUS GetInt32At(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, int32_t* value);
KORA_STATUS GetUInt32At(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, uint32_t* value);
KORA_STATUS GetStringAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, char* buffer, uint32_t capacity,
                        uint32_t* length);
KORA_STATUS GetWStringAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, char16_t* buffer,
                         uint32_t capacity, uint32_t* length);
KORA_STATUS GetBinaryAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, void* buffer, uint32_t capacity,
                        uint32_t* length);
KORA_STATUS GetDataAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, KORA_DATA_HANDLE* nested);
KORA_STATUS ReadDataAt(KORA_DATA_HANDLE handle, uint32_t name, uint32_t index, KORA_DATA_HANDLE* nested);
KORA_STATUS GetNameID(KORA_DATA_HANDLE handle, uint32_t* nameId);
KORA_STATUS GetSizeOf(KORA_DATA_HANDLE handle, uint32_t name, uint32_t* count);

KORA_STATUS Serialize(KORA_DATA_HANDLE handle, void* buffer, uint32_t capacity, uint32_t* length);
KORA_STATUS Deserialize(const void* bytes, uint32_t length, KORA_DATA_HANDLE* handle,
                        uint32_t maxValues = KORA_MSG_MAX_VALUES);

}  // namespace Api
}  // namespace KoraMsg
