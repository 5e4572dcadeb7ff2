#pragma once
// The chat model's types used by the document layer.
#include "doc/model_shim.hpp"
