/*
 * Maps SDL key events to the key names that screens compare against. The map also adds the ctrl+
 * prefix and decides which input events must wait for the next tick. KeyName tries ranges first,
 * then a fixed table. The window backend calls WithModifiers on the result, and IsEditingKey and
 * MustWait use those names to keep the order of keys, text and clicks within one tick's Input.
 */
#include "ui/keys.h"

#include <SDL_keycode.h>
#include <SDL_scancode.h>

#include <map>

namespace kivora::ui {

std::string KeyName(int scancode, int keycode) {
  // The keycode wins for letters, so the letter printed on the key under the current layout is
  // reported. The scancode range below is used only when the keycode is not a lowercase letter,
  // for example on a non-Latin layout.
  if (keycode >= 'a' && keycode <= 'z') return std::string(1, char(keycode - 'a' + 'A'));
  if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) {
    return std::string(1, char('A' + (scancode - SDL_SCANCODE_A)));
  }
  // SDL lists 1–9 in order and places 0 after 9, so 0 is handled by the table instead of this
  // range. The same holds for the keypad.
  if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) {
    return "Digit" + std::to_string(1 + scancode - SDL_SCANCODE_1);
  }
  if (scancode >= SDL_SCANCODE_KP_1 && scancode <= SDL_SCANCODE_KP_9) {
    return "Numpad" + std::to_string(1 + scancode - SDL_SCANCODE_KP_1);
  }
  if (scancode >= SDL_SCANCODE_F1 && scancode <= SDL_SCANCODE_F12) {
    return "F" + std::to_string(1 + scancode - SDL_SCANCODE_F1);
  }
  // Built once on first use. Both Return scancodes map to "Enter".
  static const std::map<int, std::string> names = {
      {SDL_SCANCODE_0, "Digit0"},
      {SDL_SCANCODE_KP_0, "Numpad0"},
      {SDL_SCANCODE_RETURN, "Enter"},
      {SDL_SCANCODE_RETURN2, "Enter"},
      {SDL_SCANCODE_KP_ENTER, "NumpadEnter"},
      {SDL_SCANCODE_ESCAPE, "Escape"},
      {SDL_SCANCODE_BACKSPACE, "Backspace"},
      {SDL_SCANCODE_DELETE, "Delete"},
      {SDL_SCANCODE_INSERT, "Insert"},
      {SDL_SCANCODE_TAB, "Tab"},
      {SDL_SCANCODE_SPACE, "Space"},
      {SDL_SCANCODE_HOME, "Home"},
      {SDL_SCANCODE_END, "End"},
      {SDL_SCANCODE_PAGEUP, "PageUp"},
      {SDL_SCANCODE_PAGEDOWN, "PageDown"},
      {SDL_SCANCODE_LEFT, "ArrowLeft"},
      {SDL_SCANCODE_RIGHT, "ArrowRight"},
      {SDL_SCANCODE_UP, "ArrowUp"},
      {SDL_SCANCODE_DOWN, "ArrowDown"},
      {SDL_SCANCODE_LCTRL, "ControlLeft"},
      {SDL_SCANCODE_RCTRL, "ControlRight"},
      {SDL_SCANCODE_LSHIFT, "ShiftLeft"},
      {SDL_SCANCODE_RSHIFT, "ShiftRight"},
      {SDL_SCANCODE_LALT, "AltLeft"},
      {SDL_SCANCODE_RALT, "AltRight"},
      {SDL_SCANCODE_LGUI, "MetaLeft"},
      {SDL_SCANCODE_RGUI, "MetaRight"},
      {SDL_SCANCODE_CAPSLOCK, "CapsLock"},
      {SDL_SCANCODE_MINUS, "Minus"},
      {SDL_SCANCODE_EQUALS, "Equal"},
      {SDL_SCANCODE_LEFTBRACKET, "BracketLeft"},
      {SDL_SCANCODE_RIGHTBRACKET, "BracketRight"},
      {SDL_SCANCODE_BACKSLASH, "Backslash"},
      {SDL_SCANCODE_SEMICOLON, "Semicolon"},
      {SDL_SCANCODE_APOSTROPHE, "Quote"},
      {SDL_SCANCODE_GRAVE, "Backquote"},
      {SDL_SCANCODE_COMMA, "Comma"},
      {SDL_SCANCODE_PERIOD, "Period"},
      {SDL_SCANCODE_SLASH, "Slash"},
      {SDL_SCANCODE_KP_PLUS, "NumpadAdd"},
      {SDL_SCANCODE_KP_MINUS, "NumpadSubtract"},
      {SDL_SCANCODE_KP_MULTIPLY, "NumpadMultiply"},
      {SDL_SCANCODE_KP_DIVIDE, "NumpadDivide"},
      {SDL_SCANCODE_KP_PERIOD, "NumpadDecimal"},
  };
  auto it = names.find(scancode);
  // An unnamed key gives an empty string, which WithModifiers leaves unchanged.
  return it == names.end() ? std::string() : it->second;
}

bool IsControlKey(std::string_view name) { return name == "ControlLeft" || name == "ControlRight"; }

std::string WithModifiers(std::string name, bool ctrl_or_meta) {
  // The Control keys themselves stay bare. Every other named key gets the prefix, so holding
  // Control and pressing S gives "ctrl+S", and Shift gives "ctrl+ShiftLeft".
  if (!ctrl_or_meta || name.empty() || IsControlKey(name)) return name;
  return "ctrl+" + name;
}

bool IsEditingKey(std::string_view name) {
  static constexpr std::string_view kEditing[] = {"Backspace", "Delete",     "Enter",     "NumpadEnter", "Escape",
                                                  "Tab",       "ArrowLeft",  "ArrowRight", "ArrowUp",    "ArrowDown",
                                                  "Home",      "End",        "PageUp",    "PageDown"};
  // A prefix test: rfind from position 0 matches only at the start.
  if (name.rfind("ctrl+", 0) == 0) return true;
  for (auto k : kEditing) {
    if (name == k) return true;
  }
  return false;
}

bool MustWait(InputEvent e, std::string_view key, const render::Input& in) {
  // Either button counts as a click.
  const bool clicked = in.Down || in.Right;
  switch (e) {
    case InputEvent::kPress:
      // A press waits if this tick already has a click, a key or text.
      return clicked || !in.Keys.empty() || !in.Text.empty();
    case InputEvent::kMove:
      return clicked;
    case InputEvent::kKey:
      // An editing key waits only behind typed text. Plain keys may share a tick with text.
      return clicked || (IsEditingKey(key) && !in.Text.empty());
    case InputEvent::kText:
      // Typed text waits behind any editing key already in the tick.
      if (clicked) return true;
      for (const auto& k : in.Keys) {
        if (IsEditingKey(k)) return true;
      }
      return false;
  }
  return false;
}

}  // namespace kivora::ui
