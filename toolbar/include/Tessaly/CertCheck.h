// The certificate check of IMsgComm::CheckSSLCert in two halves, so that the
// host program can send the same request and show what the answer was: the
// add-on's boolean cannot tell "allow" from "not checked".
//
//   CJsonValue request, reply;  (both Create()d)
//   BuildCertCheckRequest(url, host, port, useIEProxy, proxy, request);
//   const int32_t status = <mail ToolbarMail::kCertCheck with request and reply, two-way>;
//   const CertCheckOutcome outcome = ReadCertCheckReply(status, reply);
#pragma once

#include <cstdint>

class CJsonValue;

namespace Tessaly {

enum class CertVerdict {
  kAllow,       // the plug-in saw the certificate and it verifies
  kBlock,       // the plug-in saw the certificate and it does not
  kNotChecked,  // no verdict: the site was not reached, or the mail failed
};

struct CertCheckOutcome {
  CertVerdict verdict = CertVerdict::kNotChecked;
  int32_t status = 0;  // the mail's status
};

// Fills `request` with "URL", "HOSTNAME", "PORT" and "PROXY": the proxy from
// the arguments (the user's Internet Explorer proxy for `url` when
// `useIEProxy`), replaced by the fixed check endpoint when `url` names one of
// the product maker's own hosts. Reads the toolbar key.
void BuildCertCheckRequest(const wchar_t* url, const wchar_t* hostName, int port, bool useIEProxy,
                           const wchar_t* proxy, CJsonValue& request);

// The verdict in the plug-in's reply: only a successful mail whose reply
// holds the boolean "CERT_BLOCK" gives one.
CertCheckOutcome ReadCertCheckReply(int32_t status, CJsonValue& reply);

}  // namespace Tessaly
