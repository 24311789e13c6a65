// The state file's identity and shape: the application id that marks it as hostctl's, its
// schema version, and the steps that bring a file of an older version to the current one.
#pragma once

#include <cstdint>
#include <string>

#include "tools/hostctl/store/db.h"
#include "tools/hostctl/store/fault.h"

namespace hostagent::hostctl::store {

// PRAGMA application_id of every state file: "hctl".
inline constexpr int32_t kApplicationId = 0x6863746c;

// The version this build writes (PRAGMA user_version): the number of migration steps.
int SchemaVersion();

// Opens (or creates) the state file at `path` for reading and writing, in WAL mode, migrated to
// SchemaVersion(). A file that is not ours, from a newer version or damaged is refused, and left
// byte for byte as it was.
Fault OpenStateFile(const std::string& path, Database* out);

// Runs the steps from the file's version to `target` in one transaction (for tests of the
// migration path; OpenStateFile migrates to SchemaVersion()).
Fault Migrate(Database& db, int target);

}  // namespace hostagent::hostctl::store
