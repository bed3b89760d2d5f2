// The share query, the share path and name rules, and create_smb_share and
// create_nfs_share, through CallTool against the simulated appliance.
#include <gtest/gtest.h>

#include "sharing_fixture.h"

namespace sharingtest {
namespace {

// Expected both in dry-run previews and in the replies of real creations whenever the host name
// cannot be used.
const std::string kPlaceholderNote = "NAS hostname unavailable; NAS_HOSTNAME is a placeholder";

TEST_F(SharingTools, QuerySharesReadsTheAskedTypesThroughTheAllowLists) {
  Json all = callJson("query_shares");
  // Without a share_type both kinds are read, SMB first. The order matters to the failure case
  // further down, where the SMB error must stop the call.
  EXPECT_EQ(methods(), (std::vector<std::string>{"sharing.smb.query", "sharing.nfs.query"}));
  ASSERT_EQ(all["smb_shares"].size(), 3u);
  ASSERT_EQ(all["nfs_shares"].size(), 2u);
  const Json& docs = all["smb_shares"][1];
  EXPECT_EQ(docs["readonly"], true);
  EXPECT_EQ(docs["access_based_share_enumeration"], true);
  EXPECT_EQ(docs["audit"],
            Json({{"enable", true}, {"ignore_list", {"backup-operators"}}, {"watch_list", {"finance"}}}));
  EXPECT_EQ(docs["options"]["hostsallow"], Json({"192.168.10.0/24"}));
  // This field must not reach the caller, so a change to the SMB allow list has to keep it out.
  EXPECT_FALSE(all["smb_shares"][0].contains("auxsmbconf"));
  EXPECT_EQ(all["nfs_shares"][1]["maproot_user"], "nobody");
  // The first parameter is the filter list, left empty, and the second holds the options with the
  // select list. The sizes 12 and 15 below have to change together with the allow lists.
  Json select = sim_.RequestsFor("sharing.smb.query")[0].params;
  EXPECT_EQ(select[0], Json::array());
  EXPECT_EQ(select[1]["select"].size(), 12u);
  EXPECT_EQ(sim_.RequestsFor("sharing.nfs.query")[0].params[1]["select"].size(), 15u);

  sim_.ClearRequests();
  Json nfs = callJson("query_shares", {{"share_type", "nfs"}});
  EXPECT_EQ(methods(), std::vector<std::string>{"sharing.nfs.query"});
  EXPECT_FALSE(nfs.contains("smb_shares"));

  sharing_->smbShares.Replace(Json::array());
  // An asked type with no shares is shown as an empty array, and the type that was not asked for
  // has no key at all.
  EXPECT_EQ(callJson("query_shares", {{"share_type", "smb"}}), Json({{"smb_shares", Json::array()}}));

  // A failed SMB query ends the call before the NFS query.
  sim_.RemoveMethod("sharing.smb.query");
  sim_.ClearRequests();
  EXPECT_TRUE(refusal("query_shares").starts_with("failed to query SMB shares: API error"));
  EXPECT_EQ(methods(), std::vector<std::string>{"sharing.smb.query"});
  // The SMB method is still missing here, but a call for nfs alone never touches it and so reaches
  // the parse error of its own reply.
  sim_.SetFixture("sharing.nfs.query", "x");
  EXPECT_EQ(refusal("query_shares", {{"share_type", "nfs"}}),
            "failed to parse NFS shares: reply is a string, not a list of objects");
}

// Each path through both share tools: the refusal, or the path the payload
// carries (the cleaned path the rule approved).
TEST_F(SharingTools, SharePathRule) {
  // The rows separate two checks. "/mnt/./a" and "/mnt/../etc" are refused because the part right
  // after /mnt/ is no pool name. "/mnt/tank/../other" names a pool but cleans to /mnt/other,
  // outside /mnt/tank, and is refused although it is still below /mnt. "/mnt/tank/a/../b" cleans
  // to /mnt/tank/b and passes.
  struct Case {
    std::string path;
    std::string refusal;  // empty: accepted
    std::string sent;
  } cases[] = {
      {"EXTERNAL", "", "EXTERNAL"},
      {"external", "path must start with /mnt/ (got: external)", ""},
      {"/mnt", "path must start with /mnt/ (got: /mnt)", ""},
      {"mnt/tank", "path must start with /mnt/ (got: mnt/tank)", ""},
      {"/mnt/tank//a", "path cannot contain consecutive slashes", ""},
      {"/mnt/", "path must be under /mnt/<pool>", ""},
      {"/mnt/./a", "path must be under /mnt/<pool>", ""},
      {"/mnt/../etc", "path must be under /mnt/<pool>", ""},
      {"/mnt/tank/../other", "path must stay under /mnt/tank", ""},
      {"/mnt/tank/a/../../../etc", "path must stay under /mnt/tank", ""},
      {"/mnt/tank/a/../b", "", "/mnt/tank/b"},
      {"/mnt/tank/./a/", "", "/mnt/tank/a"},
      {"/mnt/tank/", "", "/mnt/tank"},
      {"/mnt/tank", "", "/mnt/tank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Both tools get the smallest argument set that is otherwise valid, so the path alone decides
    // the outcome.
    Json smb = {{"name", "s"}, {"path", c.path}, {"dry_run", true}};
    Json nfs = {{"path", c.path}, {"dry_run", true}};
    if (c.refusal.empty()) {
      EXPECT_EQ(callJson("create_smb_share", smb)["current_state"]["payload"]["path"], c.sent);
      Json preview = callJson("create_nfs_share", nfs);
      EXPECT_EQ(preview["current_state"]["payload"]["path"], c.sent);
      // The mount example must use the cleaned path, the same one the payload carries, or it would
      // name something other than the share.
      EXPECT_EQ(preview["current_state"]["mount_example"], "mount -t nfs nas01:" + c.sent + " /mnt/point");
    } else {
      // Accepted rows before this one have left their reads in the log. Clearing it lets the one
      // check below prove that neither tool sent anything for a refused path.
      sim_.ClearRequests();
      EXPECT_EQ(refusal("create_smb_share", smb), c.refusal);
      EXPECT_EQ(refusal("create_nfs_share", nfs), c.refusal);
      EXPECT_TRUE(methods().empty());
    }
  }
  // An empty path gets its own message and is not run through the /mnt/ prefix rule.
  EXPECT_EQ(refusal("create_nfs_share", {{"path", ""}}), "path is required");
}

TEST_F(SharingTools, ShareNameRuleAndRefusalOrder) {
  const std::string forbidden = "share name cannot contain: \\ / [ ] : | < > + = ; , * ? \"";
  std::string threeByte;
  // The limit of 80 is measured in bytes: these 30 characters would fit easily, but at three bytes
  // each they come to 90 and are refused.
  for (int i = 0; i < 30; ++i) threeByte += "\xE2\x82\xAC";  // 30 euro signs, 90 bytes
  // Reserved names match without regard to case, and the message repeats the name as it was typed:
  // "HOMES" is refused as 'HOMES'. The rows with two faults at once settle which one is reported.
  struct Case {
    Json args;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{{"name", std::string(80, 'n')}, {"path", "/mnt/tank/a"}}, ""},
      {{{"name", "team docs"}, {"path", "/mnt/tank/a"}}, ""},
      {{{"name", std::string(81, 'n')}, {"path", "/mnt/tank/a"}}, "share name cannot exceed 80 characters"},
      {{{"name", threeByte}, {"path", "/mnt/tank/a"}}, "share name cannot exceed 80 characters"},
      {{{"name", "a;b"}, {"path", "/mnt/tank/a"}}, forbidden},
      {{{"name", "q\""}, {"path", "/mnt/tank/a"}}, forbidden},
      {{{"name", "HOMES"}, {"path", "/mnt/tank/a"}}, "share name 'HOMES' is reserved and cannot be used"},
      {{{"name", "Printers"}, {"path", "/mnt/tank/a"}}, "share name 'Printers' is reserved and cannot be used"},
      {{{"name", "global"}, {"path", "/mnt/tank/a"}}, "share name 'global' is reserved and cannot be used"},
      // In order: name, path, the name rule, the path rule.
      {{{"name", ""}, {"path", ""}}, "name is required"},
      {{{"name", "homes"}, {"path", ""}}, "path is required"},
      {{{"name", "homes"}, {"path", "/etc"}}, "share name 'homes' is reserved and cannot be used"},
      {{{"name", "ok"}, {"path", "/etc"}}, "path must start with /mnt/ (got: /etc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = c.args;
    // The dry_run flag is set on refused rows too, so a preview has to apply the same rules as a
    // real creation.
    args["dry_run"] = true;
    sim_.ClearRequests();
    if (c.refusal.empty()) {
      // An accepted name goes into the payload unchanged, including the inner space of "team
      // docs".
      EXPECT_EQ(callJson("create_smb_share", args)["current_state"]["payload"]["name"], c.args["name"]);
    } else {
      EXPECT_EQ(refusal("create_smb_share", args), c.refusal);
      EXPECT_TRUE(methods().empty());
    }
  }
}

TEST_F(SharingTools, SMBPayloadWarningsAndNetworkPath) {
  // The arguments give hostsallow twice, as an empty list at the top and as a filled one inside
  // options, to show which of them survives in the payload.
  Json preview = callJson("create_smb_share", {{"name", "media2"},
                                               {"path", "/mnt/tank/media2"},
                                               {"readonly", false},
                                               {"hostsallow", Json::array()},
                                               {"hostsdeny", {"10.9.0.0/16"}},
                                               {"options", {{"hostsallow", {"10.1.0.0/16"}}, {"guestok", true}}},
                                               {"dry_run", true}});
  // The dry run reads the host name and the directory service, nothing else.
  EXPECT_EQ(methods(), (std::vector<std::string>{"system.info", "directoryservices.status"}));
  // The empty top-level hostsallow does not wipe the one in options, and the top-level hostsdeny
  // is folded in beside it. enabled is filled in as true, and a readonly of false is sent as given
  // instead of being dropped.
  Json want = {{"enabled", true},
               {"name", "media2"},
               {"options", {{"guestok", true}, {"hostsallow", {"10.1.0.0/16"}}, {"hostsdeny", {"10.9.0.0/16"}}}},
               {"path", "/mnt/tank/media2"},
               {"readonly", false}};
  EXPECT_EQ(preview["current_state"], Json({{"network_path", "\\\\nas01\\media2"}, {"payload", want}}));
  EXPECT_EQ(preview["planned_actions"][0]["description"], "Create SMB share media2");
  EXPECT_EQ(preview["planned_actions"][0]["target"], "sharing.smb.create");
  // The options' own hostsallow restricts; the default directory service
  // is a healthy Active Directory.
  EXPECT_EQ(preview["warnings"],
            Json({"Share allows read-write access",
                  "NOTICE: Active Directory is enabled - ensure ACLs are configured for domain users/groups"}));

  // With no directory service there are no notices, so the rows below see just the warnings that
  // the share's own arguments cause.
  sharing_->directory.Use(sim::NoDirectoryService());
  // A deny list alone does not count as a restriction, so the first row still warns. It also shows
  // that an unset browsable acts as true and that an unset readonly gives no read-write warning;
  // that one needs an explicit false. An allow list silences the visibility warning, which leaves
  // null.
  struct Case {
    Json args;
    Json warnings;
  } cases[] = {
      {{{"hostsdeny", {"10.0.0.0/8"}}},
       {"Share will be visible and accessible from any network host (browsable=true, no hostsallow restrictions)"}},
      {{{"browsable", true}, {"readonly", true}},
       {"Share will be visible and accessible from any network host (browsable=true, no hostsallow restrictions)"}},
      {{{"browsable", false}, {"readonly", false}}, {"Share allows read-write access"}},
      {{{"hostsallow", {"10.0.0.5"}}}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = c.args;
    // The row's arguments are completed here; the name and path are the same for all rows and play
    // no part in the warnings.
    args.update({{"name", "n"}, {"path", "/mnt/tank/n"}, {"dry_run", true}});
    EXPECT_EQ(callJson("create_smb_share", args)["warnings"], c.warnings);
  }
}

TEST_F(SharingTools, SMBShareIsCreated) {
  // The path holds a step back on purpose: /mnt/tank/shares/x/../projects has to be sent and
  // reported as /mnt/tank/shares/projects.
  Json reply = callJson("create_smb_share", {{"name", "projects"},
                                             {"path", "/mnt/tank/shares/x/../projects"},
                                             {"comment", "Project files"},
                                             {"audit", {{"enable", true}, {"watch_list", {"eng"}}}}});
  const std::vector<sim::Request> sent = sim_.RequestsFor("sharing.smb.create");
  ASSERT_EQ(sent.size(), 1u);
  // Just the given arguments and enabled are sent. Options the caller left out, such as readonly
  // or browsable, are absent from the payload, so the appliance's own defaults apply.
  EXPECT_TRUE(SameJson(sent[0].params, Json::array({{{"name", "projects"},
                                                     {"path", "/mnt/tank/shares/projects"},
                                                     {"enabled", true},
                                                     {"comment", "Project files"},
                                                     {"audit", {{"enable", true}, {"watch_list", {"eng"}}}}}})));
  // Neither id nor purpose was in the payload, yet both are in the reply. The audit settings were
  // sent but are not repeated here.
  EXPECT_EQ(reply, Json({{"comment", "Project files"},
                         {"enabled", true},
                         {"id", 4},
                         {"name", "projects"},
                         {"network_path", "\\\\nas01\\projects"},
                         {"note", "Share is now accessible over the network. You may need to configure permissions."},
                         {"path", "/mnt/tank/shares/projects"},
                         {"purpose", "DEFAULT_SHARE"},
                         {"success", true}}));
  // Three shares exist before the creation, so the new one is the fourth, at index 3. It stays
  // stored, which is why the later attempt with the name "PROJECTS" is refused as existing
  // although the case differs.
  Json listed = callJson("query_shares", {{"share_type", "smb"}})["smb_shares"];
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3]["audit"]["watch_list"], Json({"eng"}));

  // The middleware's refusal, and a reply that is no object.
  EXPECT_TRUE(refusal("create_smb_share", {{"name", "PROJECTS"}, {"path", "/mnt/tank/p"}})
                  .starts_with("failed to create SMB share: API error: [EEXIST]"));
  // The call itself succeeds here, but a list cannot be read as the created share, so the tool
  // reports a parse failure instead of success.
  sim_.SetFixture("sharing.smb.create", Json::array());
  EXPECT_EQ(refusal("create_smb_share", {{"name", "p2"}, {"path", "/mnt/tank/p"}}),
            "failed to parse SMB share response: reply is a list, not an object");
}

TEST_F(SharingTools, HostNameFallsBackToThePlaceholder) {
  // Space around the name is trimmed, so "  nas-east \t" becomes nas-east. A name with an inner
  // space or a backslash, an empty one, a number, or a reply that is no object gives the
  // placeholder, and the call goes on.
  struct Case {
    Json info;
    std::string host;
  } cases[] = {
      {{{"hostname", "  nas-east \t"}}, "nas-east"}, {{{"hostname", "nas east"}}, "NAS_HOSTNAME"},
      {{{"hostname", "a\\b"}}, "NAS_HOSTNAME"},      {{{"hostname", ""}}, "NAS_HOSTNAME"},
      {{{"hostname", 7}}, "NAS_HOSTNAME"},           {"not an object", "NAS_HOSTNAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.dump());
    sim_.SetFixture("system.info", c.info);
    Json smb = callJson("create_smb_share", {{"name", "s"}, {"path", "/mnt/tank/s"}, {"dry_run", true}});
    EXPECT_EQ(smb["current_state"]["network_path"], "\\\\" + c.host + "\\s");
    Json nfs = callJson("create_nfs_share", {{"path", "/mnt/tank/s"}, {"dry_run", true}});
    EXPECT_EQ(nfs["current_state"]["mount_example"], "mount -t nfs " + c.host + ":/mnt/tank/s /mnt/point");
    // The note must appear exactly when the placeholder is used, so that a caller is told to
    // replace the name and is not bothered otherwise.
    const bool placeholder = c.host == "NAS_HOSTNAME";
    EXPECT_EQ(smb["current_state"].contains("hostname_note"), placeholder);
    // value() returns the empty string when the key is absent, so this one comparison covers both
    // the note's text and its absence.
    EXPECT_EQ(nfs["current_state"].value("hostname_note", ""), placeholder ? kPlaceholderNote : "");
  }
  // These two calls are real creations, not previews. Failing to learn the host name must not stop
  // them, since it is needed only for the paths shown to the user.
  sim_.RemoveMethod("system.info");
  Json smb = callJson("create_smb_share", {{"name", "s"}, {"path", "/mnt/tank/s"}});
  EXPECT_EQ(smb["network_path"], "\\\\NAS_HOSTNAME\\s");
  EXPECT_EQ(smb["hostname_note"], kPlaceholderNote);
  Json nfs = callJson("create_nfs_share", {{"path", "/mnt/tank/s"}});
  EXPECT_EQ(nfs["hostname_note"], kPlaceholderNote);
}

TEST_F(SharingTools, NFSNetworkAndHostEntries) {
  struct Case {
    Json args;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {{{"networks", {"192.168.1.0/24", "lan/16"}}}, ""},  // the network part is not checked
      {{{"networks", {"192.168.1.0"}}},
       "invalid network CIDR '192.168.1.0': CIDR must be in format 'network/mask' (e.g., 192.168.1.0/24)"},
      {{{"networks", {"10.0.0.0/8", "1/2/3"}}}, "invalid network CIDR '1/2/3': CIDR must be in format 'network/mask'"},
      {{{"networks", {"10.0.0.0/2x"}}}, "invalid network CIDR '10.0.0.0/2x': CIDR mask must be a number (e.g., /24)"},
      {{{"networks", {"10.0.0.0/"}}}, "invalid network CIDR '10.0.0.0/': CIDR mask must be a number (e.g., /24)"},
      {{{"networks", {""}}}, "invalid network CIDR '': CIDR cannot be empty"},
      {{{"hosts", {"client.lan", "10.0.0.7"}}}, ""},
      {{{"hosts", {"bad host"}}}, "invalid host 'bad host': host cannot contain quotes or spaces"},
      {{{"hosts", {"it's"}}}, "invalid host 'it's': host cannot contain quotes or spaces"},
      {{{"hosts", {""}}}, "invalid host '': host cannot be empty"},
      // The path is checked first, then the networks, then the hosts.
      {{{"path", "/etc"}, {"networks", {"x"}}}, "path must start with /mnt/ (got: /etc)"},
      {{{"networks", {"x"}}, {"hosts", {"a b"}}},
       "invalid network CIDR 'x': CIDR must be in format 'network/mask' (e.g., 192.168.1.0/24)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // The defaults come first and the row is merged over them, which lets the row with "/etc"
    // replace the valid path.
    Json args = {{"path", "/mnt/tank/n"}, {"dry_run", true}};
    args.update(c.args);
    if (c.refusal.empty()) {
      Json payload = callJson("create_nfs_share", args)["current_state"]["payload"];
      // Only the keys of the row are compared, so the lists must arrive unchanged while fields the
      // tool adds, such as enabled, are ignored.
      for (const auto& [key, value] : c.args.items()) EXPECT_EQ(payload[key], value);
    } else {
      sim_.ClearRequests();
      EXPECT_EQ(refusal("create_nfs_share", args), c.refusal);
      EXPECT_TRUE(methods().empty());
    }
  }
}

TEST_F(SharingTools, NFSWarningsAndRootMapping) {
  sharing_->directory.Use(sim::NoDirectoryService());
  const std::string any = "Share will be accessible from any network/host (no network or host restrictions)";
  const std::string rw = "Share allows read-write access";
  // Unlike readonly for SMB, an unset ro already counts as read-write and warns. The names root
  // and wheel match in any case: "ROOT" with "wheel" turns squashing off, while root alone or
  // "Wheel" alone is still a squash, to uid 0 or gid 0. When mapall_user is set, it is described
  // and maproot_user is not.
  struct Case {
    Json args;
    std::vector<std::string> warnings;
  } cases[] = {
      {Json::object(), {any, rw, "Root clients are squashed to nobody (root_squash)"}},
      {{{"ro", false}, {"networks", {"10.0.0.0/8"}}}, {rw, "Root clients are squashed to nobody (root_squash)"}},
      {{{"ro", true}, {"hosts", {"h"}}, {"maproot_user", "ROOT"}, {"maproot_group", "wheel"}},
       {"maproot maps root clients to local root (no_root_squash); root clients will have root access"}},
      {{{"ro", true}, {"hosts", {"h"}}, {"maproot_user", "root"}},
       {"Root clients are mapped to uid 0 (root_squash), so they keep root file access"}},
      {{{"ro", true}, {"hosts", {"h"}}, {"maproot_user", "nobody"}, {"maproot_group", "nogroup"}},
       {"Root clients are mapped to nobody / nogroup (root_squash)"}},
      {{{"ro", true}, {"hosts", {"h"}}, {"maproot_group", "Wheel"}},
       {"Root clients are mapped to gid 0 (root_squash)"}},
      {{{"ro", true}, {"hosts", {"h"}}, {"mapall_user", "root"}, {"maproot_user", "nobody"}},
       {"All client users are mapped to uid 0 (all_squash), so every client has root file access"}},
      {{{"ro", true}, {"hosts", {"h"}}, {"mapall_group", "guests"}},
       {"All client users are mapped to guests (all_squash)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    Json args = {{"path", "/mnt/tank/n"}, {"dry_run", true}};
    // Most rows set ro and a host, which removes the two access warnings and leaves the text about
    // root mapping on its own.
    args.update(c.args);
    EXPECT_EQ(callJson("create_nfs_share", args)["warnings"], Json(c.warnings));
  }

  // The directory-service notices come last.
  sharing_->directory.Use(sim::LdapWithBindCredentials());
  Json preview =
      callJson("create_nfs_share", {{"path", "/mnt/tank/n"}, {"ro", true}, {"hosts", {"h"}}, {"dry_run", true}});
  // The order is part of the comparison: the share's own warnings come before the notice, as in
  // the SMB preview.
  EXPECT_EQ(preview["warnings"],
            Json({"Root clients are squashed to nobody (root_squash)",
                  "NOTICE: LDAP is enabled - ensure POSIX attributes are configured for LDAP users"}));
}

// The mount example is one shell word per host and path: characters a
// shell would interpret are quoted, ordinary paths print as they are.
TEST_F(SharingTools, NFSMountExampleIsSafeToPaste) {
  // Host and path are quoted apart from each other, with the colon between them left bare. A
  // single quote cannot stand inside single quotes, so it's becomes 'it'\''s': close the quoted
  // part, add an escaped quote, open a new one.
  struct Case {
    std::string path;
    std::string mount;
  } cases[] = {
      {"/mnt/tank/shares/data-1.2_x", "mount -t nfs nas01:/mnt/tank/shares/data-1.2_x /mnt/point"},
      {"/mnt/tank/my share", "mount -t nfs nas01:'/mnt/tank/my share' /mnt/point"},
      {"/mnt/tank/a;reboot", "mount -t nfs nas01:'/mnt/tank/a;reboot' /mnt/point"},
      {"/mnt/tank/$(id)", "mount -t nfs nas01:'/mnt/tank/$(id)' /mnt/point"},
      {"/mnt/tank/`id`", "mount -t nfs nas01:'/mnt/tank/`id`' /mnt/point"},
      {"/mnt/tank/a&b|c", "mount -t nfs nas01:'/mnt/tank/a&b|c' /mnt/point"},
      {"/mnt/tank/it's", "mount -t nfs nas01:'/mnt/tank/it'\\''s' /mnt/point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Json preview = callJson("create_nfs_share", {{"path", c.path}, {"dry_run", true}});
    EXPECT_EQ(preview["current_state"]["mount_example"], c.mount);
    // Quoting belongs to the example alone. The payload must hold the raw path, or the share would
    // be created for a name that contains the quotes.
    EXPECT_EQ(preview["current_state"]["payload"]["path"], c.path);
  }
  // This name has no space or backslash, so it is accepted as a host name and does not fall back
  // to the placeholder. The quoting has to cover the host as well as the path.
  sim_.SetFixture("system.info", {{"hostname", "nas$(x)"}});
  EXPECT_EQ(
      callJson("create_nfs_share", {{"path", "/mnt/tank/a"}, {"dry_run", true}})["current_state"]["mount_example"],
      "mount -t nfs 'nas$(x)':/mnt/tank/a /mnt/point");
}

TEST_F(SharingTools, NFSShareIsCreated) {
  Json reply = callJson("create_nfs_share", {{"path", "/mnt/tank/exports/lab"},
                                             {"comment", "Lab data"},
                                             {"ro", true},
                                             {"networks", {"10.20.0.0/16"}},
                                             {"security", Json::array()},
                                             {"maproot_user", "nobody"}});
  const std::vector<sim::Request> sent = sim_.RequestsFor("sharing.nfs.create");
  ASSERT_EQ(sent.size(), 1u);
  // The empty security list is left out of the payload instead of being sent as an empty array,
  // while the other arguments go through as given.
  EXPECT_TRUE(SameJson(sent[0].params, Json::array({{{"path", "/mnt/tank/exports/lab"},
                                                     {"enabled", true},
                                                     {"comment", "Lab data"},
                                                     {"ro", true},
                                                     {"networks", {"10.20.0.0/16"}},
                                                     {"maproot_user", "nobody"}}})));
  // The reply gives the ro argument under the name read_only. The networks and the root mapping
  // are not repeated in it.
  EXPECT_EQ(reply, Json({{"comment", "Lab data"},
                         {"enabled", true},
                         {"id", 3},
                         {"mount_example", "mount -t nfs nas01:/mnt/tank/exports/lab /mnt/point"},
                         {"note",
                          "NFS share is now accessible. Ensure NFS service is running and firewall allows NFS "
                          "traffic."},
                         {"path", "/mnt/tank/exports/lab"},
                         {"read_only", true},
                         {"success", true}}));
  // Two exports exist beforehand, so the new one is third. Reading it back shows that the networks
  // were stored, and the next call, with the same path and network, is refused because of it.
  Json listed = callJson("query_shares", {{"share_type", "nfs"}})["nfs_shares"];
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2]["networks"], Json({"10.20.0.0/16"}));

  EXPECT_TRUE(refusal("create_nfs_share", {{"path", "/mnt/tank/exports/lab"}, {"networks", {"10.20.0.0/16"}}})
                  .starts_with("failed to create NFS share: API error: [EEXIST]"));
  // As with SMB, a creation whose reply cannot be read is reported as a parse failure, not as
  // success.
  sim_.SetFixture("sharing.nfs.create", "done");
  EXPECT_EQ(refusal("create_nfs_share", {{"path", "/mnt/tank/x"}}),
            "failed to parse NFS share response: reply is a string, not an object");
}

}  // namespace
}  // namespace sharingtest
