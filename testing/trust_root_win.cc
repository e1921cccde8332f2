// Puts a test CA into the current user's root store of the Windows
// certificate system, or takes it out again: WinINet trusts only that
// store, and the upload tests' collector signs with a throw-away CA.
//
//   mv_trust_root add|remove CA.pem
//
// Every throw-away CA has the same name, and a chain is built from the
// first root of the issuer's name: `add` first takes out the ones earlier
// runs left (an interrupted run never removes its own), so the new one is
// the only one of its name. Both take the certificates out of the store's
// registry key by their thumbprint: deleting through the store reported
// success under Wine and left them in.
#include "platform/win_api.h"
// wincrypt.h needs the types of windows.h.
#include <wincrypt.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const wchar_t kCertificates[] = L"Software\\Microsoft\\SystemCertificates\\ROOT\\Certificates";

// The registry key name of a certificate: its SHA-1 thumbprint in hex.
std::wstring Thumbprint(PCCERT_CONTEXT certificate) {
  BYTE hash[20];
  DWORD size = sizeof(hash);
  if (!CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash, &size))
    return std::wstring();
  std::wstring hex;
  for (DWORD i = 0; i < size; ++i) {
    wchar_t digits[3];
    swprintf(digits, 3, L"%02X", hash[i]);
    hex += digits;
  }
  return hex;
}

bool DeleteFromRegistry(const std::wstring& thumbprint) {
  if (thumbprint.empty()) return false;
  const std::wstring key = std::wstring(kCertificates) + L"\\" + thumbprint;
  const LSTATUS status = RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}

// The thumbprints of the store's certificates named like `certificate`.
std::vector<std::wstring> SameNamed(PCCERT_CONTEXT certificate) {
  std::vector<std::wstring> found;
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
  if (store == nullptr) return found;
  PCCERT_CONTEXT each = nullptr;
  while ((each = CertEnumCertificatesInStore(store, each)) != nullptr) {
    if (CertCompareCertificateName(X509_ASN_ENCODING, &each->pCertInfo->Subject,
                                   &certificate->pCertInfo->Subject))
      found.push_back(Thumbprint(each));
  }
  CertCloseStore(store, 0);
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "remove") != 0)) {
    fprintf(stderr, "usage: mv_trust_root add|remove CA.pem\n");
    return 2;
  }
  std::ifstream in(argv[2], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  DWORD size = 0;
  if (pem.empty() ||
      !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    fprintf(stderr, "mv_trust_root: no PEM certificate in %s\n", argv[2]);
    return 1;
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  PCCERT_CONTEXT certificate = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), size);
  if (certificate == nullptr) {
    fprintf(stderr, "mv_trust_root: %s holds no readable certificate\n", argv[2]);
    return 1;
  }
  int status = 0;
  if (strcmp(argv[1], "add") == 0) {
    for (const std::wstring& stale : SameNamed(certificate)) {
      if (!DeleteFromRegistry(stale)) {
        fprintf(stderr, "mv_trust_root: an earlier CA of this name stays in the root store\n");
        status = 1;
      }
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store == nullptr) {
      fprintf(stderr, "mv_trust_root: the root store does not open (%lu)\n", GetLastError());
      status = 1;
    } else {
      if (status == 0 && !CertAddCertificateContextToStore(
                             store, certificate, CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        fprintf(stderr, "mv_trust_root: the certificate was not added (%lu)\n", GetLastError());
        status = 1;
      }
      CertCloseStore(store, 0);
    }
  } else if (!DeleteFromRegistry(Thumbprint(certificate))) {
    fprintf(stderr, "mv_trust_root: the certificate stays in the root store\n");
    status = 1;
  }
  CertFreeCertificateContext(certificate);
  return status;
}
