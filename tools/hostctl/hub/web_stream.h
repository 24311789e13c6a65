// The pieces of the web console's streamed answers: the fleet's rows as JSON, the update from
// one set of rows to the next as a server-sent event, and the framing of a streamed body.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tools/hostctl/hub/conns.h"

namespace hostagent::hostctl {

// {"now": <ms since the epoch>, "agents": [<row>...]}: the fleet as /api/agents and the event
// stream's snapshot show it.
std::string AgentsBody(const std::vector<AgentInfo>& known);
// Each agent's row as JSON, keyed by "id address".
std::shared_ptr<const WebConn::Rows> RowsOf(const std::vector<AgentInfo>& known);
// "event: <name>\ndata: <data>\n\n".
std::string SSEvent(std::string_view name, std::string_view data);
// The update from `before` to `now`'s rows (`known` gives their order); "" when nothing changed.
std::string UpdateEvent(const WebConn::Rows& before, const WebConn::Rows& now,
                        const std::vector<AgentInfo>& known);
// A piece of a streamed body as the connection frames it (a chunk is framed where it lies).
std::string StreamPiece(const WebConn& c, std::string data);

}  // namespace hostagent::hostctl
