// Takes the certificate a TLS server presents, for the certificate check of
// mail 686: a TCP connection (through an HTTP CONNECT proxy when one is
// given), then the client side of the TLS handshake, done with Schannel on
// that socket, and nothing more. No HTTP request is sent: the server need not
// speak HTTP, and one that waits for a request it does not understand cannot
// hold the check. Every stage (name resolution, connection, proxy reply,
// handshake) waits at most until the one deadline, and stops at once when the
// caller's stop event is set. A name resolution that outlives its wait goes
// on, on a thread of its own, until the resolver gives up; at most
// kMaxResolutions of them run at once (more: the check fails).
//
// The certificate is not judged here: the server's names, dates and chain
// are not checked by Schannel (manual validation), so that every certificate,
// good or bad, reaches the caller's verdict.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "CvCommon/UniqueHandle.h"

namespace KoraService {

struct CertificateSource {
  std::wstring host;       // a DNS name or an address; also the server name sent (SNI)
  uint16_t port = 0;
  std::wstring proxyHost;  // empty: connect directly
  uint16_t proxyPort = 0;
};

constexpr int kMaxResolutions = 32;

// True with `certificate` set to the server's certificate, whose store
// (certificate->hCertStore) also holds the other certificates the server
// sent; false, with `failure` saying which stage failed and why (for the
// log), when the handshake did not complete by `deadline` (GetTickCount64)
// or `stop` (a manual-reset event) was set first.
bool FetchServerCertificate(const CertificateSource& source, ULONGLONG deadline, HANDLE stop,
                            CvCommon::unique_cert_context& certificate, std::wstring& failure);

}  // namespace KoraService
