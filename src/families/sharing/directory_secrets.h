// Keeping directory-service secrets that the client sends back as
// "[REDACTED]". query_directory_services shows every stored secret as the
// marker; a configure call that returns one asks to keep the stored value.
// The stored secret is put back only when it would go to the same account,
// directory and TLS settings it was stored for; otherwise the whole call is
// refused before anything is shown or sent. The guards follow the update
// model of the middleware: a top-level field the call omits keeps its stored
// value, while a nested object the call gives replaces the stored one and
// its omitted members take the middleware's defaults. Stateless;
// thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "families/common/kept_values.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "tools/record.h"

namespace tools {

// The TLS protections and the value the middleware assumes when one is
// omitted: validate_certificates true, starttls false.
const std::map<std::string, bool, std::less<>>& dsTLSDefaults();

struct RestoredDirectoryPayload {
  core::Json payload;                 // what to send, real secrets included
  std::vector<kept::ValuePath> kept;  // sorted by their text
};

// The payload unchanged (and no middleware call) when no text in it holds
// the marker; otherwise the payload with the stored secrets of
// directoryservices.config behind its exact markers, once every guard
// accepts. Throws the read, parse, restore or guard refusal.
RestoredDirectoryPayload restoreDirectoryServiceSecrets(const Env& env, const core::Json& payload);

// The guards, in the order they run; each throws its refusal.
void checkDirectoryServiceKept(const std::vector<kept::ValuePath>& kept, const core::Json& stored,
                               const core::Json& next);
// The service type, realm, domain, servers and auxiliary parameters must be
// those the secret was stored for.
void checkDSScope(const kept::ValuePath& kept, const core::Json& stored, const core::Json& next);
// No TLS protection that the stored config has on may be sent as false
// anywhere in next.
void checkDSTLSKept(const kept::ValuePath& kept, const core::Json& stored, const core::Json& next);
// No starttls that the stored config has on may be dropped by omission
// inside a section next gives (the middleware would reset it to false).
void checkDSTLSOmitted(const kept::ValuePath& kept, const core::Json& stored, const core::Json& next);

}  // namespace tools
