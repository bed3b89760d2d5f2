#include <gtest/gtest.h>

#include <string>

#include "redact/internal.h"

namespace redact {
namespace {

struct classifyCase {
  std::string name;
  bool sensitive;
  metaKind kind;
};

TEST(ClassifyKey, NamesAndKinds) {
  const classifyCase cases[] = {
      {"password", true, metaNone},
      {"dbpass", true, metaNone},
      {"db_pass", true, metaNone},
      {"rootpwd", true, metaNone},
      {"rootpass2", true, metaNone},
      {"bindpw", true, metaNone},
      {"community", true, metaNone},
      {"key", true, metaNone},
      {"api_key", true, metaNone},
      {"APIKey", true, metaNone},
      {"clientSecret", true, metaNone},
      {"Proxy-Authorization", true, metaNone},
      {"requestState", true, metaNone},
      {"smb_hash", true, metaNone},
      {"otp2", true, metaNone},
      {"PASSWORD", true, metaNone},
      {"Password", true, metaNone},
      {"pass\tword", true, metaNone},  // the tab stays in the normalized name; the words still match
      {"password_type", true, metaNone},
      {"secret_type", true, metaNone},
      {"password_length", true, metaProperty},
      {"user_password_enabled", true, metaProperty},
      {"length", false, metaNone},
      {"token_algorithm", true, metaAlgorithm},
      {"ssh_private", true, metaPrivate},
      {"session_id", true, metaNone},
      {"password_id", true, metaNone},
      {"private_key", true, metaNone},
      {"PrivateKey", true, metaNone},
      {"public_key", false, metaNone},
      {"ssh_public_key", false, metaNone},
      {"monkey", false, metaNone},
      {"hotkey", false, metaNone},
      {"private", false, metaNone},
      {"x509", false, metaNone},
      {"token_type", false, metaNone},
      {"auth_type", false, metaNone},
      {"keyType", false, metaNone},
      {"privateKeyType", false, metaNone},
      {"is_private", false, metaNone},
      {"network_private", false, metaNone},
      {"pass2word", false, metaNone},
      {"", false, metaNone},
      {"_-.", false, metaNone},
      {"api_\xE2\x84\xAA"
       "ey",
       true, metaNone},  // KELVIN SIGN lower-cases to k
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keyClass got = classifyKey(c.name);
    EXPECT_EQ(got.sensitive, c.sensitive);
    EXPECT_EQ(got.kind, c.kind);
  }
}

TEST(Segments, SplitsCamelCaseDigitsAndSeparators) {
  const struct {
    std::string name;
    std::vector<std::string> want;
  } cases[] = {
      {"APIKey", {"api", "key"}},
      {"clientSecret", {"client", "secret"}},
      {"x509Cert", {"x509", "cert"}},
      {"ABC", {"abc"}},
      {"ssh-key.file_name", {"ssh", "key", "file", "name"}},
      {"my key", {"my", "key"}},
      {"__", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments(c.name), c.want);
  }
}

TEST(KeepsNumbers, IdWordsAndPrivateKey) {
  for (const char* name : {"session_id", "password_id", "keyId", "private_key", "PrivateKey"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(keepsNumbers(name));
  }
  for (const char* name : {"password", "identity", "private_keys"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(keepsNumbers(name));
  }
}

TEST(Visible, ValuesPerKind) {
  const struct {
    metaKind kind;
    std::string value;
    bool want;
  } cases[] = {
      {metaNone, "12", false},
      {metaNone, "", false},
      {metaProperty, "12", true},
      {metaProperty, "2025-01-02T03:04:05Z", true},
      {metaProperty, "2025-01-02 03:04:05.123+02:00", true},
      {metaProperty, "90d", true},
      {metaProperty, "1h30m", true},
      {metaProperty, "5\xC2\xB5s", true},
      {metaProperty, "P1Y2M", true},
      {metaProperty, "PT5M", true},
      {metaProperty, "P", false},
      {metaProperty, "abc", false},
      {metaProperty, "Yes", true},
      {metaAlgorithm, "aes-256-gcm", true},
      {metaAlgorithm, "", true},
      {metaAlgorithm, std::string(40, 'a'), true},
      {metaAlgorithm, std::string(41, 'a'), false},
      {metaAlgorithm, "aes 256", false},
      {metaPrivate, "TRUE", true},
      {metaPrivate, "", true},
      {metaPrivate, "0", false},
      {metaPrivate, "2025-01-01", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + " " + c.value);
    EXPECT_EQ(visible(c.kind, c.value), c.want);
  }
}

TEST(IsScalarText, NumberRule) {
  const struct {
    std::string value;
    bool want;
  } cases[] = {
      {"-5", true},
      {"+.5", true},
      {"1.2.3", true},
      {"5-", false},
      {"1e5", false},
      {"1 000", false},
      {".", false},
      {std::string(40, '7'), true},
      {std::string(41, '7'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(isScalarText(c.value), c.want);
  }
}

}  // namespace
}  // namespace redact
