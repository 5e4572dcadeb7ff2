#pragma once

// The agent work of a message, stored as a map under the message's "work" key:
// "transition" (JSON of the state and since), "reasoning" (JSON, or null) and
// "trace" (step id -> step map with "present", "sequence", "resource",
// "label", "outcome"). Writers rewrite only what changed, so concurrent
// updates from different copies touch different keys. The reader also accepts
// the older layouts (a whole JSON text, a "state" map, a reasoning map, plain
// outcome words, eight-digit step keys).

#include <optional>
#include <string_view>

#include "doc/model_types.hpp"
#include "doc/schema.hpp"

namespace chat {

void write_agent_work(WorkspaceDoc& doc, ObjId message, const AgentWork& work);
std::optional<AgentWork> read_agent_work(const WorkspaceDoc& doc, ObjId message);
std::optional<AgentWork> read_agent_work_map(const WorkspaceDoc& doc, ObjId work_map);
// The effect of SetAgentWork; true when it wrote the work or the say text.
bool set_agent_work(WorkspaceDoc& doc, std::string_view conversation, std::string_view message,
                    const AgentWork& work, const std::optional<std::string>& say);

}  // namespace chat
