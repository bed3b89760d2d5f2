#include <gtest/gtest.h>

#include <string>

#include "redact/internal.h"

namespace redact {
namespace {

struct textCase {
  std::string in;
  std::string want;  // empty: unchanged
};

template <size_t N>
void expectPass(bool (*pass)(std::string&), const textCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string t = c.in;
    bool changed = pass(t);
    EXPECT_EQ(t, c.want.empty() ? c.in : c.want);
    EXPECT_EQ(changed, !c.want.empty());
  }
}

TEST(YAML, NameValueMappings) {
  const textCase cases[] = {
      {"env:\n- name: DB_PASSWORD\n  value: s3cr3t\n", "env:\n- name: DB_PASSWORD\n  value: [REDACTED]\n"},
      {"- value: s3cr3t\n  name: DB_PASSWORD\n", "- value: [REDACTED]\n  name: DB_PASSWORD\n"},
      {"- name: DB_PASSWORD\r\n  value: \"s3cr3t\"  \r\n", "- name: DB_PASSWORD\r\n  value: \"[REDACTED]\"  \r\n"},
      {"- name: PORT\n  value: 8080\n", ""},
      {"- name: TOKEN_TTL\n  value: 3600\n", ""},
      {"- name: DB_PASSWORD\n- value: visible\n", ""},
      {"- name: API_KEY\n  other:\n    value: nested\n  value: top\n",
       "- name: API_KEY\n  other:\n    value: nested\n  value: [REDACTED]\n"},
      {"- name: DB_PASSWORD\n  value: |\n    line one\n    line two\n- name: X\n",
       "- name: DB_PASSWORD\n  value: [REDACTED]\n- name: X\n"},
  };
  expectPass(redactYAML, cases);
}

TEST(YAML, BlockScalars) {
  const textCase cases[] = {
      {"private_key: |\n  MIIEabc\n  more\n\nnext: 1\n", "private_key: [REDACTED]\n\nnext: 1\n"},
      {"ssh_key: >- # folded\n  abc\n", "ssh_key: [REDACTED]\n"},
      {"private_key: |\nnext: 1\n", ""},
      {"description: |\n  password: s3cr3t\n", ""},
      {"password_length: 12\nother: x|y\n", ""},
      {"one line: value", ""},
  };
  expectPass(redactYAML, cases);
}

TEST(FlowPairs, NameAndValueFields) {
  const std::string far(260, 'x');
  const textCase cases[] = {
      {"{name: DB_PASSWORD, value: s3cr3t}", "{name: DB_PASSWORD, value: [REDACTED]}"},
      {R"({"name": "API_TOKEN", "value": "s3cr3t"})", R"({"name": "API_TOKEN", "value": "[REDACTED]"})"},
      {"{name: API_TOKEN, scope: all, value: s3cr3t}", "{name: API_TOKEN, scope: all, value: [REDACTED]}"},
      {"{name: API_TOKEN, note: " + far + ", value: s3cr3t}", ""},
      {"{name: API_TOKEN, {x}, value: s3cr3t}", ""},
      {"{value: s3cr3t, name: DB_PASSWORD}", "{value: [REDACTED], name: DB_PASSWORD}"},
      {"{value: 's3 cr3t', name: DB_PASSWORD}", "{value: '[REDACTED]', name: DB_PASSWORD}"},
      {"{name: DB_PASSWORD, value: [REDACTED]}, {name: API_KEY, value: k2}",
       "{name: DB_PASSWORD, value: [REDACTED]}, {name: API_KEY, value: [REDACTED]}"},
      {"{name: DB_PASSWORD, value: a b, other: c}", "{name: DB_PASSWORD, value: [REDACTED], other: c}"},
      {"{name: PORT, value: 8080}", ""},
      {"{name: TOKEN_TTL, value: 3600}", ""},
  };
  expectPass(redactFlowPairs, cases);
}

TEST(FlowPairs, ThroughText) {
  EXPECT_EQ(Text("env {name: DB_PASSWORD, value: s3cr3t} set"), "env {name: DB_PASSWORD, value: [REDACTED]} set");
  EXPECT_EQ(Text("description: |\n  password: s3cr3t\n"), "description: |\n  password: [REDACTED]\n");
}

}  // namespace
}  // namespace redact
