#pragma once

// Propagates the failure of a json::Result<void>-like expression from a
// function that returns a json::Result.
#define CHAT_TRY(expr)                                                 \
  do {                                                                 \
    auto chat_try_r = (expr);                                          \
    if (!chat_try_r) return json::fail(std::move(chat_try_r.error())); \
  } while (0)
