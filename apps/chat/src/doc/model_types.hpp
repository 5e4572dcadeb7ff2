#pragma once

// The chat model's values that the document layer reads and writes.

#include "model/agent_work.hpp"
#include "model/chat_action.hpp"
#include "model/ids.hpp"
#include "model/records.hpp"
