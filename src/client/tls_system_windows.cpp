// On Windows the trusted roots are the system's ROOT certificate store; OpenSSL's built-in
// default paths name folders that do not exist there.
#include "client/tls_system.h"

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/win_error.h"

namespace ovra::client::transport {

// Folders are separated with ';' here because Windows paths contain ':' after the drive letter.
const char kCertDirListSeparator = ';';

void loadSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = ::CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return;
  X509_STORE* x509Store = SSL_CTX_get_cert_store(ctx);
  const CERT_CONTEXT* cert = nullptr;
  while ((cert = ::CertEnumCertificatesInStore(store, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    // d2i_X509 moves der forward. A certificate OpenSSL cannot parse is skipped, and the walk goes
    // on.
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;
    X509_STORE_add_cert(x509Store, x);  // a duplicate is refused harmlessly
    // X509_STORE_add_cert takes its own reference, so the parsed copy is freed on each pass.
    X509_free(x);
  }
  ::CertCloseStore(store, 0);
}

void loadCertDir(SSL_CTX* ctx, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  if (lookup) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  WIN32_FIND_DATAW fd{};
  HANDLE h = ::FindFirstFileW(widen(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return;
  do {
    // Folders, including "." and "..", and reparse points such as symbolic links are skipped;
    // every other entry is read as a PEM bundle.
    if (fd.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) continue;
    const std::string path = dir + "\\" + narrow(fd.cFileName);
    SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
}

std::string systemReason(int code) { return socketErrorText(code); }

}  // namespace ovra::client::transport
