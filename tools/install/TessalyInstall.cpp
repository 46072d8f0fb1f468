// TessalyInstall: the installation steps the product's installer performs
// for the toolbar library, for the main job and the tests.
//
//   TessalyInstall digests FILE...   records each file's SHA-256 digest as
//                                    the binary the product client helper
//                                    may trust (needs administrator rights)
#include <windows.h>

#include <cstdio>
#include <string>

#include "kora/CodeIntegrity.h"

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || std::wstring(argv[1]) != L"digests") {
    fwprintf(stderr, L"usage: TessalyInstall digests FILE...\n");
    return 1;
  }
  int failures = 0;
  for (int i = 2; i < argc; ++i) {
    wchar_t full[MAX_PATH] = {};
    const DWORD length = ::GetFullPathNameW(argv[i], MAX_PATH, full, nullptr);
    std::wstring digest;
    if (length == 0 || length >= MAX_PATH || !Kora::CodeIntegrity::RecordFile(full) ||
        !Kora::CodeIntegrity::FileDigest(full, digest)) {
      fwprintf(stderr, L"cannot record the digest of %ls (error %lu)\n", argv[i], ::GetLastError());
      ++failures;
      continue;
    }
    wprintf(L"%ls  %ls\n", digest.c_str(), full);
  }
  return failures == 0 ? 0 : 2;
}
