/*
 * Tests dataset creation at three levels: the checking and building functions alone, the planned
 * tool run against a scripted caller, and the registered tool against a simulated appliance. A
 * call passes through them in a fixed order: the arguments are validated and turned into a
 * payload, the pool and the dataset name are looked up, and then the call either returns a preview
 * or sends pool.dataset.create. The same encryption secret is followed along that path: the create
 * request must carry it unchanged, while previews and error texts must show [REDACTED] in its
 * place. Call counts and recorded changes show that refusals and dry runs create nothing.
 */
#include "families/storage/dataset.h"

#include <gtest/gtest.h>

#include "families/storage/storage_helpers.h"
#include "internal/core/text.h"
#include "storage_fakes.h"
#include "support/error_of.h"
#include "tools/registry.h"
#include "velmora/errors.h"

namespace tools {
namespace {

using testing::ScriptedCaller;

core::Context bg() { return core::Context::Background(); }

// create_dataset's handler as the framework builds it from its steps, as
// the reply's text.
std::string handleCreateDataset(const core::Context& ctx, velmora::Caller& caller, const core::Json& args) {
  // The plan function does the checks and lookups for dry runs and real calls alike; the execute
  // function sends the create request. Returning text lets a test search the whole reply for a
  // leaked secret before parsing it.
  return runPlanned(Env{.ctx = ctx, .caller = caller}, args, planCreateDataset, executeCreateDataset).Text();
}

// Returns the message of the error that f throws, or "<no error>" if it throws none. Accepted and
// refused inputs can therefore share one table and one comparison.
std::string errorOf(const std::function<void()>& f) { return testsupport::errorOf(f, "<no error>"); }

// Repeats a whole string. The std::string(n, c) constructor repeats a single char and cannot do
// this for a two-byte UTF-8 letter.
std::string repeated(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// A name can break several rules at once, and the expected message shows which check runs first.
// The 126 accented letters are also invalid characters, but the length is reported.
TEST(ValidateDatasetName, RefusesBadNamesInOrder) {
  // The length is counted in bytes, pool name included. "tank/" plus 251 letters is 256 and too
  // long, while 250 letters give exactly 255 and pass. The accented name has 131 characters but 5
  // + 2*126 = 257 bytes. Dots are refused only as a whole path component, so ".hidden" and "a..b"
  // are accepted.
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"", "dataset name cannot be empty"},
      {"tank", "dataset name must include pool name (e.g., 'pool/dataset')"},
      {"tank/" + std::string(251, 'a'), "dataset name is too long (maximum 255 characters)"},
      {"tank/" + repeated("\xc3\xa9", 126), "dataset name is too long (maximum 255 characters)"},
      {"tank/my docs", "dataset name contains invalid characters (only alphanumeric, /, _, ., - allowed)"},
      {"tank/caf\xc3\xa9", "dataset name contains invalid characters (only alphanumeric, /, _, ., - allowed)"},
      {"tank/", "dataset name cannot start or end with /"},
      {"/tank/a", "dataset name cannot start or end with /"},
      {"tank//a", "dataset name cannot contain consecutive slashes"},
      {"tank/a/../b", "dataset name cannot contain '.' or '..' path components"},
      {"tank/.", "dataset name cannot contain '.' or '..' path components"},
      {"tank/" + std::string(250, 'a'), "<no error>"},
      {"tank/.hidden", "<no error>"},
      {"tank/a..b", "<no error>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errorOf([&] { validateDatasetName(c.name); }), c.want);
  }
}

// Each row breaks one rule and expects the exact message, since that text is all a caller gets to
// correct the arguments. The builder is called directly, without the registry's own argument
// check, so it must cope with wrong types itself.
TEST(BuildCreateDatasetPayload, RefusesWrongArguments) {
  // The allowed block sizes in the order the message lists them. The comparison is case-sensitive:
  // "16K" is valid and "16k" is not, and the number 16 gets a message of its own about the type.
  const std::string tenValues = "512, 512B, 1K, 2K, 4K, 8K, 16K, 32K, 64K, 128K";
  // A name that is not a string counts as missing, and so does a volsize of 0. Errors in
  // user_properties carry the index of the faulty element, so a bad second entry is reported as
  // [1]. Encryption options without encryption=true are refused rather than dropped, because the
  // dataset would otherwise be created unencrypted without notice.
  const struct {
    core::Json args;
    std::string want;
  } cases[] = {
      {core::Json::object(), "name is required"},
      {{{"name", 5}}, "name is required"},
      {{{"name", "tank/a"}, {"type", "volume"}}, "type must be FILESYSTEM or VOLUME, got: volume"},
      {{{"name", "tank/a"}, {"type", "VOLUME"}}, "volsize (in bytes) is required for VOLUME type"},
      {{{"name", "tank/a"}, {"type", "VOLUME"}, {"volsize", 0}}, "volsize (in bytes) is required for VOLUME type"},
      {{{"name", "tank/a"}, {"volblocksize", "16K"}}, "volblocksize applies only to VOLUME datasets, not FILESYSTEM"},
      {{{"name", "tank/a"}, {"type", "VOLUME"}, {"volsize", 1}, {"volblocksize", "16k"}},
       "volblocksize must be one of " + tenValues},
      {{{"name", "tank/a"}, {"type", "VOLUME"}, {"volsize", 1}, {"volblocksize", 16}},
       "volblocksize must be a string, one of " + tenValues},
      {{{"name", "tank/a"}, {"user_properties", "org:a=b"}},
       "user_properties must be an array of {key, value} objects"},
      {{{"name", "tank/a"}, {"user_properties", {"x"}}},
       "user_properties[0] must be an object with string fields key and value"},
      {{{"name", "tank/a"}, {"user_properties", {{{"key", "note"}, {"value", "x"}}}}},
       "user_properties[0].key must be a string in namespace:property form (it must contain a colon), e.g. org:note"},
      {{{"name", "tank/a"}, {"user_properties", {{{"key", "org:a"}, {"value", "x"}}, {{"key", "org:b"}}}}},
       "user_properties[1].value must be a string"},
      {{{"name", "tank/a"}, {"user_properties", {{{"key", "org:a"}, {"value", "x"}, {"extra", 1}}}}},
       "user_properties[0] must contain only the fields key and value"},
      {{{"name", "tank/a"}, {"encryption", "yes"}}, "encryption must be a boolean"},
      {{{"name", "tank/a"}, {"encryption", true}, {"encryption_options", "x"}}, "encryption_options must be an object"},
      {{{"name", "tank/a"}, {"encryption", true}},
       "encryption_options requires exactly one of generate_key=true, passphrase or key"},
      {{{"name", "tank/a"}, {"encryption", false}, {"encryption_options", {{"generate_key", true}}}},
       "encryption_options requires encryption=true; without it Velmora ignores the options and creates an "
       "unencrypted dataset"},
      {{{"name", "tank/a"},
        {"encryption", true},
        {"inherit_encryption", true},
        {"encryption_options", {{"generate_key", true}}}},
       "inherit_encryption must be false (or omitted) when encryption is true"},
  };
  for (const auto& c : cases) {
    // Prints the arguments on failure, which identifies the row, as the cases have no names.
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(errorOf([&] { buildCreateDatasetPayload(c.args); }), c.want);
  }
}

// The payload holds what applies to the dataset type and was really set. A quota of 0, an empty
// property list and a volsize on a filesystem are left out, whereas an explicit false for
// create_ancestors or inherit_encryption is kept.
TEST(BuildCreateDatasetPayload, WritesOnlyWhatApplies) {
  // Sizes are sent as integers: 1073741824.0 loses its fraction point, 1073741824.7 is cut down to
  // 1073741824, and 1e300, which no 64-bit integer can hold, becomes the largest int64.
  // create_ancestors is written as true when not given. In the encrypted case generate_key=false
  // is dropped, and inherit_encryption=false goes along with encryption=true.
  const struct {
    core::Json args;
    core::Json want;
  } cases[] = {
      {{{"name", "tank/a"},
        {"quota", 0},
        {"refquota", 1073741824.0},
        {"volsize", 5},
        {"user_properties", core::Json::array()},
        {"compression", "LZ4"},
        {"checksum", ""}},
       {{"name", "tank/a"},
        {"type", "FILESYSTEM"},
        {"refquota", 1073741824},
        {"compression", "LZ4"},
        {"create_ancestors", true}}},
      {{{"name", "tank/v"},
        {"type", "VOLUME"},
        {"volsize", 1073741824.7},
        {"volblocksize", "16K"},
        {"create_ancestors", false},
        {"inherit_encryption", false}},
       {{"name", "tank/v"},
        {"type", "VOLUME"},
        {"volsize", 1073741824},
        {"volblocksize", "16K"},
        {"create_ancestors", false},
        {"inherit_encryption", false}}},
      {{{"name", "tank/a"},
        {"inherit_encryption", true},
        {"encryption", false},
        {"encryption_options", core::Json::object()},
        {"quota", 1e300}},
       {{"name", "tank/a"},
        {"type", "FILESYSTEM"},
        {"create_ancestors", true},
        {"inherit_encryption", true},
        {"quota", std::numeric_limits<int64_t>::max()}}},
      {{{"name", "tank/s"},
        {"encryption", true},
        {"inherit_encryption", false},
        {"encryption_options", {{"passphrase", "correct horse"}, {"pbkdf2iters", 350000}, {"generate_key", false}}},
        {"user_properties", {{{"key", "org:note"}, {"value", "x"}}}}},
       {{"name", "tank/s"},
        {"type", "FILESYSTEM"},
        {"create_ancestors", true},
        {"encryption", true},
        {"encryption_options", {{"passphrase", "correct horse"}, {"pbkdf2iters", 350000}}},
        {"inherit_encryption", false},
        {"user_properties", {{{"key", "org:note"}, {"value", "x"}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Compares the text, not the values, because JSON equality would accept 1073741824.0 for
    // 1073741824. Text also depends on key order, so the expected object is sorted first, matching
    // the sorted payload.
    EXPECT_EQ(buildCreateDatasetPayload(c.args).payload.dump(), sortedKeys(c.want).dump());
  }
}

// Checks the options in isolation: field names first, then types, then that exactly one method is
// chosen, and last the key material of that method.
TEST(ValidateEncryptionOptions, ChecksMethodsAndKeyMaterial) {
  // Eight two-byte letters, an accepted passphrase written outside ASCII.
  const std::string pass8 = "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";  // 8 chars, 16 bytes
  // The shortest and also the longest valid key: 64 hexadecimal digits. The table tries 63 digits,
  // and 63 digits followed by a "g".
  const std::string key64(64, 'a');
  // With two unknown fields the message names "Algorithm", which sorts before "zz" although it is
  // written second. A field name with a space is not repeated in the message. For pbkdf2iters,
  // 99999 fails and 100000 passes; a fraction is refused, and so is 2147483648, one more than a
  // signed 32-bit integer holds.
  const struct {
    core::Json options;
    std::string want;
  } cases[] = {
      {{{"algorithm", "AES-128-CCM"}, {"generate_key", true}},
       "encryption_options.algorithm is not configurable through this tool; new encrypted datasets use AES-256-GCM"},
      {{{"zz", 1}, {"Algorithm", 1}, {"generate_key", true}},
       "unknown encryption_options field \"Algorithm\" (allowed: generate_key, passphrase, key, pbkdf2iters)"},
      {{{"bad name", 1}, {"generate_key", true}},
       "unknown encryption_options field with invalid characters (allowed: generate_key, passphrase, key, "
       "pbkdf2iters)"},
      {{{"generate_key", "yes"}}, "encryption_options.generate_key must be a boolean"},
      {{{"passphrase", 12345678}}, "encryption_options.passphrase must be a string"},
      {{{"key", true}}, "encryption_options.key must be a string"},
      {{{"generate_key", false}, {"passphrase", ""}, {"key", ""}},
       "encryption_options requires exactly one of generate_key=true, passphrase or key"},
      {{{"generate_key", true}, {"key", key64}},
       "encryption_options accepts only one of generate_key=true, passphrase or key, not several"},
      {{{"passphrase", "1234567"}}, "passphrase must be at least 8 characters"},
      {{{"passphrase", pass8}}, "<no error>"},
      {{{"passphrase", std::string(513, 'p')}}, "passphrase must be at most 512 bytes (OpenZFS limit)"},
      {{{"passphrase", std::string(512, 'p')}}, "<no error>"},
      {{{"key", std::string(63, 'a')}}, "key must be exactly 64 hexadecimal characters"},
      {{{"key", std::string(63, 'a') + "g"}}, "key must be exactly 64 hexadecimal characters"},
      {{{"key", key64}}, "<no error>"},
      {{{"generate_key", false}, {"passphrase", "longenough"}}, "<no error>"},
      {{{"generate_key", true}, {"pbkdf2iters", 100000}}, "pbkdf2iters applies only to passphrase encryption"},
      {{{"passphrase", "longenough"}, {"pbkdf2iters", 100000}}, "<no error>"},
      {{{"passphrase", "longenough"}, {"pbkdf2iters", 99999}},
       "pbkdf2iters must be an integer of at least 100000 (Velmora 27.0 requires at least 1300000)"},
      {{{"passphrase", "longenough"}, {"pbkdf2iters", 150000.5}},
       "pbkdf2iters must be an integer of at least 100000 (Velmora 27.0 requires at least 1300000)"},
      {{{"passphrase", "longenough"}, {"pbkdf2iters", 2147483648.0}},
       "pbkdf2iters must be an integer of at least 100000 (Velmora 27.0 requires at least 1300000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    EXPECT_EQ(errorOf([&] { validateEncryptionOptions(c.options); }), c.want);
  }
}

// An error from the appliance may quote a secret in a different spelling from the one sent, so a
// plain search for the original is not enough.
TEST(RedactLiteralSecrets, RemovesPlainAndEscapedFormsInAnyCase) {
  const core::Json opts = {{"passphrase", "Sec\"ret<pw>"}, {"key", ""}};
  EXPECT_EQ(redactLiteralSecrets("bad: sec\"RET<PW> and {\"p\":\"Sec\\\"ret\\u003cpw\\u003e\"}", opts),
            "bad: [REDACTED] and {\"p\":\"[REDACTED]\"}");
  // The secret is matched literally. Read as a regular expression, "(a.b*)" would not match its
  // own parentheses and would leave them in the text.
  EXPECT_EQ(redactLiteralSecrets("nothing (a.b*) here", {{"passphrase", "(a.b*)"}}), "nothing [REDACTED] here");
  // Calls without encryption options pass null, which must leave the message as it is.
  EXPECT_EQ(redactLiteralSecrets("unchanged", nullptr), "unchanged");
  // A middleware that writes JSON with non-ASCII escaped, as Python does.
  EXPECT_EQ(redactLiteralSecrets(R"(bad passphrase "\u00dcn\u00efcode-pass-42")", {{"passphrase",
                                                                                    "\xC3\x9Cn\xC3\xAF"
                                                                                    "code-pass-42"}}),
            R"(bad passphrase "[REDACTED]")");
}

// Lists the datasets between the pool and the target, outermost first. Neither the pool nor the
// target is included, so "tank/a" has none.
TEST(DatasetAncestorNames, ListsIntermediateDatasets) {
  EXPECT_EQ(datasetAncestorNames("tank/a/b/c"), (std::vector<std::string>{"tank/a", "tank/a/b"}));
  EXPECT_TRUE(datasetAncestorNames("tank/a").empty());
}

// A caller with pools tank and backup and the datasets of a set.
void appliance(ScriptedCaller& caller, std::set<std::string> existing) {
  caller.Reply("pool.query", core::Json::array({{{"name", "tank"}}, {{"name", "backup"}}}));
  // The set is captured by value, because the handler runs long after this function and its
  // parameter are gone.
  caller.Handle("pool.dataset.query", [existing](const core::Json& params) {
    // The parameters start with the filter list: element 0 is that list, its element 0 the first
    // filter, and element 2 of the filter the name looked for.
    const std::string name = params[0][0][2].get<std::string>();
    // The handler answers with raw JSON text, one row for a known dataset and an empty list
    // otherwise.
    return existing.count(name) != 0 ? std::string(R"([{"name":")" + name + "\"}]") : std::string("[]");
  });
}

// Only tank/a exists, so creating tank/a/b/c would also create tank/a/b. The preview must say so,
// since the request itself merely carries create_ancestors=true.
TEST(CreateDatasetDryRun, ListsMissingAncestorsAndMasksSecrets) {
  ScriptedCaller caller;
  appliance(caller, {"tank/a"});
  const core::Json args = {{"name", "tank/a/b/c"},
                           {"dry_run", true},
                           {"encryption", true},
                           {"encryption_options", {{"passphrase", "hunter2hunter2"}, {"pbkdf2iters", 350000}}}};
  const core::Json reply = core::Parse(handleCreateDataset(bg(), caller, args));
  const core::Json& state = reply["current_state"];
  EXPECT_EQ(state["ancestors_to_create"], core::Json::array({"tank/a/b"}));
  EXPECT_EQ(state["estimated_path"], "/mnt/tank/a/b/c");
  EXPECT_TRUE(state.contains("ancestors_note"));
  // Comparing the text shows that the passphrase is masked in place while its key and the
  // iteration count remain, the latter written as 350000.0.
  EXPECT_EQ(state["payload"]["encryption_options"].dump(), R"({"passphrase":"[REDACTED]","pbkdf2iters":350000.0})");
  // The arguments leave inherit_encryption out; the payload sets it to false because the dataset
  // brings its own encryption.
  EXPECT_EQ(state["payload"]["inherit_encryption"], false);
  EXPECT_EQ(reply["dry_run"], true);
  EXPECT_EQ(reply["executed"], false);
  EXPECT_EQ(reply["planned_actions"][0]["description"], "Create dataset tank/a/b/c");
  // Runs the dry run a second time and searches the full reply, so a leak in any member is caught,
  // not just one in the payload.
  EXPECT_EQ(handleCreateDataset(bg(), caller, args).find("hunter2"), std::string::npos);
  EXPECT_TRUE(caller.ParamsOf("pool.dataset.create").empty());
  // The dataset itself, then tank/a and tank/a/b.
  EXPECT_EQ(caller.ParamsOf("pool.dataset.query").size(), 6u);
}

// With create_ancestors=false there is nothing to announce, so the parents are not looked up. The
// single query left is the one for the target itself.
TEST(CreateDatasetDryRun, WithoutAncestorsQueriesNoAncestor) {
  ScriptedCaller caller;
  appliance(caller, {});
  const core::Json reply = core::Parse(handleCreateDataset(
      bg(), caller,
      {{"name", "tank/a/b/c"}, {"type", "VOLUME"}, {"volsize", 1024}, {"create_ancestors", false}, {"dry_run", true}}));
  EXPECT_EQ(reply["current_state"]["ancestors_to_create"], core::Json::array());
  EXPECT_FALSE(reply["current_state"].contains("ancestors_note"));
  EXPECT_EQ(reply["current_state"]["payload"]["create_ancestors"], false);
  EXPECT_EQ(reply["current_state"]["estimated_path"], "/mnt/tank/a/b/c");
  EXPECT_EQ(caller.ParamsOf("pool.dataset.query").size(), 1u);
}

// The lookups stop a call before anything is created, and they do so with or without dry_run.
TEST(CreateDatasetPreflight, RefusesMissingPoolsAndExistingDatasets) {
  ScriptedCaller caller;
  appliance(caller, {"tank/x"});
  EXPECT_EQ(errorOf([&] {
              handleCreateDataset(bg(), caller, {{"name", "pool/x"}, {"dry_run", true}});
            }),
            "pool \"pool\" does not exist");
  EXPECT_EQ(errorOf([&] {
              handleCreateDataset(bg(), caller, {{"name", "tank/x"}});
            }),
            "dataset \"tank/x\" already exists");
  // If the lookup itself fails, the call must stop with that error. Treating the failure as "does
  // not exist" would go on to create a dataset on an unknown state.
  ScriptedCaller failing;
  failing.Reply("pool.query", core::Json::array({{{"name", "tank"}}}));
  failing.Fail("pool.dataset.query", "[EFAULT] broken");
  EXPECT_EQ(errorOf([&] {
              handleCreateDataset(bg(), failing, {{"name", "tank/x"}});
            }),
            "failed to check dataset tank/x: [EFAULT] broken");
  EXPECT_TRUE(caller.ParamsOf("pool.dataset.create").empty());
}

// The warning follows what the appliance reports as well as what was asked for. A passphrase given
// in the call gets the text about its loss. The inherited case asks for no encryption, but the
// created dataset is encrypted, so the general text appears.
TEST(CreateDataset, RepliesWithKeyBackupGuidance) {
  const struct {
    std::string name;
    core::Json args;
    core::Json created;
    std::string warning;  // empty: none
  } cases[] = {
      {"passphrase",
       {{"name", "tank/s"}, {"encryption", true}, {"encryption_options", {{"passphrase", "longenough"}}}},
       {{"id", "tank/s"}, {"name", "tank/s"}, {"encrypted", true}, {"key_loaded", true}},
       "IMPORTANT: Velmora does not store the passphrase and it cannot be recovered. If it is lost, the data on this "
       "dataset is lost."},
      {"inherited",
       {{"name", "tank/secret/b"}},
       {{"id", "tank/secret/b"}, {"encrypted", true}, {"key_loaded", false}},
       "IMPORTANT: This dataset is encrypted. Make sure its key or passphrase is backed up somewhere other than this "
       "system."},
      {"plain", {{"name", "tank/p"}}, {{"id", "tank/p"}, {"encrypted", false}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedCaller caller;
    appliance(caller, {});
    caller.Reply("pool.dataset.create", c.created);
    const core::Json reply = core::Parse(handleCreateDataset(bg(), caller, c.args));
    EXPECT_EQ(reply["success"], true);
    EXPECT_EQ(reply["dataset_id"], c.created["id"]);
    // key_loaded is passed on only when the appliance reports it as true; in the inherited case it
    // is false and must be absent.
    EXPECT_EQ(reply.contains("key_loaded"), c.created.value("key_loaded", false));
    EXPECT_EQ(reply.value("encryption_warning", ""), c.warning);
    // Exactly one create request for each call.
    ASSERT_EQ(caller.ParamsOf("pool.dataset.create").size(), 1u);
  }
}

// Masking must apply to what is shown and never to what is sent, or the dataset would be encrypted
// with the mask as its passphrase.
TEST(CreateDataset, SendsTheRealPassphraseAndScrubsItFromErrors) {
  ScriptedCaller caller;
  appliance(caller, {});
  // These expectations run inside the simulated create call, where the parameters can be seen
  // exactly as sent.
  caller.Handle("pool.dataset.create", [](const core::Json& params) -> std::string {
    EXPECT_EQ(params[0]["encryption_options"]["passphrase"], "Hunter2Hunter2");
    EXPECT_EQ(params[0]["encryption"], true);
    EXPECT_EQ(params[0]["inherit_encryption"], false);
    // The error repeats the passphrase in lower case in its message and in upper case in its
    // details, so both parts and both spellings have to be masked.
    throw velmora::APICallError("[EINVAL] passphrase hunter2hunter2 refused", 22, "pool.dataset.create", "[]",
                                "details: HUNTER2HUNTER2", "");
  });
  const core::Json args = {
      {"name", "tank/s"}, {"encryption", true}, {"encryption_options", {{"passphrase", "Hunter2Hunter2"}}}};
  // The API error's own text (message, details) with every form of the
  // passphrase removed.
  const std::string got = errorOf([&] { handleCreateDataset(bg(), caller, args); });
  EXPECT_EQ(got.rfind("failed to create dataset: ", 0), 0u) << got;
  EXPECT_NE(got.find("[EINVAL] passphrase [REDACTED] refused"), std::string::npos) << got;
  EXPECT_NE(got.find("details: [REDACTED]"), std::string::npos) << got;
  // Lowering the text first finds a leftover in any case, even half of the doubled word.
  EXPECT_EQ(core::ToLower(got).find("hunter2"), std::string::npos) << got;

  // The appliance now answers with a list. The reply has to be reported as unreadable, not taken
  // for a successful creation.
  caller.ReplyRaw("pool.dataset.create", "[1]");
  EXPECT_EQ(errorOf([&] { handleCreateDataset(bg(), caller, args); }),
            "failed to parse dataset response: reply is a list, not an object");
}

}  // namespace
}  // namespace tools

// Through CallTool against the simulated appliance.
#include "storage_fixture.h"

namespace storagetest {
namespace {

using DatasetTool = StorageTools;

// Sends the same arguments twice, first as a dry run and then for real, to show that the preview
// describes what the call does. tank/shares already exists, so projects is the one parent to
// create.
TEST_F(DatasetTool, DryRunChangesNothingAndTheCallCreatesExactlyThePlannedDataset) {
  const Json args = {{"name", "tank/shares/projects/2025"},
                     {"share_type", "SMB"},
                     {"compression", "LZ4"},
                     {"quota", 1099511627776LL},
                     {"encryption", true},
                     {"encryption_options", {{"passphrase", "a-long-passphrase"}}}};
  // A copy with dry_run added; args stays unchanged for the real call below.
  Json dry = args;
  dry["dry_run"] = true;
  const std::string previewText = call("create_dataset", dry);
  EXPECT_TRUE(changes().empty());
  // Searches the raw text before parsing, so that no member can hide the passphrase.
  EXPECT_EQ(previewText.find("a-long-passphrase"), std::string::npos);
  const Json preview = core::Parse(previewText);
  EXPECT_EQ(preview["current_state"]["ancestors_to_create"], Json::array({"tank/shares/projects"}));
  EXPECT_EQ(preview["current_state"]["payload"]["encryption_options"]["passphrase"], "[REDACTED]");

  // Unlike deleting a boot environment, this runs at once, without a confirmation token.
  const Json created = callJson("create_dataset", args);
  ASSERT_EQ(changes().size(), 1u);
  const Json sent = changes()[0].params[0];
  EXPECT_EQ(sent["name"], "tank/shares/projects/2025");
  EXPECT_EQ(sent["encryption_options"]["passphrase"], "a-long-passphrase");
  EXPECT_EQ(sent["quota"], 1099511627776LL);
  EXPECT_EQ(sent["create_ancestors"], true);
  EXPECT_EQ(created["success"], true);
  EXPECT_EQ(created["encrypted"], true);
  EXPECT_EQ(created["mountpoint"], "/mnt/tank/shares/projects/2025");
  EXPECT_EQ(created["encryption_warning"],
            "IMPORTANT: Velmora does not store the passphrase and it cannot be recovered. If it is lost, the data on "
            "this dataset is lost.");
  // The simulated appliance has kept the new dataset, so the same name is now refused.
  EXPECT_EQ(refusal("create_dataset", {{"name", "tank/shares/projects/2025"}}),
            "dataset \"tank/shares/projects/2025\" already exists");
}

// Faults that show in the arguments alone are reported without contacting the appliance. The
// lower-case type never gets as far as the payload builder: the registry's check answers first,
// with its own wording.
TEST_F(DatasetTool, RefusalsComeBeforeAnyMiddlewareCall) {
  EXPECT_EQ(refusal("create_dataset", {{"name", "tank/a b"}}),
            "dataset name contains invalid characters (only alphanumeric, /, _, ., - allowed)");
  EXPECT_EQ(refusal("create_dataset", {{"name", "tank/v"}, {"type", "VOLUME"}}),
            "volsize (in bytes) is required for VOLUME type");
  EXPECT_EQ(refusal("create_dataset", {{"name", "tank/v"}, {"type", "volume"}}),
            "invalid arguments for tool create_dataset: type must be one of \"FILESYSTEM\", \"VOLUME\"; nothing was "
            "executed");
  // Must stand before the next call, which has to query the pools to learn that nopool does not
  // exist.
  EXPECT_TRUE(sim_.Requests().empty());
  EXPECT_EQ(refusal("create_dataset", {{"name", "nopool/x"}, {"dry_run", true}}), "pool \"nopool\" does not exist");
  // An inherited encryption shows the general key-backup text.
  const Json inherited = callJson("create_dataset", {{"name", "tank/secure/inner"}});
  EXPECT_EQ(inherited["encryption_warning"],
            "IMPORTANT: This dataset is encrypted. Make sure its key or passphrase is backed up somewhere other than "
            "this system.");
}

}  // namespace
}  // namespace storagetest
