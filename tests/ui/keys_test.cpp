/*
 * Checks the keyboard helpers with tables of cases. `KeyName` turns an SDL scancode and keycode
 * into a key name: Latin letters follow the keycode, so the layout decides, and other keys get
 * position names such as "Digit1" or "ControlLeft". `WithModifiers` adds the "ctrl+" prefix.
 * `MustWait` decides whether an event has to wait for a later tick because the current
 * `render::Input` already holds something its order would be lost against.
 */
#include "ui/keys.h"

#include <SDL_keycode.h>
#include <SDL_scancode.h>
#include <gtest/gtest.h>

namespace kivora::ui {
namespace {

TEST(Keys, NamesOfKeys) {
  struct {
    int scancode, keycode;
    const char* want;
  } cases[] = {
      {SDL_SCANCODE_A, SDLK_a, "A"},
      {SDL_SCANCODE_Q, SDLK_a, "A"},  // an AZERTY "A" sits where QWERTY has Q
      {SDL_SCANCODE_Z, 0x131, "Z"},   // a non-Latin letter falls back to the position
      {SDL_SCANCODE_V, SDLK_v, "V"},
      {SDL_SCANCODE_1, SDLK_1, "Digit1"},
      {SDL_SCANCODE_0, SDLK_0, "Digit0"},
      {SDL_SCANCODE_RETURN, SDLK_RETURN, "Enter"},
      {SDL_SCANCODE_KP_ENTER, SDLK_KP_ENTER, "NumpadEnter"},
      {SDL_SCANCODE_ESCAPE, SDLK_ESCAPE, "Escape"},
      {SDL_SCANCODE_BACKSPACE, SDLK_BACKSPACE, "Backspace"},
      {SDL_SCANCODE_DELETE, SDLK_DELETE, "Delete"},
      {SDL_SCANCODE_PAGEUP, SDLK_PAGEUP, "PageUp"},
      {SDL_SCANCODE_PAGEDOWN, SDLK_PAGEDOWN, "PageDown"},
      {SDL_SCANCODE_LEFT, SDLK_LEFT, "ArrowLeft"},
      {SDL_SCANCODE_DOWN, SDLK_DOWN, "ArrowDown"},
      {SDL_SCANCODE_TAB, SDLK_TAB, "Tab"},
      {SDL_SCANCODE_F5, SDLK_F5, "F5"},
      {SDL_SCANCODE_KP_7, SDLK_KP_7, "Numpad7"},
      {SDL_SCANCODE_LCTRL, SDLK_LCTRL, "ControlLeft"},
      {SDL_SCANCODE_RGUI, SDLK_RGUI, "MetaRight"},
      {SDL_SCANCODE_MUTE, SDLK_MUTE, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyName(c.scancode, c.keycode), c.want) << c.want;
}

TEST(Keys, ControlOrMetaPrefixesEveryKeyButControlItself) {
  struct {
    const char* name;
    bool held;
    const char* want;
  } cases[] = {{"Z", true, "ctrl+Z"},          {"Z", false, "Z"},
               {"ControlLeft", true, "ControlLeft"}, {"ControlRight", true, "ControlRight"},
               {"MetaLeft", true, "ctrl+MetaLeft"},  {"Enter", true, "ctrl+Enter"},
               {"", true, ""}};
  // Meta also gets "ctrl+", and only the two Control names are left bare. An empty name stays
  // empty rather than becoming "ctrl+".
  for (const auto& c : cases) EXPECT_EQ(WithModifiers(c.name, c.held), c.want) << c.name;
}

}  // namespace
}  // namespace kivora::ui

namespace kivora::ui {
namespace {

TEST(Keys, TicksNeverMixEventsWhoseOrderMatters) {
  // Each `Input` stands for what the current tick already holds before the new event arrives.
  render::Input empty, clicked, typed, edited, letter;
  clicked.Down = true;
  typed.Text = "a";
  edited.Keys = {"Backspace"};
  letter.Keys = {"A"};
  render::Input rightClicked;
  rightClicked.Right = true;
  struct {
    const char* what;
    InputEvent e;
    const char* key;
    // The reference binds to the locals above, which outlive the array.
    const render::Input& in;
    bool wait;
  } cases[] = {
      {"press on an empty tick", InputEvent::kPress, "", empty, false},
      {"press after typing", InputEvent::kPress, "", typed, true},
      {"press after a key", InputEvent::kPress, "", letter, true},
      {"second press", InputEvent::kPress, "", clicked, true},
      {"press after a right click", InputEvent::kPress, "", rightClicked, true},
      {"move before a press", InputEvent::kMove, "", empty, false},
      {"move after a press", InputEvent::kMove, "", clicked, true},
      {"text after text", InputEvent::kText, "", typed, false},
      {"text after a letter key", InputEvent::kText, "", letter, false},
      {"text after Backspace", InputEvent::kText, "", edited, true},
      {"text after a press", InputEvent::kText, "", clicked, true},
      {"Backspace after text", InputEvent::kKey, "Backspace", typed, true},
      {"Backspace after Backspace", InputEvent::kKey, "Backspace", edited, false},
      {"shortcut after text", InputEvent::kKey, "ctrl+V", typed, true},
      {"letter after text", InputEvent::kKey, "B", typed, false},
      {"key after a press", InputEvent::kKey, "B", clicked, true},
  };
  // The cases show the pattern. A press waits behind any press, right click, text or key. A move
  // waits only behind a press. Text waits behind Backspace or a press but joins text or a letter
  // key. Backspace waits behind text but not behind another Backspace. A plain letter joins text,
  // while a shortcut waits behind it.
  for (const auto& c : cases) EXPECT_EQ(MustWait(c.e, c.key, c.in), c.wait) << c.what;
}

}  // namespace
}  // namespace kivora::ui
