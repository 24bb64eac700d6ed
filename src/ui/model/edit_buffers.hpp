// The toolkit keeps its own copies of text being edited. The state's rules
// wipe them with the passwords; the drawing kit, which owns the toolkit's
// edit state, does the wiping (look/text_field.cpp).
#pragma once

namespace kelo::ui {

// Zeros the toolkit's copies of edited text (edit buffers, undo record,
// pending typed characters) and ends any edit in progress. Does nothing
// without a toolkit context.
void forget_text_edit_state();

}  // namespace kelo::ui
