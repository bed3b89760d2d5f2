#include <gtest/gtest.h>

#include <string>

#include "redact/internal.h"

namespace redact {
namespace {

struct textCase {
  std::string in;
  std::string want;  // empty: unchanged
};

TEST(CommandLines, OptionValuesInText) {
  const textCase cases[] = {
      {"run --password s3cr3t now", "run --password [REDACTED] now"},
      {"run --password-file /etc/pw", ""},
      {"run --no-password x", ""},
      {"run --password --verbose", ""},
      {"run --password-length 12", ""},
      {"run --password 's3 cr3t' now", "run --password '[REDACTED]' now"},
      {R"(run --password \"s3cr3t\" now)", "run --password [REDACTED] now"},
      {"[--token abc, --secret\tdef]", "[--token [REDACTED] --secret\t[REDACTED]"},
      {"sshpass -p s3cr3t ssh host", "sshpass -p [REDACTED] ssh host"},
      {"sshpass -ps3cr3t ssh", "sshpass -p[REDACTED] ssh"},
      {"sshpass -p 's3 cr3t' ssh", "sshpass -p '[REDACTED]' ssh"},
      {"sshpass -p's3 cr3t' ssh", "sshpass -p'[REDACTED]' ssh"},
      {"sshpass -v \\\n  -p s3cr3t ssh", "sshpass -v \\\n  -p [REDACTED] ssh"},
      {"sshpass -f /root/pw ssh", ""},
      {"sshpass -e ssh -p 22 host", ""},
      {"sshpass -p; ssh -p 22", ""},
      {"mysql -u root -ps3cr3t db", "mysql -u root -p[REDACTED] db"},
      {"mysql -p db", ""},
      {"mysqldump -p's3cr3t' db", "mysqldump -p'[REDACTED]' db"},
      {"mariadb-dump -u a -p\xC3\xA9t\xC3\xA9 db", "mariadb-dump -u a -p[REDACTED] db"},
      {"smbclient -U admin%s3cr3t //h/s", "smbclient -U admin%[REDACTED] //h/s"},
      {"smbclient -U admin //h/s", ""},
      {"smbclient -U 'admin%s3cr3t'", "smbclient -U 'admin%[REDACTED]'"},
      {"smbclient --user admin%'two words' x", "smbclient --user admin%'[REDACTED]' x"},
      {"curl -u admin:s3cr3t -X GET", "curl -u admin:[REDACTED] -X GET"},
      {"curl --proxy-user=admin:s3cr3t x", "curl --proxy-user=admin:[REDACTED] x"},
      {"curl -s x; other -u admin:s3cr3t", ""},
      {"curl -s x \\\n -u admin:s3cr3t", "curl -s x \\\n -u admin:[REDACTED]"},
      {"ipmitool -I lanplus -P s3cr3t chassis status", "ipmitool -I lanplus -P [REDACTED] chassis status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.in;
    bool changed = redactOptions(t);
    EXPECT_EQ(t, c.want.empty() ? c.in : c.want);
    EXPECT_EQ(changed, !c.want.empty());
  }
}

TEST(CommandLines, OptionInsideAWordIsNotAnOption) {
  std::string t = "a--password s3cr3t";
  EXPECT_FALSE(redactLongOptions(t));
}

TEST(CommandLines, GluedTailOfACutValueIsRemoved) {
  EXPECT_EQ(Text("mysql -ps3cr3t;echo done"), "mysql -p[REDACTED] done");
  EXPECT_EQ(Text("x [REDACTED]|tail'a b' c"), "x [REDACTED] c");
  EXPECT_EQ(Text("[REDACTED] ;ok"), "[REDACTED] ;ok");
}

TEST(CommandLines, Scanners) {
  EXPECT_EQ(commandEnd("a 'b;c' d; e", 0), 9u);
  EXPECT_EQ(commandEnd("a 2>&1 b & c", 0), 9u);
  EXPECT_EQ(commandEnd("a \\\\; b; c", 0), 7u);
  EXPECT_EQ(commandEnd("a --user\r bob\r\nc", 0), 13u);
  EXPECT_EQ(commandEnd("a b\r c", 0), 3u);
  EXPECT_EQ(programWordEnd("user%'two words' x", 0, '%'), 16u);
  EXPECT_EQ(programWordEnd("user%two words", 0, '%'), 8u);
  EXPECT_EQ(quotedEnd("\"a\\\"b\" c", 0), 6u);
  EXPECT_EQ(quotedEnd("'a\nb'", 0), 2u);
  EXPECT_EQ(quotedPartEnd("\\\"a b\\\" c", 0, false), 7u);
  EXPECT_EQ(quotedPartEnd("\\\"a b", 0, false), 0u);
  EXPECT_EQ(quotedPartEnd("\\\"a b", 0, true), 5u);
}

}  // namespace
}  // namespace redact
