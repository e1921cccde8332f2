// Throw-away certificates for the loopback collector: a private CA and a
// server certificate it signs for 127.0.0.1 and localhost, made with the
// `openssl` program (run directly, without a shell) into a folder the caller
// owns. Clients trust the CA through DRAVOLK_CA_FILE; nothing else does.
// Keys are unencrypted and the certificates valid for two days, so the
// folder must be private and short-lived (a test's or the demo's temporary
// folder).
#ifndef TOOLS_COLLECTOR_TEST_CERTIFICATES_H_
#define TOOLS_COLLECTOR_TEST_CERTIFICATES_H_

#include <string>

namespace collector {

struct CertificateFiles {
  std::string ca_file;           // the CA certificate (PEM), to trust
  std::string certificate_file;  // the server's certificate followed by the CA's
  std::string key_file;          // the server's key
};

// Makes `prefix`-ca.pem, `prefix`-server.pem and `prefix`-server.key (and
// working files) in `folder`, which must exist. `host_names` are the server
// certificate's names, comma-separated "IP:..." or "DNS:..." entries. False
// with `error` set when openssl is missing or fails.
bool MakeTestCertificates(const std::string& folder, const std::string& prefix,
                          const std::string& host_names, CertificateFiles* files,
                          std::string* error);

// The same for 127.0.0.1 and localhost.
bool MakeLoopbackCertificates(const std::string& folder, const std::string& prefix,
                              CertificateFiles* files, std::string* error);

}  // namespace collector

#endif  // TOOLS_COLLECTOR_TEST_CERTIFICATES_H_
