// Not built: the file the includes check of the rooms is run on (hostctl_rooms_check), as if it
// stood in show/, which may use control/ alone. Its last two includes must be refused.
#pragma once

#include "tools/hostctl/control/protocol.h"
#include "tools/hostctl/show/table.h"
#include "tools/hostctl/hub/hub.h"
#include "tools/hostctl/options.h"
