// Key names as screens see them: the physical key's name ("A", "Enter",
// "ArrowLeft", "Digit1", "NumpadEnter", "ControlLeft", ...), with letters
// following the keyboard layout so shortcuts land on the printed letter.
#pragma once

#include <string>
#include <string_view>

#include "ui/render/types.h"

namespace kivora::ui {

// The name of an SDL key event's scancode and keycode; empty for keys that
// have no name here.
std::string KeyName(int scancode, int keycode);

bool IsControlKey(std::string_view name);

// While Control or Meta is held every key except the Control keys themselves
// is reported as "ctrl+" and its name.
std::string WithModifiers(std::string name, bool ctrl_or_meta);

// Keys whose order against typed text matters: editing and navigation keys
// and every "ctrl+" shortcut.
bool IsEditingKey(std::string_view name);

// One tick's Input keeps keys, text and clicks in separate fields, which loses
// their order. The window backend therefore ends a tick before an event that
// would be read out of order and hands it to the next tick: a click after
// typing, typing after a click, pointer moves after a click, an editing key
// after typed text and typed text after an editing key.
enum class InputEvent { kPress, kMove, kKey, kText };
bool MustWait(InputEvent e, std::string_view key, const render::Input& in);

}  // namespace kivora::ui
