// A certificate authority made at start and a server certificate it signs
// for 127.0.0.1 and localhost, so clients can verify the server exactly as
// they verify a real one, given the CA.
#pragma once

#include <string>

namespace sim::server {

struct Certificates {
  std::string caPem;      // the CA certificate clients trust
  std::string certPem;    // server certificate followed by nothing else
  std::string keyPem;     // server private key
};

// Makes a fresh CA (P-256) and a server certificate valid for a week.
Certificates MakeCertificates();

}  // namespace sim::server
