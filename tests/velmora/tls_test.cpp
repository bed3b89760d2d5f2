#include "velmora/tls.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "sim/appliance.h"

namespace velmora {
namespace {

std::string tempFile(const std::string& content) {
  char path[] = "/tmp/velmora-tls-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "w");
  fputs(content.c_str(), f);
  fclose(f);
  return path;
}

std::string errorOf(bool insecure, const std::string& path) {
  try {
    NewTLSConfig(insecure, path);
    return "";
  } catch (const core::Error& e) {
    return e.message();
  }
}

TEST(NewTLSConfigTest, ChoosesTrust) {
  EXPECT_TRUE(NewTLSConfig(true, "/nonexistent/ca.pem").insecure);  // the file is never read
  TLSConfig system = NewTLSConfig(false, "");
  EXPECT_FALSE(system.insecure);
  EXPECT_TRUE(system.roots.empty());

  sim::Appliance appliance;
  appliance.Start();
  std::string two = tempFile("junk before\n" + appliance.CaPem() +
                             "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n" + appliance.CaPem());
  EXPECT_EQ(NewTLSConfig(false, two).roots.size(), 2u);
  std::remove(two.c_str());
}

TEST(NewTLSConfigTest, RefusesUnreadableFilesAndFilesWithoutCertificates) {
  EXPECT_EQ(errorOf(false, "/nonexistent/ca.pem"),
            "failed to read TLS CA file: open /nonexistent/ca.pem: no such file or directory");
  std::string empty = tempFile("-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  EXPECT_EQ(errorOf(false, empty), "no PEM certificates found in " + empty);
  std::remove(empty.c_str());
}

TEST(TlsHintTest, ExplainsCertificateFailures) {
  const std::string selfSigned =
      "Velmora uses a self-signed certificate by default: pass --tls-ca <cert.pem> to trust it, or --insecure to "
      "disable verification at the cost of man-in-the-middle protection";
  const std::string lastResort =
      "; --tls-ca cannot fix a name mismatch, and --insecure (which disables verification at the cost of "
      "man-in-the-middle protection) is the last resort";
  CertificateNameError mismatch("tls: failed to verify certificate: the certificate is not valid for nas.lan");
  EXPECT_EQ(tlsHint(core::Wrap("dial", mismatch), "nas.lan"),
            "the Velmora certificate is not valid for nas.lan: connect using a host name listed in the certificate, "
            "or install a Velmora certificate whose subject alternative names include nas.lan" +
                lastResort);
  EXPECT_EQ(tlsHint(mismatch, "10.0.0.5"),
            "the Velmora certificate is not valid for 10.0.0.5: connect using a host name listed in the certificate "
            "instead of the IP address, or install a Velmora certificate with IP 10.0.0.5 in its subject alternative "
            "names" +
                lastResort);
  EXPECT_EQ(tlsHint(core::Error("tls: failed to verify certificate: self-signed certificate"), "nas"), selfSigned);
  EXPECT_EQ(tlsHint(core::Error("x509: certificate has expired"), "nas"), selfSigned);
  EXPECT_EQ(tlsHint(core::Error("dial tcp 10.0.0.5:443: connect: Connection refused"), "nas"), "");
}

}  // namespace
}  // namespace velmora
