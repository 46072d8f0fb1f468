#include "KoraProtocol/Channel.h"

#include <memory>
#include <vector>

#include "KoraProtocol/Frame.h"

namespace KoraProtocol {

namespace {

// Milliseconds left until `deadline` (a GetTickCount64 value).
DWORD Remaining(ULONGLONG deadline) {
  const ULONGLONG now = ::GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// One overlapped transfer, waited for until `deadline`; cancelled (and its
// cancellation waited for, so `buffer` and the OVERLAPPED are free again)
// when it does not complete in time.
Io Transfer(HANDLE pipe, bool write, void* buffer, DWORD size, DWORD& done, HANDLE event, ULONGLONG deadline) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event;  // the call resets it
  const BOOL started = write ? ::WriteFile(pipe, buffer, size, nullptr, &overlapped)
                             : ::ReadFile(pipe, buffer, size, nullptr, &overlapped);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return Io::kBroken;
  // Done at once (the usual case for a write): no wait.
  if (!started && ::WaitForSingleObject(event, Remaining(deadline)) != WAIT_OBJECT_0) {
    ::CancelIoEx(pipe, &overlapped);
    ::GetOverlappedResult(pipe, &overlapped, &done, TRUE);
    return Io::kTimedOut;
  }
  if (!::GetOverlappedResult(pipe, &overlapped, &done, FALSE) || done == 0) return Io::kBroken;
  return Io::kOk;
}

}  // namespace

DWORD OpenPipe(const std::wstring& name, DWORD timeoutMs, CvCommon::unique_hfile& pipe) {
  const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  for (;;) {
    pipe.reset(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    if (pipe) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    if (error != ERROR_PIPE_BUSY) return error;
    const DWORD left = Remaining(deadline);
    if (left == 0) return ERROR_SEM_TIMEOUT;
    // Every instance is taken: wait for one to listen again. A wait that
    // ends at once (or a lost race for the instance) is paced so the loop
    // does not spin.
    const ULONGLONG before = ::GetTickCount64();
    if (!::WaitNamedPipeW(name.c_str(), left < 1000 ? left : 1000) && ::GetLastError() == ERROR_FILE_NOT_FOUND) {
      return ERROR_FILE_NOT_FOUND;
    }
    if (::GetTickCount64() - before < 5) ::Sleep(5);
  }
}

Io Exchange(HANDLE pipe, KORA_DATA_HANDLE request, KORA_DATA_HANDLE* reply, DWORD timeoutMs, bool* requestWritten,
            HANDLE signal) {
  if (requestWritten) *requestWritten = false;
  std::vector<uint8_t> frame;
  if (!EncodeFrame(request, frame)) return Io::kBroken;
  CvCommon::unique_handle made(signal ? nullptr : ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const HANDLE event = signal ? signal : made.get();
  if (!event) return Io::kBroken;

  ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
  size_t sent = 0;
  while (sent < frame.size()) {
    DWORD done = 0;
    const Io io = Transfer(pipe, true, frame.data() + sent, static_cast<DWORD>(frame.size() - sent), done,
                           event, deadline);
    if (io != Io::kOk) return io;
    sent += done;
  }
  if (requestWritten) *requestWritten = true;

  deadline = ::GetTickCount64() + timeoutMs;
  FrameReader reader;
  const DWORD bufferSize = 16 * 1024;
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[bufferSize]);
  for (;;) {
    DWORD done = 0;
    const Io io = Transfer(pipe, false, buffer.get(), bufferSize, done, event, deadline);
    if (io != Io::kOk) return io;
    // One request at a time: the server sends nothing after the reply, so
    // bytes beyond its frame make the reply bad.
    size_t used = 0;
    while (used < done && reader.GetState() == FrameReader::kIncomplete) used += reader.Feed(buffer.get() + used, done - used);
    if (reader.GetState() == FrameReader::kRefused || used < done) return Io::kBadReply;
    if (reader.GetState() == FrameReader::kComplete) {
      return reader.TakeMessage(reply) < 0 ? Io::kBadReply : Io::kOk;
    }
  }
}

}  // namespace KoraProtocol
