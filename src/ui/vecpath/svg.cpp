/*
 * Scans XML text tag by tag without building a tree. Each '<' starts a tag; comments and '<?' or
 * '<!' declarations are skipped. Every other tag becomes an Element that is passed to the callback
 * before the scan moves past its '>'. ReadAttrs fills the element's attributes from the text after
 * the tag name.
 */
#include "ui/vecpath/svg.h"

namespace kivora::ui::vecpath {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Reads name="value" pairs. A name without '=' is skipped, and an unquoted or unterminated value
// ends the scan, keeping the attributes read so far.
void ReadAttrs(std::string_view s, Element& el) {
  size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && IsSpace(s[p])) ++p;
    size_t name_start = p;
    while (p < s.size() && !IsSpace(s[p]) && s[p] != '=' && s[p] != '/') ++p;
    std::string name(s.substr(name_start, p - name_start));
    while (p < s.size() && IsSpace(s[p])) ++p;
    if (p >= s.size() || s[p] != '=') {
      // A stray '/' stops the name loop without consuming it, so it is stepped over here or the
      // loop would never advance.
      if (p < s.size() && s[p] == '/') ++p;
      continue;
    }
    ++p;
    while (p < s.size() && IsSpace(s[p])) ++p;
    if (p >= s.size() || (s[p] != '"' && s[p] != '\'')) break;
    char q = s[p++];
    size_t end = s.find(q, p);
    if (end == std::string_view::npos) break;
    if (!name.empty()) el.Attrs[name] = std::string(s.substr(p, end - p));
    p = end + 1;
  }
}

}  // namespace

void ForEachElement(std::string_view xml, const std::function<void(const Element&)>& fn) {
  size_t p = 0;
  while ((p = xml.find('<', p)) != std::string_view::npos) {
    if (xml.substr(p, 4) == "<!--") {
      size_t end = xml.find("-->", p + 4);
      if (end == std::string_view::npos) return;
      p = end + 3;
      continue;
    }
    if (p + 1 < xml.size() && (xml[p + 1] == '?' || xml[p + 1] == '!')) {
      size_t end = xml.find('>', p);
      if (end == std::string_view::npos) return;
      p = end + 1;
      continue;
    }
    // The tag ends at the first '>' outside a quoted attribute value.
    size_t q = p + 1;
    char quote = 0;
    for (; q < xml.size(); ++q) {
      char c = xml[q];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // An unterminated tag ends the whole scan; the elements before it were already reported.
    if (q >= xml.size()) return;
    std::string_view body = xml.substr(p + 1, q - p - 1);
    Element el;
    // Raw views into `xml`, so it is valid only while the caller's text lives.
    el.Raw = body;
    if (!body.empty() && body.front() == '/') {
      el.Closing = true;
      body.remove_prefix(1);
    }
    if (!body.empty() && body.back() == '/') {
      el.SelfClosing = true;
      body.remove_suffix(1);
    }
    size_t n = 0;
    while (n < body.size() && !IsSpace(body[n])) ++n;
    el.Name = std::string(body.substr(0, n));
    ReadAttrs(body.substr(n), el);
    fn(el);
    p = q + 1;
  }
}

}  // namespace kivora::ui::vecpath
