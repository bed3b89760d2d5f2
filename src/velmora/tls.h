// TLS trust for the appliance connection: the system's roots, only the roots
// of a PEM file, or verification switched off; and the hint added to a dial
// error that failed on the appliance's certificate. The settings are a plain
// value, shared read-only by every connection of a Client.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/core/errors.h"

namespace velmora {

struct TLSConfig {
  bool insecure = false;           // certificate verification off
  std::vector<std::string> roots;  // DER certificates trusted alone; empty: the system's roots
};

// Throws core::Error when the CA file cannot be read or holds no PEM
// certificate. With insecure the file is not read at all.
TLSConfig NewTLSConfig(bool insecure, const std::string& caFile);

// A peer certificate that is not valid for the host name or IP address.
class CertificateNameError : public core::ErrorBase<CertificateNameError> {
 public:
  using ErrorBase::ErrorBase;
};

// The advice for a dial error caused by the certificate, for host (without
// port and brackets); empty when the error has nothing to do with it.
std::string tlsHint(const core::Error& dialError, std::string_view host);

}  // namespace velmora
