#pragma once

// The workspace document as the toolkit lends it to widgets.

#include "crdt/document.hpp"

namespace zarn_ui {

using WorkspaceDoc = zarn::crdt::Document;
// Makes a text object's content equal to a target with one splice of the part
// that differs; equal texts write nothing.
using zarn::crdt::splice_text_diffed;

}  // namespace zarn_ui
