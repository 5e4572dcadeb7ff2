#pragma once

// The whole chat window, for the tests, benchmarks and test programs that
// drive one (start it, sync, lay out, draw, send it events): the one header
// outside app/'s own sources that reaches ChatApp. Tests of a part that does
// not need the window (the call view, the drawing primitives, the controls)
// build that part's inputs instead.

#include "app/chat_app.hpp"  // IWYU pragma: export
