#include "velmora/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "velmora/url.h"

namespace velmora {

namespace {

// The file's bytes; throws the failure as "open PATH: reason" or "read PATH: reason".
std::string readFile(const std::string& path) {
  // The system's text in lower case, to read like the rest of the message ("open PATH: no such file...").
  auto reason = [] {
    std::string r = std::strerror(errno);
    if (!r.empty()) r[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(r[0])));
    return r;
  };
  // Read with plain POSIX calls so the error names the failing step and its errno text.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw core::Error("open " + path + ": " + reason());
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Taken before close, which may change errno.
      std::string r = reason();
      ::close(fd);
      throw core::Error("read " + path + ": " + r);
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

// DER of every well-formed CERTIFICATE block in the PEM text.
std::vector<std::string> pemCertificates(const std::string& pem) {
  std::vector<std::string> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Every block is read, whatever its kind; a failure here is the end of the text.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    // Only plain certificate blocks count: a block with headers (an encrypted
    // one) or of another kind, such as a key, is skipped.
    bool cert = std::strcmp(name, "CERTIFICATE") == 0 && header != nullptr && header[0] == '\0';
    if (cert) {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      // Kept only when it parses, so every stored root loads later.
      if (x != nullptr) {
        out.emplace_back(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
        X509_free(x);
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  // The read that ended the loop leaves an error on this thread's OpenSSL queue;
  // cleared so a later TLS call here does not report it as its own.
  ERR_clear_error();
  return out;
}

}  // namespace

TLSConfig NewTLSConfig(bool insecure, const std::string& caFile) {
  TLSConfig cfg;
  if (insecure) {
    cfg.insecure = true;
    return cfg;
  }
  // No file: the system's roots, loaded by each connection.
  if (caFile.empty()) return cfg;
  std::string pem;
  try {
    pem = readFile(caFile);
  } catch (const core::Error& e) {
    throw core::Wrap("failed to read TLS CA file", e);
  }
  cfg.roots = pemCertificates(pem);
  // A file without a usable certificate would trust nothing; better refused at start-up.
  if (cfg.roots.empty()) throw core::Error("no PEM certificates found in " + caFile);
  return cfg;
}

std::string tlsHint(const core::Error& dialError, std::string_view host) {
  // A name mismatch needs other advice than an untrusted chain: trusting the
  // certificate cannot fix it.
  if (core::As<CertificateNameError>(dialError) != nullptr) {
    std::string h(host);
    std::string advice =
        ParseIP(host)
            ? "connect using a host name listed in the certificate instead of the IP address, or install a Velmora "
              "certificate with IP " +
                  h + " in its subject alternative names"
            : "connect using a host name listed in the certificate, or install a Velmora certificate whose subject "
              "alternative names include " +
                  h;
    return "the Velmora certificate is not valid for " + h + ": " + advice +
           "; --tls-ca cannot fix a name mismatch, and --insecure (which disables verification at the cost of "
           "man-in-the-middle protection) is the last resort";
  }
  const std::string& text = dialError.message();
  // Any other certificate fault: the usual cause is the appliance's own self-signed certificate.
  if (text.find("x509:") != std::string::npos || text.find("certificate") != std::string::npos) {
    return "Velmora uses a self-signed certificate by default: pass --tls-ca <cert.pem> to trust it, or --insecure to "
           "disable verification at the cost of man-in-the-middle protection";
  }
  return {};
}

}  // namespace velmora
