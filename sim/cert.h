// A self-signed TLS certificate for the simulator: an ECDSA P-256 key and a
// certificate that is its own CA, with the given DNS names and IP addresses
// as subject alternative names. Thread-safe; no state.
#pragma once

#include <string>
#include <vector>

namespace sim {

struct SelfSigned {
  std::string certPem;
  std::string keyPem;
};

// Throws std::runtime_error naming the OpenSSL step that failed.
SelfSigned MakeSelfSigned(const std::string& commonName, const std::vector<std::string>& dnsNames,
                          const std::vector<std::string>& ipAddresses);

}  // namespace sim
