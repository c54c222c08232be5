// Just enough of SVG's XML to read icon and logo files: elements and their
// attributes, in document order. Comments, processing instructions and text
// are skipped; entities are not expanded (our files use none).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace kivora::ui::vecpath {

struct Element {
  std::string Name;                           // "path", "g", ...
  std::map<std::string, std::string> Attrs;   // a repeated attribute keeps its last value
  bool Closing = false;                       // "</g>"
  bool SelfClosing = false;                   // "<path ... />"
  std::string_view Raw;                       // the tag's text between '<' and '>'
};

// Calls `fn` for every start, end and empty-element tag.
void ForEachElement(std::string_view xml, const std::function<void(const Element&)>& fn);

}  // namespace kivora::ui::vecpath
