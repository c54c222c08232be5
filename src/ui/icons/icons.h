// The outline icon set: Tabler SVGs embedded at build time, parsed once with
// our path parser and stroked through the Renderer in any colour and size.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "ui/render/types.h"
#include "ui/vecpath/vecpath.h"

namespace kivora::ui::icons {

// The icons the screens use; each is embedded as "tabler/<name>.svg".
inline constexpr std::array<std::string_view, 73> kNames = {
    "alarm",        "alert-triangle", "arrow-back-up", "arrow-forward-up", "award",         "background",
    "books",        "bulb",           "calendar-event", "calendar",        "chalkboard",    "check",
    "chevron-left", "chevron-right",  "clipboard",     "clock-play",       "clock",         "copy",
    "crown",        "door-enter",     "door-exit",     "download",         "eraser",        "hand-grab",
    "hand-stop",    "heart",          "help-circle",   "highlight",        "hourglass",     "info-circle",
    "layout-grid",  "link",           "list-check",    "math-function",    "maximize",      "medal",
    "microphone-off", "microphone",   "minus",         "mood-happy",       "note",          "notebook",
    "notes",        "paperclip",      "pencil",        "pin",              "player-pause",  "player-play",
    "player-stop",  "plus",           "pointer",       "rocket",           "rotate",        "school",
    "screen-share", "send",           "shield-lock",   "shield",           "sparkles",      "star",
    "thumb-up",     "triangle-square-circle", "trophy", "typography",      "user-plus",     "user",
    "users",        "video-off",      "video",         "world",            "x",             "zoom-in",
    "zoom-out"};

// The SVG files built into the binary (generated at build time).
std::span<const EmbeddedFile> EmbeddedIcons();

// The "d" attributes of an icon file's path elements, except those marked
// stroke="none" (Tabler's invisible bounding box).
std::vector<std::string> PathData(std::string_view svg);

// Icons by name: every file whose name ends in ".svg", named without folder
// and extension.
using Set = std::map<std::string, std::vector<vecpath::Sub>, std::less<>>;
Set Load(std::span<const EmbeddedFile> files);
// The embedded set, parsed on first use.
const Set& Builtin();

// Strokes the icon into the size×size square at (x, y); icons are drawn in a
// 24-unit square. An unknown name draws nothing.
void Draw(render::Renderer& r, std::string_view name, render::Color c, float x, float y, float size);
void Draw(render::Renderer& r, const Set& set, std::string_view name, render::Color c, float x, float y, float size);
// A rounded square of `bg` with the icon at 0.6·size in its middle.
void Badge(render::Renderer& r, std::string_view name, render::Color bg, float x, float y, float size,
           render::Color fg);

}  // namespace kivora::ui::icons
