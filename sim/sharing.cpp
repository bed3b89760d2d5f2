#include "sharing.h"

#include <algorithm>
#include <cctype>

#include "appliance.h"

namespace sim {
namespace {

using core::Json;

Json defaultSmbShares() {
  return Json::parse(R"json([
    {"id": 1, "purpose": "DEFAULT_SHARE", "path": "/mnt/tank/shares/media", "name": "media",
     "comment": "Family media", "enabled": true, "readonly": false, "browsable": true,
     "access_based_share_enumeration": false, "locked": false,
     "audit": {"enable": false, "watch_list": [], "ignore_list": []},
     "options": {"aapl_name_mangling": false, "recyclebin": true, "hostsallow": [], "hostsdeny": [],
                 "guestok": false, "streams": true, "durablehandle": true, "shadowcopy": true, "fsrvp": false,
                 "home": false, "acl": true, "afp": false, "timemachine": false, "timemachine_quota": 0,
                 "vuid": null, "auto_snapshot": false, "auto_dataset_creation": false,
                 "dataset_naming_schema": null, "grace_period": null, "auto_quota": 0, "remote_path": null,
                 "path_suffix": null},
     "auxsmbconf": "vfs objects = catia fruit streams_xattr"},
    {"id": 2, "purpose": "DEFAULT_SHARE", "path": "/mnt/tank/shares/docs", "name": "docs",
     "comment": "Team documents (read-only archive)", "enabled": true, "readonly": true, "browsable": false,
     "access_based_share_enumeration": true, "locked": false,
     "audit": {"enable": true, "watch_list": ["finance"], "ignore_list": ["backup-operators"]},
     "options": {"hostsallow": ["192.168.10.0/24"], "hostsdeny": ["ALL"], "guestok": false, "recyclebin": false}},
    {"id": 3, "purpose": "DEFAULT_SHARE", "path": "/mnt/tank/shares/public", "name": "public",
     "comment": "Guest drop box", "enabled": true, "readonly": false, "browsable": true,
     "access_based_share_enumeration": false, "locked": false,
     "audit": {"enable": false, "watch_list": [], "ignore_list": []},
     "options": {"guestok": true, "hostsallow": [], "hostsdeny": []}}
  ])json");
}

Json defaultNfsShares() {
  return Json::parse(R"json([
    {"id": 1, "path": "/mnt/backup/replica", "aliases": [], "comment": "Read-only replica export",
     "networks": ["192.168.10.0/24"], "hosts": [], "ro": true, "maproot_user": null, "maproot_group": null,
     "mapall_user": null, "mapall_group": null, "security": [], "enabled": true, "expose_snapshots": false,
     "locked": false},
    {"id": 2, "path": "/mnt/tank/shares/media", "aliases": [], "comment": "Media for the players",
     "networks": [], "hosts": ["10.0.0.21", "player.lan"], "ro": false, "maproot_user": "nobody",
     "maproot_group": "nogroup", "mapall_user": null, "mapall_group": null, "security": ["SYS"],
     "enabled": true, "expose_snapshots": true, "locked": false}
  ])json");
}

Json defaultCertificates() {
  return Json::parse(R"json([
    {"id": 1, "name": "velmora_default", "type": 8, "from": "Mon Jan  6 10:00:00 2025",
     "until": "Sat Feb  6 10:00:00 2027", "issuer": "velmora", "common": "nas01",
     "certificate": "-----BEGIN CERTIFICATE-----\nMIIBsimDEFAULT\n-----END CERTIFICATE-----\n",
     "privatekey": "-----BEGIN PRIVATE KEY-----\nMIIEsimDEFAULTKEY\n-----END PRIVATE KEY-----\n"},
    {"id": 4, "name": "ldap-client", "type": 8, "from": "Tue Mar  4 08:00:00 2025",
     "until": "Thu Mar  4 08:00:00 2027", "issuer": "Corp Issuing CA", "common": "nas01.corp.example.com",
     "certificate": "-----BEGIN CERTIFICATE-----\nMIIBsimLDAP\n-----END CERTIFICATE-----\n",
     "privatekey": "-----BEGIN PRIVATE KEY-----\nMIIEsimLDAPKEY\n-----END PRIVATE KEY-----\n"}
  ])json");
}

Json status(Json type, Json state, Json message) {
  return {{"type", std::move(type)}, {"status", std::move(state)}, {"status_msg", std::move(message)}};
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

int64_t nextId(const Json& rows) {
  int64_t id = 0;
  for (const Json& r : rows) {
    if (r.contains("id") && r["id"].is_number()) id = std::max(id, r["id"].get<int64_t>());
  }
  return id + 1;
}

// The created row: the middleware's defaults under the caller's members.
Json created(Json defaults, const Json& data) {
  for (const auto& [k, v] : data.items()) defaults[k] = v;
  return defaults;
}

Json dataParam(const Json& params, const std::string& method) {
  if (!params.is_array() || params.empty() || !params[0].is_object()) {
    throw MiddlewareError("EINVAL", method + ": data must be an object", 22);
  }
  return params[0];
}

Json createSmbShare(Sharing& s, const Json& params) {
  const Json data = dataParam(params, "sharing.smb.create");
  const std::string name = data.value("name", "");
  const std::string path = data.value("path", "");
  if (name.empty()) throw MiddlewareError("EINVAL", "sharing.smb.create.name: Field required", 22);
  if (path.empty()) throw MiddlewareError("EINVAL", "sharing.smb.create.path: Field required", 22);
  return s.smbShares.Change([&](Json& rows) {
    for (const Json& r : rows) {
      if (lower(r.value("name", "")) == lower(name)) {
        throw MiddlewareError("EEXIST", "sharing.smb.create.name: Share with this name already exists.", 17);
      }
    }
    Json defaults = {{"id", nextId(rows)},
                     {"purpose", "DEFAULT_SHARE"},
                     {"path", path},
                     {"name", name},
                     {"comment", ""},
                     {"enabled", true},
                     {"readonly", false},
                     {"browsable", true},
                     {"access_based_share_enumeration", false},
                     {"locked", false},
                     {"audit", {{"enable", false}, {"watch_list", Json::array()}, {"ignore_list", Json::array()}}},
                     {"options", Json::object()}};
    Json row = created(std::move(defaults), data);
    rows.push_back(row);
    return row;
  });
}

Json createNfsShare(Sharing& s, const Json& params) {
  const Json data = dataParam(params, "sharing.nfs.create");
  const std::string path = data.value("path", "");
  if (path.empty()) throw MiddlewareError("EINVAL", "sharing.nfs.create.path: Field required", 22);
  return s.nfsShares.Change([&](Json& rows) {
    for (const Json& r : rows) {
      if (r.value("path", "") == path && r.value("networks", Json::array()) == data.value("networks", Json::array()) &&
          r.value("hosts", Json::array()) == data.value("hosts", Json::array())) {
        throw MiddlewareError("EEXIST", "sharing.nfs.create.path: Export with this path and clients already exists.",
                              17);
      }
    }
    Json defaults = {{"id", nextId(rows)},
                     {"path", path},
                     {"aliases", Json::array()},
                     {"comment", ""},
                     {"networks", Json::array()},
                     {"hosts", Json::array()},
                     {"ro", false},
                     {"maproot_user", nullptr},
                     {"maproot_group", nullptr},
                     {"mapall_user", nullptr},
                     {"mapall_group", nullptr},
                     {"security", Json::array()},
                     {"enabled", true},
                     {"expose_snapshots", false},
                     {"locked", false}};
    Json row = created(std::move(defaults), data);
    rows.push_back(row);
    return row;
  });
}

// The middleware refreshes only an enabled service; the job succeeds on its
// second read.
Json refreshCache(Sharing& s, Appliance& appliance, const Json& params) {
  const Json status = s.directory.Current().status;
  const bool configured = status.value("type", Json()).is_string();
  if (!configured || status.value("status", Json()) == "DISABLED") {
    throw MiddlewareError("EINVAL", "directoryservices.cache_refresh: directory services are not enabled", 22);
  }
  return appliance.AddJob(Script("directoryservices.cache_refresh", params, {Running(0, "Refreshing"), Succeeded()}));
}

// Leaving needs a KERBEROS_USER credential and a joined Active Directory or
// IPA; the job succeeds on its second read, and the service is reset and
// disabled at once.
Json leaveDomain(Sharing& s, Appliance& appliance, const Json& params) {
  const Json data = dataParam(params, "directoryservices.leave");
  const Json credential = data.value("credential", Json::object());
  if (credential.value("credential_type", "") != "KERBEROS_USER" || credential.value("username", "").empty() ||
      credential.value("password", "").empty()) {
    throw MiddlewareError("EINVAL", "directoryservices.leave.credential: KERBEROS_USER credential required", 22);
  }
  const std::string type = s.directory.Current().status.value("type", Json()).is_string()
                               ? s.directory.Current().status["type"].get<std::string>()
                               : "";
  if (type != "ACTIVEDIRECTORY" && type != "IPA") {
    throw MiddlewareError("EINVAL", "directoryservices.leave: no domain is joined", 22);
  }
  s.directory.Use(NoDirectoryService());
  return appliance.AddJob(Script("directoryservices.leave", params, {Running(10, "Leaving domain"), Succeeded()}));
}

// The update stores what it is given the way the middleware does: a
// top-level field left out keeps its stored value, while a credential or
// configuration given replaces the stored one whole, its omitted members
// reset (the TLS switches to their defaults). Enabling joins at once; the
// job succeeds on its second read.
Json updateDirectory(Sharing& s, Appliance& appliance, const Json& params) {
  const Json data = dataParam(params, "directoryservices.update");
  if (!data.is_object() || !data.value("enable", Json()).is_boolean()) {
    throw MiddlewareError("EINVAL", "directoryservices.update.enable: field required", 22);
  }
  s.directory.Change([&](DirectoryService& ds) {
    Json config = ds.config;
    for (const auto& [key, value] : data.items()) config[key] = value;
    const Json type = config.value("service_type", Json());
    static const std::vector<std::string> kTypes = {"ACTIVEDIRECTORY", "IPA", "LDAP"};
    if (!type.is_null() &&
        (!type.is_string() || std::find(kTypes.begin(), kTypes.end(), type.get<std::string>()) == kTypes.end())) {
      throw MiddlewareError("EINVAL", "directoryservices.update.service_type: invalid choice", 22);
    }
    const bool enable = data["enable"].get<bool>();
    if (enable && type.is_null()) {
      throw MiddlewareError("EINVAL", "directoryservices.update.service_type: required to enable", 22);
    }
    if (data.contains("configuration") && data["configuration"].is_object()) {
      Json& c = config["configuration"];
      if (type == "LDAP" && !c.contains("starttls")) c["starttls"] = false;
      if ((type == "LDAP" || type == "IPA") && !c.contains("validate_certificates")) c["validate_certificates"] = true;
    }
    const Json credential = config.value("credential", Json());
    const Json credentialType = credential.is_object() ? credential.value("credential_type", Json()) : Json();
    if (!enable && type != "LDAP" && credentialType == "KERBEROS_USER" && data.contains("credential")) {
      throw MiddlewareError("EINVAL", "directoryservices.update.credential: KERBEROS_USER is not stored when disabled",
                            22);
    }
    config["enable"] = enable;
    ds.config = std::move(config);
    if (!type.is_null()) ds.status = status(type, enable ? "HEALTHY" : "DISABLED", enable ? Json("") : Json(nullptr));
  });
  return appliance.AddJob(
      Script("directoryservices.update", params, {Running(30, "Configuring directory service"), Succeeded()}));
}

}  // namespace

DirectoryService ActiveDirectoryJoined() {
  return {status("ACTIVEDIRECTORY", "HEALTHY", nullptr), Json::parse(R"json({
    "id": 1, "service_type": "ACTIVEDIRECTORY", "enable": true, "enable_account_cache": true,
    "enable_dns_updates": true, "timeout": 10, "kerberos_realm": "CORP.EXAMPLE.COM",
    "credential": {"credential_type": "KERBEROS_USER", "username": "svc-velmora",
                   "password": "Sim-AD-Join-Pa55word"},
    "configuration": {
      "hostname": "NAS01", "domain": "corp.example.com", "site": null, "computer_account_ou": null,
      "use_default_domain": false, "enable_trusted_domains": true,
      "idmap": {
        "builtin": {"name": null, "range_low": 90000001, "range_high": 100000000},
        "idmap": {"name": "CORP", "idmap_backend": "LDAP", "range_low": 100000001, "range_high": 200000000,
                  "ldap_base_dn": "dc=corp,dc=example,dc=com", "ldap_user_dn": "cn=idmap,dc=corp,dc=example,dc=com",
                  "ldap_user_dn_password": "Sim-Idmap-Secret-77", "ldap_url": "ldaps://dc1.corp.example.com",
                  "readonly": true, "validate_certificates": true}},
      "trusted_domains": [
        {"name": "PARTNER", "idmap_backend": "LDAP", "range_low": 200000001, "range_high": 300000000,
         "ldap_base_dn": "dc=partner,dc=example", "ldap_user_dn": "cn=trust,dc=partner,dc=example",
         "ldap_user_dn_password": "Sim-Trust-Secret-31", "ldap_url": "ldaps://dc.partner.example",
         "readonly": true, "validate_certificates": true}]
    }
  })json")};
}

DirectoryService ActiveDirectoryFaulted() {
  DirectoryService ds = ActiveDirectoryJoined();
  ds.status = status("ACTIVEDIRECTORY", "FAULTED", "Domain controller dc1.corp.example.com is unreachable");
  return ds;
}

DirectoryService LdapWithBindCredentials() {
  return {status("LDAP", "HEALTHY", ""), Json::parse(R"json({
    "id": 1, "service_type": "LDAP", "enable": true, "enable_account_cache": true, "enable_dns_updates": false,
    "timeout": 10, "kerberos_realm": null,
    "bindpw": "Sim-Legacy-Bindpw-19",
    "credential": {"credential_type": "LDAP_PLAIN", "binddn": "cn=velmora,ou=services,dc=example,dc=org",
                   "bindpw": "Sim-LDAP-Bind-Secret-42"},
    "configuration": {
      "server_urls": ["ldaps://ldap1.example.org", "ldaps://ldap2.example.org"],
      "basedn": "dc=example,dc=org", "starttls": false, "validate_certificates": true,
      "schema": "RFC2307", "auxiliary_parameters": null,
      "search_bases": {"base_user": "ou=people,dc=example,dc=org", "base_group": "ou=groups,dc=example,dc=org",
                       "base_netgroup": null},
      "attribute_maps": {"passwd": {"user_object_class": "posixAccount", "user_name": "uid"}},
      "idmap": {"name": "LDAP", "idmap_backend": "LDAP", "ldap_user_dn": "cn=idmap,dc=example,dc=org",
                "ldap_user_dn_password": "Sim-LDAP-Idmap-Secret-8", "range_low": 100000001,
                "range_high": 200000000}
    }
  })json")};
}

DirectoryService IpaJoined() {
  return {status("IPA", "HEALTHY", ""), Json::parse(R"json({
    "id": 1, "service_type": "IPA", "enable": true, "enable_account_cache": true, "enable_dns_updates": true,
    "timeout": 10, "kerberos_realm": "IPA.EXAMPLE.NET",
    "credential": {"credential_type": "KERBEROS_USER", "username": "admin",
                   "password": "Sim-IPA-Admin-Pa55"},
    "configuration": {
      "target_server": "ipa.example.net", "hostname": "nas01", "domain": "example.net",
      "basedn": "dc=example,dc=net", "validate_certificates": true,
      "smb_domain": {"name": "EXAMPLE", "idmap_backend": "SSS", "range_low": 200000, "range_high": 399999,
                     "domain_name": "example.net", "domain_sid": "S-1-5-21-111-222-333",
                     "secret": "Sim-IPA-Smb-Secret-5"}
    }
  })json")};
}

DirectoryService NoDirectoryService() {
  return {status(nullptr, nullptr, nullptr), Json::parse(R"json({
    "id": 1, "service_type": null, "enable": false, "enable_account_cache": true, "enable_dns_updates": true,
    "timeout": 10, "kerberos_realm": null, "credential": null, "configuration": null
  })json")};
}

const std::vector<std::string>& PlantedDirectorySecrets() {
  static const std::vector<std::string> secrets = {
      "Sim-AD-Join-Pa55word",    "Sim-Idmap-Secret-77",     "Sim-Trust-Secret-31", "Sim-Legacy-Bindpw-19",
      "Sim-LDAP-Bind-Secret-42", "Sim-LDAP-Idmap-Secret-8", "Sim-IPA-Admin-Pa55",  "Sim-IPA-Smb-Secret-5"};
  return secrets;
}

Sharing::Sharing()
    : smbShares("id", defaultSmbShares()),
      nfsShares("id", defaultNfsShares()),
      certificates("id", defaultCertificates()),
      directory(ActiveDirectoryJoined()) {}

std::shared_ptr<Sharing> InstallSharing(Appliance& appliance) {
  auto s = std::make_shared<Sharing>();
  appliance.SetHandler("sharing.smb.query", [s](const Json& params, uint64_t) { return s->smbShares.Query(params); });
  appliance.SetHandler("sharing.nfs.query", [s](const Json& params, uint64_t) { return s->nfsShares.Query(params); });
  appliance.SetHandler("sharing.smb.create", [s](const Json& params, uint64_t) { return createSmbShare(*s, params); });
  appliance.SetHandler("sharing.nfs.create", [s](const Json& params, uint64_t) { return createNfsShare(*s, params); });
  appliance.SetHandler("certificate.query",
                       [s](const Json& params, uint64_t) { return s->certificates.Query(params); });
  appliance.SetHandler("directoryservices.status",
                       [s](const Json&, uint64_t) { return s->directory.Current().status; });
  appliance.SetHandler("directoryservices.config",
                       [s](const Json&, uint64_t) { return s->directory.Current().config; });
  Appliance* a = &appliance;  // the appliance owns the handlers, so it outlives them
  appliance.SetHandler("directoryservices.cache_refresh",
                       [s, a](const Json& params, uint64_t) { return refreshCache(*s, *a, params); });
  appliance.SetHandler("directoryservices.update",
                       [s, a](const Json& params, uint64_t) { return updateDirectory(*s, *a, params); });
  appliance.SetHandler("directoryservices.leave",
                       [s, a](const Json& params, uint64_t) { return leaveDomain(*s, *a, params); });
  return s;
}

}  // namespace sim
