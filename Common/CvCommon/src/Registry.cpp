#include "CvCommon/Storage.h"

#include <sddl.h>

#include <new>

namespace CvCommon {
namespace Storage {

namespace {

REGSAM ViewFlag(uint32_t view) {
  switch (view) {
    case kView32:
      return KEY_WOW64_32KEY;
    case kView64:
      return KEY_WOW64_64KEY;
    default:
      return 0;
  }
}

[[noreturn]] void Throw(uint32_t code, uint32_t line) {
  throw new Storage::Exception(code, line, __FILE__);
}

bool IsTextType(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }
bool IsBinaryType(DWORD type) { return type == REG_BINARY; }

// Security descriptor for keys this layer creates: full control for SYSTEM
// and administrators, read for everyone else.
class KeySecurity {
 public:
  KeySecurity() {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)(A;OICI;KR;;;WD)", SDDL_REVISION_1, &descriptor,
            nullptr)) {
      throw new AccessControl::Exception(::GetLastError(), __LINE__, __FILE__);
    }
    m_descriptor.reset(descriptor);
  }
  PSECURITY_DESCRIPTOR Get() const { return m_descriptor.get(); }

 private:
  unique_hlocal m_descriptor;
};

}  // namespace

Registry::~Registry() {
  if (m_hRoot != nullptr && m_hKey) {
    try {
      const uint8_t closeOnly = kCloseOnly;
      Close(&closeOnly);
    } catch (Storage::Exception* e) {
      delete e;
    }
  }
}

void Registry::CheckOpen() const {
  if (!m_hKey) Throw(ErrorCode::InvalidHandle, __LINE__);
}

[[noreturn]] void Registry::ThrowRead(uint32_t code, const wchar_t* name) const {
  throw new RegException(code, __LINE__, __FILE__, m_wstrKeyPath, name ? name : L"");
}

bool Registry::OpenPath(HKEY root, const wchar_t* path, REGSAM access) {
  if (root == nullptr || path == nullptr) Throw(ErrorCode::BadArguments, __LINE__);
  HKEY opened = nullptr;
  const LONG status = ::RegOpenKeyExW(root, path, 0, access | ViewFlag(m_uiView), &opened);
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
  m_hKey.reset(opened);
  m_hRoot = root;
  m_wstrKeyPath = path;
  return true;
}

bool Registry::OpenJoined(const Key& key, const wchar_t* subPath, REGSAM access, bool create) {
  HKEY root = reinterpret_cast<HKEY>(key.m_location);
  if (root == nullptr) Throw(ErrorCode::BadArguments, __LINE__);
  std::wstring path = key.m_pwszName ? key.m_pwszName : L"";
  Path::AppendBackslash(path);
  if (subPath) path += subPath;
  if (!create) return OpenPath(root, path.c_str(), access);

  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
  ExceptionPtr<AccessControl::Exception> noSecurity;
  std::unique_ptr<KeySecurity> security;
  try {
    security.reset(new KeySecurity());
    attributes.lpSecurityDescriptor = security->Get();
  } catch (AccessControl::Exception* e) {
    noSecurity = Adopt(e);  // default security for the new key
  }
  HKEY created = nullptr;
  const LONG status = ::RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                        access | ViewFlag(m_uiView), &attributes, &created, nullptr);
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
  m_hKey.reset(created);
  m_hRoot = root;
  m_wstrKeyPath = path;
  return true;
}

bool Registry::Open(const Key& key, const wchar_t* subPath) {
  return OpenJoined(key, subPath, KEY_QUERY_VALUE, false);
}

bool Registry::Create(const Key& key, const wchar_t* subPath) {
  return OpenJoined(key, subPath, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, true);
}

bool Registry::OpenForWrite(const Key& key, const wchar_t* subPath) {
  return OpenJoined(key, subPath, DELETE | KEY_SET_VALUE, false);
}

bool Registry::OpenForEnumeration(const Key& key, const wchar_t* subPath) {
  return OpenJoined(key, subPath, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS, false);
}

bool Registry::Close(const uint8_t* options) {
  CheckOpen();
  if (options != nullptr && *options == kFlushOnClose) Flush();
  const LONG status = ::RegCloseKey(m_hKey.release());
  m_hRoot = nullptr;
  m_wstrKeyPath.clear();
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
  return true;
}

bool Registry::Flush() {
  CheckOpen();
  const LONG status = ::RegFlushKey(m_hKey.get());
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
  return true;
}

std::vector<uint8_t> Registry::ReadRaw(const wchar_t* name, bool (*acceptType)(DWORD), DWORD* typeOut) {
  CheckOpen();
  DWORD type = 0;
  DWORD size = 0;
  LONG status = ::RegQueryValueExW(m_hKey.get(), name, nullptr, &type, nullptr, &size);
  if (status != ERROR_SUCCESS) ThrowRead(static_cast<uint32_t>(status), name);
  if (!acceptType(type)) ThrowRead(ErrorCode::InvalidData, name);

  // Two spare bytes keep a text that lacks its terminator terminated.
  std::vector<uint8_t> bytes;
  try {
    bytes.assign(static_cast<size_t>(size) + 2, 0);
  } catch (const std::bad_alloc&) {
    ThrowRead(ErrorCode::InvalidHandle, name);
  }
  DWORD secondType = 0;
  DWORD secondSize = size;
  status = ::RegQueryValueExW(m_hKey.get(), name, nullptr, &secondType, bytes.data(), &secondSize);
  if (status != ERROR_SUCCESS) ThrowRead(static_cast<uint32_t>(status), name);
  if (secondType != type || secondSize != size) ThrowRead(ErrorCode::InvalidData, name);
  bytes.resize(size);
  if (typeOut) *typeOut = type;
  return bytes;
}

std::wstring Registry::ReadString(const wchar_t* name, const wchar_t* defaultText) {
  std::wstring result = defaultText ? defaultText : L"";
  const std::vector<uint8_t> bytes = ReadRaw(name, IsTextType, nullptr);
  const size_t units = bytes.size() / sizeof(wchar_t);
  const wchar_t* text = reinterpret_cast<const wchar_t*>(bytes.data());
  size_t length = 0;
  while (length < units && text[length] != L'\0') ++length;
  result.assign(text, length);
  return result;
}

bool Registry::ReadBinary(const wchar_t* name, ByteArray& data) {
  const std::vector<uint8_t> bytes = ReadRaw(name, IsBinaryType, nullptr);
  if (bytes.empty()) return true;  // an empty value: nothing to hold
  const uint32_t size = static_cast<uint32_t>(bytes.size());
  uint32_t error = 0;
  if (!data.Allocate(&size, &error)) ThrowRead(error, name);
  std::copy(bytes.begin(), bytes.end(), data.Data());
  return true;
}

uint32_t Registry::ReadDWord(const wchar_t* name, uint32_t /*defaultValue: unused*/) {
  CheckOpen();
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  const LONG status =
      ::RegQueryValueExW(m_hKey.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  // A value larger than the buffer has the wrong size (and, as a rule, type).
  if (status == ERROR_MORE_DATA) ThrowRead(ErrorCode::InvalidData, name);
  if (status != ERROR_SUCCESS) ThrowRead(static_cast<uint32_t>(status), name);
  if (type != REG_DWORD || size != sizeof(value)) ThrowRead(ErrorCode::InvalidData, name);
  return value;
}

uint64_t Registry::ReadQWord(const wchar_t* name) {
  CheckOpen();
  DWORD type = 0;
  uint64_t value = 0;
  DWORD size = sizeof(value);
  const LONG status =
      ::RegQueryValueExW(m_hKey.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (status == ERROR_MORE_DATA) ThrowRead(ErrorCode::InvalidData, name);
  if (status != ERROR_SUCCESS) ThrowRead(static_cast<uint32_t>(status), name);
  if (type != REG_QWORD || size != sizeof(value)) ThrowRead(ErrorCode::InvalidData, name);
  return value;
}

namespace {
// Runs `read`; on a storage failure stores its code and yields `fallback`.
template <typename T, typename Read>
T OrDefault(Read read, T fallback, uint32_t* error) {
  try {
    return read();
  } catch (Storage::Exception* e) {
    ExceptionPtr<Storage::Exception> owned(e);
    if (error) *error = owned->Code();
    return fallback;
  }
}
}  // namespace

bool Registry::ReadBinaryOrDefault(const wchar_t* name, ByteArray& data, uint32_t* error) {
  return OrDefault<bool>([&] { return ReadBinary(name, data); }, false, error);
}

std::wstring Registry::ReadStringOrDefault(const wchar_t* name, const wchar_t* defaultText,
                                           uint32_t* error) {
  return OrDefault<std::wstring>([&] { return ReadString(name, defaultText); },
                                 defaultText ? defaultText : L"", error);
}

uint64_t Registry::ReadQWordOrDefault(const wchar_t* name, uint64_t defaultValue, uint32_t* error) {
  return OrDefault<uint64_t>([&] { return ReadQWord(name); }, defaultValue, error);
}

uint32_t Registry::ReadDWordOrDefault(const wchar_t* name, uint32_t defaultValue, uint32_t* error) {
  return OrDefault<uint32_t>([&] { return ReadDWord(name, defaultValue); }, defaultValue, error);
}

void Registry::SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size) {
  CheckOpen();
  const LONG status =
      ::RegSetValueExW(m_hKey.get(), name, 0, type, static_cast<const BYTE*>(data), size);
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
}

bool Registry::WriteBinary(const wchar_t* name, const ByteArray& data) {
  SetValue(name, REG_BINARY, data.Data(), data.Size());
  return true;
}

bool Registry::WriteString(const wchar_t* name, const wchar_t* text) {
  const std::wstring value = text ? text : L"";
  if (value.size() >= MAXDWORD / sizeof(wchar_t)) Throw(ErrorCode::BadArguments, __LINE__);
  SetValue(name, REG_SZ, value.c_str(), static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  return true;
}

bool Registry::WriteQWord(const wchar_t* name, uint64_t value) {
  SetValue(name, REG_QWORD, &value, sizeof(value));
  return true;
}

bool Registry::WriteDWord(const wchar_t* name, uint32_t value) {
  SetValue(name, REG_DWORD, &value, sizeof(value));
  return true;
}

bool Registry::DeleteKey() {
  CheckOpen();
  const LONG status = ::RegDeleteKeyW(m_hKey.get(), L"");
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
  return true;
}

bool Registry::DeleteValue(const wchar_t* name) { return DeleteValue(std::wstring(name ? name : L"")); }

bool Registry::DeleteValue(const std::wstring& name) {
  CheckOpen();
  const LONG status = ::RegDeleteValueW(m_hKey.get(), name.c_str());
  if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
  return true;
}

namespace {
constexpr DWORD kEnumNameUnits = 255;

template <typename EnumFn>
bool EnumerateNames(EnumFn enumerate, std::vector<std::wstring>& names) {
  for (DWORD index = 0;; ++index) {
    wchar_t name[kEnumNameUnits] = {};
    DWORD length = kEnumNameUnits;
    const LONG status = enumerate(index, name, &length);
    if (status == ERROR_NO_MORE_ITEMS) return true;
    if (status != ERROR_SUCCESS) Throw(static_cast<uint32_t>(status), __LINE__);
    names.emplace_back(name, length);
  }
}
}  // namespace

bool Registry::EnumerateSubKeys(std::vector<std::wstring>& names) {
  CheckOpen();
  HKEY key = m_hKey.get();
  return EnumerateNames(
      [key](DWORD index, wchar_t* name, DWORD* length) {
        return ::RegEnumKeyExW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
      },
      names);
}

bool Registry::EnumerateValues(std::vector<std::wstring>& entries) {
  CheckOpen();
  HKEY key = m_hKey.get();
  return EnumerateNames(
      [key](DWORD index, wchar_t* name, DWORD* length) {
        return ::RegEnumValueW(key, index, name, length, nullptr, nullptr, nullptr, nullptr);
      },
      entries);
}

uint32_t RegReadDWord(HKEY root, const wchar_t* keyPath, const wchar_t* valueName,
                      const uint32_t* defaultValue, uint32_t view) {
  const uint32_t fallback = defaultValue ? *defaultValue : 0;
  try {
    Registry registry;
    registry.SetView(view);
    registry.OpenPath(root, keyPath, KEY_QUERY_VALUE);
    const uint32_t value = registry.ReadDWord(valueName, fallback);
    const uint8_t closeOnly = kCloseOnly;
    registry.Close(&closeOnly);
    return value;
  } catch (Storage::Exception* e) {
    delete e;
    return fallback;
  } catch (...) {
    return fallback;
  }
}

std::wstring RegReadString(const wchar_t* keyPath, const wchar_t* valueName,
                           const wchar_t* defaultText, uint32_t view, uint32_t* error) {
  std::wstring result;
  try {
    result = defaultText ? defaultText : L"";
    Registry registry;
    registry.SetView(view);
    registry.OpenPath(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE);
    std::wstring value = registry.ReadString(valueName, defaultText);
    const uint8_t closeOnly = kCloseOnly;
    registry.Close(&closeOnly);
    result.swap(value);
    if (error) *error = 0;
  } catch (Storage::Exception* e) {
    ExceptionPtr<Storage::Exception> owned(e);
    if (error) *error = owned->Code();
  } catch (...) {
    if (error) *error = 0x800300FD;
  }
  return result;
}

bool OpenLocalMachine(Registry& registry, const wchar_t* keyPath, uint32_t view) {
  registry.SetView(view);
  return registry.OpenPath(HKEY_LOCAL_MACHINE, keyPath, KEY_QUERY_VALUE);
}

}  // namespace Storage
}  // namespace CvCommon
