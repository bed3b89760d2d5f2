#include <gtest/gtest.h>

#include <string>

#include "redact/redact.h"

namespace redact {
namespace {

struct docCase {
  std::string in;
  std::string want;  // empty: the input comes back unchanged
};

template <size_t N>
void expectAll(const docCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(JSON(c.in), c.want.empty() ? c.in : c.want);
  }
}

TEST(JSONRedaction, SecretKeysAndTheirKinds) {
  const docCase cases[] = {
      {R"({"password":""})", ""},
      {R"({"password":"s3cr3t","b":1})", R"({"b":1,"password":"[REDACTED]"})"},
      {R"({"password":123})", R"({"password":"[REDACTED]"})"},
      {R"({"password_length":12,"private_key":5})", ""},
      {R"({"password_expires":"2025-01-01"})", ""},
      {R"({"ssh_private":"no"})", ""},
      {R"({"ssh_private":"yes please"})", R"({"ssh_private":"[REDACTED]"})"},
      {R"({"password":true,"token":null})", ""},
      {R"({"password":{},"secret":[]})", ""},
      {R"({"secrets":["a"]})", R"({"secrets":"[REDACTED]"})"},
      {R"({"password":{"nested":"x"}})", R"({"password":"[REDACTED]"})"},
      {R"({"password_policy_max":{"a":1}})", R"({"password_policy_max":"[REDACTED]"})"},
      {R"({"password":"[REDACTED]"})", ""},
      {R"({"api_key":"s3cr3t","b":"1.0e3","n":1.0e3})", R"({"api_key":"[REDACTED]","b":"1.0e3","n":1.0e3})"},
      {R"({"html":"<a&b>","token":"t"})", R"({"html":"<a&b>","token":"[REDACTED]"})"},
  };
  expectAll(cases);
}

TEST(JSONRedaction, NameValuePairs) {
  const docCase cases[] = {
      {R"({"name":"DB_PASSWORD","value":"s3cr3t"})", R"({"name":"DB_PASSWORD","value":"[REDACTED]"})"},
      {R"({"name":"PORT","value":"8080"})", ""},
      {R"({"name":"TOKEN_TTL","value":3600})", ""},
      {R"({"key":"API_TOKEN","value":"s3cr3t"})", R"({"key":"API_TOKEN","value":"[REDACTED]"})"},
      {R"({"variable":"ROOT_PASS","value":"s3cr3t","name":7})",
       R"({"name":7,"value":"[REDACTED]","variable":"ROOT_PASS"})"},
  };
  expectAll(cases);
}

TEST(JSONRedaction, ReferencesAndCredentials) {
  const docCase cases[] = {
      {R"({"credentials":{"id":3,"name":"backup","attributes":{"type":"S3","access_key":"s3cr3t"}}})",
       R"({"credentials":{"attributes":{"access_key":"[REDACTED]","type":"S3"},"id":3,"name":"backup"}})"},
      {R"({"credential":{"credential_type":"KERBEROS_USER","username":"admin","password":"s3cr3t"}})",
       R"({"credential":{"credential_type":"KERBEROS_USER","password":"[REDACTED]","username":"admin"}})"},
      {R"({"credentials":{"credential_type":"KERBEROS_USER","username":"admin","password":"s3cr3t"}})",
       R"({"credentials":"[REDACTED]"})"},
      {R"({"credential":{"credential_type":"not an identifier","client_certificate":{"id":1,"pem":"x"}}})",
       R"({"credential":{"client_certificate":{"id":1,"pem":"[REDACTED]"},"credential_type":"[REDACTED]"}})"},
      {R"({"private_key":{"id":7,"secret_type":"not ident","count":5}})",
       R"({"private_key":{"count":"[REDACTED]","id":7,"secret_type":"[REDACTED]"}})"},
  };
  expectAll(cases);
}

TEST(JSONRedaction, ContextRules) {
  const docCase cases[] = {
      {R"({"method":"pool.dataset.export_keys","result":"s3cr3t"})",
       R"({"method":"pool.dataset.export_keys","result":"[REDACTED]"})"},
      {R"({"method":"pool.dataset.query","result":"plain"})", ""},
      {R"({"username":"bob","hash":"s3cr3t"})", R"({"hash":"[REDACTED]","username":"bob"})"},
      {R"({"uid":1000,"unix_hash":"x","hash":"s3cr3t"})",
       R"({"hash":"[REDACTED]","uid":1000,"unix_hash":"[REDACTED]"})"},
      {R"({"hash":"abc"})", ""},
      {R"({"method":"kerberos.keytab.create","params":[{"name":"k","file":"s3cr3t"}]})",
       R"({"method":"kerberos.keytab.create","params":[{"file":"[REDACTED]","name":"k"}]})"},
      {R"({"method":"kerberos.keytab.create","file":"plain"})", ""},
      {R"({"kerberos_realms":[{"file":"s3cr3t"}]})", R"({"kerberos_realms":[{"file":"[REDACTED]"}]})"},
      {R"({"attribute_maps":{"passwd":{"user_object_class":"posixAccount"}}})", ""},
      {R"({"passwd":{"user_object_class":"posixAccount"}})", R"({"passwd":"[REDACTED]"})"},
  };
  expectAll(cases);
}

TEST(JSONRedaction, StringsHoldingJSONAndText) {
  const docCase cases[] = {
      {R"({"extra":"{\"password\": \"s3cr3t\"}"})", R"({"extra":"{\"password\":\"[REDACTED]\"}"})"},
      {R"({"extra":" {\"a\": 1} "})", ""},
      {R"({"msg":"connect to https://u:s3cr3t@host/x"})", R"({"msg":"connect to https://u:[REDACTED]@host/x"})"},
      {R"(["plain",1,true,null])", ""},
  };
  expectAll(cases);
}

TEST(JSONRedaction, RepeatedKeysAreNotHandedBackUnwalked) {
  // The reader keeps the last of repeated keys; the text with the earlier
  // secret must not come back as "unchanged".
  const docCase cases[] = {
      {R"({"password":"s3cr3t","password":""})", R"({"password":""})"},
      {R"({"a":{"x":1,"x":2},"b":"c:d"})", R"({"a":{"x":2},"b":"c:d"})"},
      {R"({"extra":"{\"token\": \"s3cr3t\", \"token\": \"\"}"})", R"({"extra":"{\"token\":\"\"}"})"},
      {R"({"a":"x:y","b":{"c":":"}})", ""},
  };
  expectAll(cases);
  EXPECT_EQ(ToolOutput("{\n  \"token\": \"s3cr3t\",\n  \"token\": \"\"\n}"), "{\n  \"token\": \"\"\n}");
}

TEST(JSONRedaction, NonDocumentsGoThroughText) {
  EXPECT_EQ(JSON(R"({"password":"s3cr3t"} {"b":2})"), R"({"password":"[REDACTED]"} {"b":2})");
  EXPECT_EQ(JSON("password=s3cr3t"), "password=[REDACTED]");
  EXPECT_EQ(JSON(""), "");
}

TEST(JSONRedaction, ArgumentLists) {
  const docCase cases[] = {
      {R"(["mysql","-u","root","-ps3cr3t"])", R"(["mysql","-u","root","-p[REDACTED]"])"},
      {R"(["mysql","-p","db"])", ""},
      {R"(["/usr/bin/smbclient","-U","admin%s3cr3t"])", R"(["/usr/bin/smbclient","-U","admin%[REDACTED]"])"},
      {R"(["smbclient","-U","admin"])", ""},
      {R"(["smbclient","--user=admin%s3cr3t"])", R"(["smbclient","--user=admin%[REDACTED]"])"},
      {R"(["curl","-u","admin:s3cr3t"])", R"(["curl","-u","admin:[REDACTED]"])"},
      {R"(["curl","--proxy-user","admin:s3cr3t"])", R"(["curl","--proxy-user","admin:[REDACTED]"])"},
      {R"(["ipmitool","-P","s3cr3t"])", R"(["ipmitool","-P","[REDACTED]"])"},
      {R"(["ipmitool","-Ps3cr3t"])", R"(["ipmitool","-P[REDACTED]"])"},
      {R"(["sshpass","-p","s3cr3t","ssh","host"])", R"(["sshpass","-p","[REDACTED]","ssh","host"])"},
      {R"(["sshpass","-ps3cr3t","ssh"])", R"(["sshpass","-p[REDACTED]","ssh"])"},
      {R"(["sshpass","-f","/root/pw","ssh"])", ""},
      {R"(["sshpass","-e","ssh","-p","22"])", ""},
      {R"(["sshpass","-p","s3cr3t","mysql","-ps3cr3t"])", R"(["sshpass","-p","[REDACTED]","mysql","-p[REDACTED]"])"},
      {R"(["--password","s3cr3t"])", R"(["--password","[REDACTED]"])"},
      {R"(["--password-file","/etc/pw"])", ""},
      {R"(["--no-password","x"])", ""},
      {R"(["--password","--verbose"])", ""},
      {R"(["--password-length","12"])", ""},
      {R"(["--password",7,"s3cr3t"])", ""},
      {R"(["sshpass","-p","'s3 cr3t'"])", R"(["sshpass","-p","'[REDACTED]'"])"},
      {R"(["sshpass","-p","'\\''s3cr3t'\\''"])", R"(["sshpass","-p","'\\''[REDACTED]'\\''"])"},
      {R"(["sshpass","-p","\"s3cr3t"])", R"(["sshpass","-p","\"[REDACTED]"])"},
      {R"(["--password","'s3cr3t'"])", R"(["--password","[REDACTED]"])"},
      {R"(["--password","[REDACTED]"])", ""},
      {R"(["--password",""])", ""},
  };
  expectAll(cases);
}

TEST(ToolOutput, IndentFollowsTheInput) {
  EXPECT_EQ(ToolOutput("{\n  \"token\": \"s3cr3t\",\n  \"a\": [1, 2]\n}"),
            "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"token\": \"[REDACTED]\"\n}");
  EXPECT_EQ(ToolOutput(R"({"token": "s3cr3t", "a": [1, 2]})"), R"({"a":[1,2],"token":"[REDACTED]"})");
  const std::string unchanged = "{\n  \"b\": 1,\n  \"a\": 2\n}";
  EXPECT_EQ(ToolOutput(unchanged), unchanged);
  EXPECT_EQ(ToolOutput("Error: token=s3cr3t"), "Error: token=[REDACTED]");
}

TEST(ToolOutputKeeping, KeepsAnAcceptedTokenAndReencodes) {
  const std::string in = R"({"confirmation_token": "tok-123456", "b": 1, "a": 2, "password": "x"})";
  auto accept = [](std::string_view t) { return t == "tok-123456"; };
  auto reject = [](std::string_view) { return false; };
  EXPECT_EQ(ToolOutputKeeping(in, "confirmation_token", accept),
            R"({"a":2,"b":1,"confirmation_token":"tok-123456","password":"[REDACTED]"})");
  EXPECT_EQ(ToolOutputKeeping(in, "confirmation_token", reject),
            R"({"a":2,"b":1,"confirmation_token":"[REDACTED]","password":"[REDACTED]"})");
  EXPECT_EQ(ToolOutputKeeping(in, "confirmation_token", nullptr), ToolOutput(in));
  // Nothing else to hide: still re-encoded with sorted keys.
  EXPECT_EQ(ToolOutputKeeping(R"({"confirmation_token": "tok-123456", "b": 1, "a": 2})", "confirmation_token", accept),
            R"({"a":2,"b":1,"confirmation_token":"tok-123456"})");
  // The name/value rule sees the object without the kept member.
  auto acceptName = [](std::string_view t) { return t == "API_TOKEN"; };
  EXPECT_EQ(ToolOutputKeeping(R"({"key": "API_TOKEN", "value": "v"})", "key", acceptName),
            R"({"key":"API_TOKEN","value":"v"})");
  EXPECT_EQ(ToolOutputKeeping(R"(["tok-123456"])", "confirmation_token", accept), R"(["tok-123456"])");
}

TEST(Value, WalksNativeValuesWithoutTouchingTheInput) {
  const core::Json in = core::Json{
      {"password", 5}, {"password_length", 12.5}, {"items", {"--password", "s3cr3t"}}, {"note", "token=abc"}};
  const core::Json copy = in;
  core::Json got = Value(in);
  EXPECT_EQ(in, copy);
  core::EncodeOptions sorted;
  sorted.sortKeys = true;
  EXPECT_EQ(
      core::Encode(got, sorted),
      R"({"items":["--password","[REDACTED]"],"note":"token=[REDACTED]","password":"[REDACTED]","password_length":12.5})");
}

TEST(Value, ValuesTheWriterCannotRepresent) {
  core::Json in = core::Json::object();
  in["password"] = core::Json::binary({1, 2, 3});
  in["blob"] = core::Json::binary({1, 2, 3});
  core::Json got = Value(in);
  EXPECT_EQ(got["password"], "[REDACTED]");
  EXPECT_EQ(got["blob"], in["blob"]);
}

}  // namespace
}  // namespace redact
