/*
 * Fills an OpenSSL context's trust store on POSIX systems, either from OpenSSL's default paths or
 * from a folder, and turns errno values into reason text.
 */
#include "client/tls_system.h"

#include <dirent.h>
#include <sys/stat.h>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "base/error.h"

namespace ovra::client::transport {

const char kCertDirListSeparator = ':';

void loadSystemRoots(SSL_CTX* ctx) { SSL_CTX_set_default_verify_paths(ctx); }

void loadCertDir(SSL_CTX* ctx, const std::string& dir) {
  X509_LOOKUP* lookup = X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), X509_LOOKUP_hash_dir());
  if (lookup) X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM);
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    // stat follows symbolic links, so a link to a regular file is loaded, while the "." and ".."
    // entries and subfolders are skipped.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    SSL_CTX_load_verify_locations(ctx, path.c_str(), nullptr);
  }
  closedir(d);
}

std::string systemReason(int code) { return errnoText(code); }

}  // namespace ovra::client::transport
