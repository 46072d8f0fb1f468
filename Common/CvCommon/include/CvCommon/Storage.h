// Registry and INI storage behind one interface.
//
// Every failure inside this layer is thrown as a pointer to a heap-allocated
// `Storage::Exception` (or `RegException` for registry reads); the catcher
// owns it (see Exception.h). The one-call readers and the *OrDefault reads
// turn failures into the caller's default instead. Objects are not
// thread-safe; use one per thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CvCommon/Exception.h"
#include "CvCommon/String.h"
#include "CvCommon/UniqueHandle.h"

namespace CvCommon {
namespace Storage {

// Where a store lives. For the registry: root key handle and key path below
// it. For an INI file: a pointer to the folder text and the file name.
class Key {
 public:
  static constexpr uint32_t kRegistry = 0;
  static constexpr uint32_t kIniFile = 1;
  static constexpr uint32_t kDefault = 4;  // a default-made key; read as registry

  Key() = default;
  Key(uint32_t type, ULONG_PTR location, const wchar_t* name)
      : m_uiType(type), m_location(location), m_pwszName(name) {}
  static Key Registry(HKEY root, const wchar_t* path) {
    return Key(kRegistry, reinterpret_cast<ULONG_PTR>(root), path);
  }
  static Key IniFile(const wchar_t* folder, const wchar_t* fileName) {
    return Key(kIniFile, reinterpret_cast<ULONG_PTR>(folder), fileName);
  }
  virtual ~Key() = default;

  uint32_t m_uiType = kDefault;
  ULONG_PTR m_location = 0;
  const wchar_t* m_pwszName = nullptr;
};

// Registry view of the open and create calls.
enum View : uint32_t { kViewProcess = 0, kView32 = 1, kView64 = 2 };

// Options byte of Close.
constexpr uint8_t kCloseOnly = 0;
constexpr uint8_t kFlushOnClose = 1;

class Base {
 public:
  virtual ~Base() = default;
  virtual bool Open(const Key& key, const wchar_t* subPath) = 0;
  virtual bool Create(const Key& key, const wchar_t* subPath) = 0;
  virtual bool OpenForWrite(const Key& key, const wchar_t* subPath);
  virtual bool OpenForEnumeration(const Key& key, const wchar_t* subPath);
  virtual bool Close(const uint8_t* options) = 0;
  virtual bool Flush() = 0;
  virtual bool ReadBinaryOrDefault(const wchar_t* name, ByteArray& data, uint32_t* error);
  virtual bool ReadBinary(const wchar_t* name, ByteArray& data);
  virtual std::wstring ReadStringOrDefault(const wchar_t* name, const wchar_t* defaultText,
                                           uint32_t* error);
  virtual std::wstring ReadString(const wchar_t* name, const wchar_t* defaultText) = 0;
  virtual uint64_t ReadQWordOrDefault(const wchar_t* name, uint64_t defaultValue, uint32_t* error);
  virtual uint64_t ReadQWord(const wchar_t* name);
  virtual uint32_t ReadDWordOrDefault(const wchar_t* name, uint32_t defaultValue, uint32_t* error);
  virtual uint32_t ReadDWord(const wchar_t* name, uint32_t defaultValue) = 0;
  virtual bool WriteBinary(const wchar_t* name, const ByteArray& data);
  virtual bool WriteString(const wchar_t* name, const wchar_t* text) = 0;
  virtual bool WriteQWord(const wchar_t* name, uint64_t value);
  virtual bool WriteDWord(const wchar_t* name, uint32_t value) = 0;
  virtual bool DeleteKey() = 0;
  virtual bool DeleteValue(const wchar_t* name) = 0;
  virtual bool DeleteValue(const std::wstring& name) = 0;
  virtual bool EnumerateSubKeys(std::vector<std::wstring>& names);
  virtual bool EnumerateValues(std::vector<std::wstring>& entries);

  // Reads of fixed names through ReadDWord.
  uint32_t ReadEnable(uint32_t defaultValue) { return ReadDWord(L"Enable", defaultValue); }
  uint32_t ReadCurrentSystemLocale(uint32_t defaultValue) {
    return ReadDWord(L"CurrentSystemLocale", defaultValue);
  }
};

class Registry final : public Base {
 public:
  Registry() = default;
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  void SetView(uint32_t view) { m_uiView = view; }
  uint32_t GetView() const { return m_uiView; }
  bool IsOpen() const { return m_hRoot != nullptr && static_cast<bool>(m_hKey); }
  const std::wstring& KeyPath() const { return m_wstrKeyPath; }

  bool Open(const Key& key, const wchar_t* subPath) override;
  bool Create(const Key& key, const wchar_t* subPath) override;
  bool OpenForWrite(const Key& key, const wchar_t* subPath) override;
  bool OpenForEnumeration(const Key& key, const wchar_t* subPath) override;
  bool Close(const uint8_t* options) override;
  bool Flush() override;
  bool ReadBinaryOrDefault(const wchar_t* name, ByteArray& data, uint32_t* error) override;
  bool ReadBinary(const wchar_t* name, ByteArray& data) override;
  std::wstring ReadStringOrDefault(const wchar_t* name, const wchar_t* defaultText,
                                   uint32_t* error) override;
  std::wstring ReadString(const wchar_t* name, const wchar_t* defaultText) override;
  uint64_t ReadQWordOrDefault(const wchar_t* name, uint64_t defaultValue, uint32_t* error) override;
  uint64_t ReadQWord(const wchar_t* name) override;
  uint32_t ReadDWordOrDefault(const wchar_t* name, uint32_t defaultValue, uint32_t* error) override;
  uint32_t ReadDWord(const wchar_t* name, uint32_t defaultValue) override;
  bool WriteBinary(const wchar_t* name, const ByteArray& data) override;
  bool WriteString(const wchar_t* name, const wchar_t* text) override;
  bool WriteQWord(const wchar_t* name, uint64_t value) override;
  bool WriteDWord(const wchar_t* name, uint32_t value) override;
  bool DeleteKey() override;
  bool DeleteValue(const wchar_t* name) override;
  bool DeleteValue(const std::wstring& name) override;
  bool EnumerateSubKeys(std::vector<std::wstring>& names) override;
  bool EnumerateValues(std::vector<std::wstring>& entries) override;

  // Opens `path` below `root` exactly as given (no sub-path joining).
  bool OpenPath(HKEY root, const wchar_t* path, REGSAM access);

 private:
  bool OpenJoined(const Key& key, const wchar_t* subPath, REGSAM access, bool create);
  void CheckOpen() const;
  // Reads a value's type and bytes in two steps (size, then data) and checks
  // the type against `acceptType`; throws RegException on any mismatch.
  std::vector<uint8_t> ReadRaw(const wchar_t* name, bool (*acceptType)(DWORD), DWORD* typeOut);
  [[noreturn]] void ThrowRead(uint32_t code, const wchar_t* name) const;
  void SetValue(const wchar_t* name, DWORD type, const void* data, DWORD size);

  HKEY m_hRoot = nullptr;
  unique_hkey m_hKey;
  std::wstring m_wstrKeyPath;
  uint32_t m_uiView = kViewProcess;
};

class IniFile final : public Base {
 public:
  IniFile() = default;
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  const std::wstring& FilePath() const { return m_wstrFilePath; }
  const std::wstring& Section() const { return m_wstrSection; }

  bool Open(const Key& key, const wchar_t* subPath) override;
  bool Create(const Key& key, const wchar_t* subPath) override;
  bool Close(const uint8_t* options) override;
  bool Flush() override;
  std::wstring ReadString(const wchar_t* name, const wchar_t* defaultText) override;
  uint32_t ReadDWord(const wchar_t* name, uint32_t defaultValue) override;
  bool WriteString(const wchar_t* name, const wchar_t* text) override;
  bool WriteDWord(const wchar_t* name, uint32_t value) override;
  bool DeleteKey() override;
  bool DeleteValue(const wchar_t* name) override;
  bool DeleteValue(const std::wstring& name) override;
  bool EnumerateSubKeys(std::vector<std::wstring>& names) override;
  bool EnumerateValues(std::vector<std::wstring>& entries) override;

 private:
  void CheckOpen() const;
  void CheckName(const wchar_t* name) const;

  std::wstring m_wstrFilePath;
  std::wstring m_wstrSection;
};

// Reads a REG_DWORD below `root`; the default (0 when `defaultValue` is null)
// when anything fails. Never throws.
uint32_t RegReadDWord(HKEY root, const wchar_t* keyPath, const wchar_t* valueName,
                      const uint32_t* defaultValue, uint32_t view);

// Reads a text value below HKEY_LOCAL_MACHINE. The result is the default on
// failure; *error (when given) gets 0 on success, the storage code on a
// storage failure, 0x800300FD on any other failure. Never throws.
std::wstring RegReadString(const wchar_t* keyPath, const wchar_t* valueName,
                           const wchar_t* defaultText, uint32_t view, uint32_t* error = nullptr);

// Opens `keyPath` below HKEY_LOCAL_MACHINE for reading with `view`. Throws.
bool OpenLocalMachine(Registry& registry, const wchar_t* keyPath, uint32_t view);

}  // namespace Storage
}  // namespace CvCommon
