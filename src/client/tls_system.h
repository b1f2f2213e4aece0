// The platform's part of the connection layer: its trusted roots, folders of certificates, and
// the words of its network errors. Internal to src/client.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace ovra::client::transport {

// The separator between the folders of SSL_CERT_DIR.
extern const char kCertDirListSeparator;

// The platform's own trusted roots (no SSL_CERT_FILE nor SSL_CERT_DIR set).
void loadSystemRoots(SSL_CTX* ctx);
// Every regular file in the folder read as a PEM bundle, so a folder of certificates works
// without the hashed names OpenSSL's own folder lookup needs; the hashed lookup stays on too.
void loadCertDir(SSL_CTX* ctx, const std::string& dir);
// The reason of a system error in the lower-case words network tools use ("connection refused").
std::string systemReason(int code);

}  // namespace ovra::client::transport
