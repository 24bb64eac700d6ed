// Single-line text fields bound to AppState strings. The toolkit keeps its
// own copies of the text being edited; for secrets those copies are zeroed
// too: every block the toolkit frees is overwritten first, and the edit state
// is forgotten when the passwords are wiped.
#pragma once

#include <string>
#include <string_view>

#include <imgui.h>

#include "core/secret.hpp"
#include "ui/look/font_book.hpp"
#include "ui/look/palette.hpp"
#include "ui/model/edit_buffers.hpp"

namespace kelo::ui {

struct FieldLook {
  FontStyle font;
  ImVec2 margin;        // inner margin left/right and top/bottom
  float width = -1.0f;  // negative: the whole available width
  bool masked = false;
};

// Each returns true in the frame in which the field lost keyboard focus.
bool text_field(const char* id, std::string& value, std::string_view hint, const FieldLook& look,
                const Palette& palette, FontBook& fonts);
bool secret_field(const char* id, SecretText& value, std::string_view hint, const FieldLook& look,
                  const Palette& palette, FontBook& fonts);

// Makes the toolkit overwrite every block with zeros before freeing it. Must
// be called before the toolkit allocates anything (context, font book).
void use_zeroing_toolkit_allocator();

}  // namespace kelo::ui
