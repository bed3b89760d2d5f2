// Kept values: paths, markers, the restore and its guards, comparisons.
#include "families/common/kept_values.h"

#include <gtest/gtest.h>

#include "support/error_of.h"

namespace kept {
namespace {

using core::Json;

// Covers the functions that let a client send a redacted config back without losing its secrets. A
// ValuePath names one place in a JSON value; masking writes the marker there, and the restore
// swaps exact markers for stored text and reports the kept paths. checkKeptValues then refuses a
// kept path whose entry now belongs to, or points at, something else. The last test covers the
// comparisons of values and storage locations. The tests work on plain JSON literals, and errorOf
// turns a thrown error into its text, with an empty string when nothing is thrown.
const std::string kMark = "[REDACTED]";

using testsupport::errorOf;

TEST(ValuePath, TextFormAndLookups) {
  const ValuePath p = ValuePath{}.append("storage").append("data").append(int64_t{0}).append("path");
  EXPECT_EQ(p.String(), "storage.data[0].path");
  EXPECT_EQ(ValuePath{}.append(int64_t{0}).append("a").String(), "[0].a");
  EXPECT_EQ(ValuePath{}.String(), "");
  // data is a list of one object whose path is null, so the lookups below must tell a null that is
  // present from a path that is absent.
  const Json v = {{"storage", {{"data", {{{"path", nullptr}}}}}}};
  ASSERT_NE(getValuePath(v, p), nullptr);
  EXPECT_TRUE(getValuePath(v, p)->is_null());
  // storage is an object, so an index step into it finds nothing and gives a null pointer instead
  // of an error.
  EXPECT_EQ(getValuePath(v, ValuePath{}.append("storage").append(int64_t{0})), nullptr);
  // The second path does not exist in v: masking skips it and must not create the key.
  const Json masked = maskValuePaths(v, {p, ValuePath{}.append("nothing")});
  EXPECT_EQ(*getValuePath(masked, p), kMark);
  EXPECT_TRUE(getValuePath(v, p)->is_null());  // the input is untouched
  EXPECT_FALSE(masked.contains("nothing"));
}

TEST(FindRedactionMarker, KeysInByteOrderThenIndexes) {
  // b is written first and holds an exact marker, yet a is visited first, and a marker at the end
  // of longer text counts too, so the answer is a[1].
  const Json v = {{"b", kMark}, {"a", {"plain", "ends with " + kMark}}};
  EXPECT_EQ(findRedactionMarker(v)->String(), "a[1]");
  EXPECT_FALSE(findRedactionMarker(Json{{"a", 1}, {"b", {true, nullptr}}}).has_value());
}

TEST(Restore, KeepsStoredTextBehindExactMarkersOnly) {
  // The stored text of same contains the marker itself. Sending it back unchanged is no request to
  // keep anything, so it passes and is not among the kept paths.
  const Json stored = {{"b", {{"x", "sx"}}}, {"a", {{"y", "sy"}}}, {"list", {"one", "two"}}, {"same", "pre " + kMark}};
  const Restored r = restoreRedactedValues(
      {{"b", {{"x", kMark}}}, {"a", {{"y", kMark}}}, {"list", {"one", kMark}}, {"same", "pre " + kMark}}, &stored);
  EXPECT_EQ(valuePathNames(r.kept), (std::vector<std::string>{"a.y", "b.x", "list[1]"}));
  EXPECT_EQ(r.values["b"]["x"], "sx");
  EXPECT_EQ(r.values["list"][1], "two");
  EXPECT_EQ(r.values["same"], "pre " + kMark);

  // Without markers nothing has to be looked up, so a missing stored object is no error.
  const Json plain = {{"a", 1}};
  EXPECT_EQ(restoreRedactedValues(plain, nullptr).values, plain);

  struct Case {
    std::string name;
    Json provided;
    const Json* stored;
    std::string want;
  };
  // Each key fails in its own way: p is not text, e is empty, l is a list whose length the cases
  // change, and t differs from the text sent.
  const Json numbers = {{"p", 5}, {"e", ""}, {"l", {"a", "b"}}, {"t", "other"}};
  const std::string none =
      " is the redaction marker [REDACTED], but the current app config has no non-empty text value at that path to "
      "keep; send the real value instead (omitting it may clear it)";
  // List elements are matched by index only while both lists have the same length. A lone marker
  // at l[0] is therefore refused although the stored list has "a" there: after a removal the index
  // may mean another element.
  const std::vector<Case> cases = {
      {"no stored object", {{"p", kMark}}, nullptr, "values.p" + none},
      {"stored number", {{"p", kMark}}, &numbers, "values.p" + none},
      {"stored empty text", {{"e", kMark}}, &numbers, "values.e" + none},
      {"list length changed", {{"l", {"a", "b", kMark}}}, &numbers, "values.l[2]" + none},
      {"list element of a longer list", {{"l", {kMark}}}, &numbers, "values.l[0]" + none},
      {"marker in longer text",
       {{"t", "x" + kMark}},
       &numbers,
       "values.t contains the redaction marker [REDACTED] inside a longer value; only a value that is exactly the "
       "marker can be kept at its stored value, so send the full real value instead"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { restoreRedactedValues(c.provided, c.stored); }), c.want) << c.name;
  }
}

TEST(Guards, RefuseMarkersThatNoLongerPointAtTheSameSecret) {
  const ValuePath pw = ValuePath{}.append("mail").append(int64_t{0}).append("password");
  const Json stored = {{"mail", {{{"name", "out"}, {"host", "smtp.lan"}, {"password", "s3cret"}, {"port", 25}}}}};
  // Changes one field of the entry in a copy of stored, so each check below differs from the
  // stored config in that field alone.
  auto with = [&](const char* key, Json value) {
    Json next = stored;
    next["mail"][0][key] = std::move(value);
    return next;
  };
  // A new port leaves the name and host as they were, so the password may be kept.
  EXPECT_EQ(errorOf([&] { checkKeptValues({pw}, stored, with("port", 587)); }), "");
  const std::string entry =
      "values.mail[0].password is the redaction marker [REDACTED], but its entry mail[0] changes ";
  EXPECT_EQ(errorOf([&] { checkKeptValues({pw}, stored, with("name", "in")); }),
            entry +
                "its name field, so the stored value belongs to a different entry and is not kept; send the real "
                "value instead, or keep name unchanged");
  // Where the secret goes counts like who it belongs to.
  EXPECT_EQ(errorOf([&] { checkKeptValues({pw}, stored, with("host", "evil.example")); }),
            entry +
                "its host field, so the stored value belongs to a different entry and is not kept; send the real "
                "value instead, or keep host unchanged");

  // Even with nothing changed, a path that is not redacted on reading cannot be kept: a marker
  // there did not come from the masked config.
  const ValuePath port = ValuePath{}.append("mail").append(int64_t{0}).append("port");
  EXPECT_EQ(errorOf([&] { checkKeptValues({port}, stored, stored); }),
            "values.mail[0].port is the redaction marker [REDACTED], but get_app_config does not redact the stored "
            "value at that path, so it cannot be kept; send the real value instead");
}

TEST(Guards, StorageEntriesKeepTheirLocationGuard) {
  const ValuePath pw = ValuePath{}.append("storage").append("share").append("cifs_config").append("password");
  const Json stored = {
      {"storage",
       {{"share", {{"type", "cifs"}, {"cifs_config", {{"server", "nas1"}, {"path", "/a"}, {"password", "s"}}}}}}}};
  // The password stays under the same path, but server moves from nas1 to nas2. The error names
  // the whole entry, storage.share, rather than its cifs_config.
  Json moved = stored;
  moved["storage"]["share"]["cifs_config"]["server"] = "nas2";
  EXPECT_EQ(errorOf([&] { checkKeptValues({pw}, stored, stored); }), "");
  EXPECT_EQ(errorOf([&] { checkKeptValues({pw}, stored, moved); }),
            "values.storage.share.cifs_config.password is the redaction marker [REDACTED], but the storage entry "
            "storage.share changes type or location, so its stored value is not kept; send the real value for the new "
            "location");
}

TEST(Comparisons, ValuesAndStorageLocations) {
  // Key order does not matter to equality, and a JSON null equals an absent value.
  const Json a = {{"x", 1}, {"y", 2}}, b = {{"y", 2}, {"x", 1}}, null = nullptr;
  EXPECT_TRUE(jsonValuesEqual(&a, &b));
  EXPECT_TRUE(jsonValuesEqual(&null, nullptr));
  EXPECT_FALSE(jsonValuesEqual(&a, nullptr));
  struct Case {
    Json entry;
    std::string want;
  };
  // An entry without a usable location falls back to its type. An ACL path wins over the plain
  // path only when it is not empty, names are quoted with escapes, and the smb row shows that its
  // password stays out of the text.
  const std::vector<Case> cases = {
      {{{"type", "nfs"}, {"nfs_config", Json::object()}}, "nfs"},
      {{{"type", "nfs"}, {"nfs_config", {{"server", "s"}, {"path", "/p"}}}}, "nfs s:/p"},
      {{{"type", "host_path"},
        {"host_path_config", {{"acl_enable", true}, {"acl", {{"path", ""}}}, {"path", "/mnt/a"}}}},
       "/mnt/a"},
      {{{"type", "host_path"}, {"host_path_config", {{"acl_enable", true}, {"acl", {{"path", "/mnt/b"}}}}}}, "/mnt/b"},
      {{{"type", "zq_volume"}, {"zq_volume_config", {{"dataset_name", "d\"x"}}}}, "zq_volume \"d\\\"x\""},
      {{{"type", "tmpfs"}}, "tmpfs"},
      {{{"type", "smb"}, {"smb_config", {{"server", "h"}, {"share", "s"}, {"password", "p"}}}}, "smb server=h share=s"},
      {{{"type", "cifs"}, {"cifs_config", {{"server", "h"}, {"path", "/p"}, {"url", "smb://h/p"}}}},
       "cifs h:/p url=smb://h/p"},
      {{{"type", "webdav"}, {"webdav_config", {{"endpoint", "https://d"}, {"port", 443}}}},
       "webdav endpoint=https://d"},
      {{{"type", 3}}, "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(storageEntryLocation(&c.entry), c.want) << c.entry.dump();
  // An absent entry has an empty location, which differs from that of a present one, so removing
  // an entry counts as a change.
  EXPECT_EQ(storageEntryLocation(nullptr), "");
  EXPECT_TRUE(storageLocationUnchanged(&cases[1].entry, &cases[1].entry));
  EXPECT_FALSE(storageLocationUnchanged(&cases[1].entry, nullptr));
}

}  // namespace
}  // namespace kept
