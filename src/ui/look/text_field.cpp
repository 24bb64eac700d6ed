/*
 * Draws the text fields through the toolkit's resizable input and clears what the toolkit
 * remembers of the typed text. Both field functions note text with the font book, then hand the
 * actual input call to styled_field, which sets font and size around it and outlines the result.
 * While a field is edited, the resize callbacks keep the bound string's storage and the toolkit's
 * buffer pointer in step. The allocator pair zeroes blocks on free, and forget_text_edit_state
 * zeroes the buffers that are still allocated.
 */
#include "ui/look/text_field.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>

namespace kelo::ui {
namespace {

// The toolkit writes straight into the string's storage, so the string learns its new length only
// here. Resizing can move the storage, which is why Buf is set again afterwards.
int grow_string(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* value = static_cast<std::string*>(data->UserData);
    value->resize(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = value->data();
  }
  return 0;
}

int grow_secret(ImGuiInputTextCallbackData* data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
    auto* value = static_cast<SecretText*>(data->UserData);
    value->grow_to(static_cast<std::size_t>(data->BufSize));
    // The new text is copied in after this; nothing of a longer old text may
    // remain behind its terminator.
    value->zero_from(static_cast<std::size_t>(data->BufTextLen));
    data->Buf = value->data();
  }
  return 0;
}

// Runs the toolkit's field with the look's font, margin and width, then draws
// the outline of its state.
template <typename Draw>
bool styled_field(const FieldLook& look, const Palette& palette, FontBook& fonts, Draw draw) {
  ImFont* font = fonts.font(look.font);
  ImGui::PushFont(font);
  // Raises the vertical margin until the field reaches the minimum height: for a font size of 14
  // it is at least (32 - 14) / 2 = 9.
  const float pad_y = std::max(look.margin.y, (MIN_WIDGET_HEIGHT - font_size(font)) * 0.5f);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(look.margin.x, pad_y));
  ImGui::SetNextItemWidth(look.width < 0.0f ? -FLT_MIN : look.width);
  // The call must submit exactly one item, since the hover, focus and rectangle queries below
  // refer to the last item submitted.
  draw();
  ImGui::PopStyleVar();
  ImGui::PopFont();
  const Colour outline = widget_outline(palette, ImGui::IsItemHovered(), ImGui::IsItemActive());
  ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), im_colour(outline),
                                      WIDGET_ROUNDING, 0, 1.0f);
  return ImGui::IsItemDeactivated();
}

void* zeroing_alloc(std::size_t size, void* /*user_data*/) {
  // The block's size sits in front of it so that free can zero it all.
  auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
  if (block == nullptr) return nullptr;
  *block = size;
  // A header of a whole max_align_t keeps the returned address aligned. If it is 16 bytes, a
  // request for 100 bytes takes 116 and the caller gets the address 16 past the start.
  return reinterpret_cast<unsigned char*>(block) + sizeof(std::max_align_t);
}

void zeroing_free(void* ptr, void* /*user_data*/) {
  if (ptr == nullptr) return;
  auto* block = reinterpret_cast<std::size_t*>(static_cast<unsigned char*>(ptr) - sizeof(std::max_align_t));
  zero_memory(ptr, *block);
  std::free(block);
}

template <typename T>
void zero_vector(ImVector<T>& v) {
  // Covers the capacity rather than the size, because a vector that shrank still holds its old
  // elements behind the end.
  if (v.Data != nullptr) zero_memory(v.Data, static_cast<std::size_t>(v.Capacity) * sizeof(T));
}

}  // namespace

bool text_field(const char* id, std::string& value, std::string_view hint, const FieldLook& look,
                const Palette& palette, FontBook& fonts) {
  fonts.note_text(value, look.font);
  fonts.note_text(hint, look.font);
  return styled_field(look, palette, fonts, [&] {
    std::string hint_text(hint);
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    // The extra one is the terminator, which a string's capacity leaves out but the toolkit's
    // buffer size counts.
    ImGui::InputTextWithHint(id, hint_text.c_str(), value.data(), value.capacity() + 1, flags, grow_string, &value);
  });
}

bool secret_field(const char* id, SecretText& value, std::string_view hint, const FieldLook& look,
                  const Palette& palette, FontBook& fonts) {
  fonts.note_text(hint, look.font);
  return styled_field(look, palette, fonts, [&] {
    std::string hint_text(hint);
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (look.masked) flags |= ImGuiInputTextFlags_Password;
    ImGui::InputTextWithHint(id, hint_text.c_str(), value.data(), value.capacity(), flags, grow_secret, &value);
  });
}

void forget_text_edit_state() {
  ImGuiContext* context = ImGui::GetCurrentContext();
  if (context == nullptr) return;
  ImGuiInputTextState& state = context->InputTextState;
  // Must come before ID is reset, as the ID tells whether the active item is the edited field.
  if (state.ID != 0 && context->ActiveId == state.ID) ImGui::ClearActiveID();
  zero_vector(state.TextW);
  zero_vector(state.TextA);
  zero_vector(state.InitialTextA);
  // The edit state includes the undo history, which can hold deleted characters.
  zero_memory(&state.Stb, sizeof(state.Stb));
  state.ID = 0;
  state.CurLenW = 0;
  state.CurLenA = 0;
  state.TextAIsValid = false;
  zero_vector(context->IO.InputQueueCharacters);
  context->IO.InputQueueCharacters.resize(0);
}

// A block allocated before this call would reach zeroing_free without the size header it reads.
void use_zeroing_toolkit_allocator() { ImGui::SetAllocatorFunctions(zeroing_alloc, zeroing_free, nullptr); }

}  // namespace kelo::ui
