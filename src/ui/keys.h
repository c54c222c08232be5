// Key names as screens see them: the physical key's name ("A", "Enter",
// "ArrowLeft", "Digit1", "NumpadEnter", "ControlLeft", ...), with letters
// following the keyboard layout so shortcuts land on the printed letter.
#pragma once

#include <string>
#include <string_view>

namespace kivora::ui {

// The name of an SDL key event's scancode and keycode; empty for keys that
// have no name here.
std::string KeyName(int scancode, int keycode);

bool IsControlKey(std::string_view name);

// While Control or Meta is held every key except the Control keys themselves
// is reported as "ctrl+" and its name.
std::string WithModifiers(std::string name, bool ctrl_or_meta);

}  // namespace kivora::ui
