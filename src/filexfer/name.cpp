// File names that come from a peer. The cleaned name must be safe on every
// system the program runs on, so the rules include Windows' forbidden
// characters and device names even where the local file system would not care.
#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"
#include "filexfer/filexfer.h"

namespace kivora::filexfer {
namespace {

// Unicode 15 general category Cf: invisible characters that reorder or hide
// parts of a name (a right-to-left override turns "fdp.exe" into "exe.pdf").
constexpr std::pair<char32_t, char32_t> kFormatChars[] = {
    {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},     {0x6DD, 0x6DD},   {0x70F, 0x70F},
    {0x890, 0x891},     {0x8E2, 0x8E2},     {0x180E, 0x180E},   {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB}, {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool IsFormatChar(char32_t c) {
  for (const auto& [lo, hi] : kFormatChars) {
    if (c < lo) return false;
    if (c <= hi) return true;
  }
  return false;
}

bool Dropped(char32_t c) {
  if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  switch (c) {
    case '<': case '>': case ':': case '"': case '|': case '?': case '*':
      return true;
    default:
      return IsFormatChar(c);
  }
}

bool Trimmed(char32_t c) { return c == U' ' || c == U'.'; }

std::u32string_view TrimEnd(std::u32string_view s) {
  while (!s.empty() && Trimmed(s.back())) s.remove_suffix(1);
  return s;
}

char32_t AsciiUpper(char32_t c) { return c >= U'a' && c <= U'z' ? c - (U'a' - U'A') : c; }

// Windows opens a device for these whatever follows the first dot ("NUL.tar.gz"
// is NUL) and ignores blanks before that dot ("CON .txt" is CON).
bool IsDeviceName(std::u32string_view name) {
  std::u32string_view base = name.substr(0, name.find(U'.'));
  while (!base.empty() && base.back() == U' ') base.remove_suffix(1);
  std::u32string up;
  for (char32_t c : base) up.push_back(AsciiUpper(c));
  if (up == U"CON" || up == U"PRN" || up == U"AUX" || up == U"NUL") return true;
  if (up.size() != 4 || !(up.starts_with(U"COM") || up.starts_with(U"LPT"))) return false;
  char32_t d = up[3];
  return (d >= U'0' && d <= U'9') || d == U'\u00B9' || d == U'\u00B2' || d == U'\u00B3';
}

// The part from the last dot, after the last slash of either kind.
std::string_view Extension(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

constexpr std::array<std::string_view, 30> kRisky = {
    ".exe", ".bat", ".cmd", ".com", ".ps1", ".psm1", ".vbs", ".vbe", ".js",  ".jse",
    ".wsf", ".wsh", ".msi", ".msp", ".scr", ".pif",  ".lnk", ".hta", ".cpl", ".jar",
    ".reg", ".dll", ".sh",  ".run", ".appimage", ".deb", ".rpm", ".desktop", ".iso", ".img",
};

// At most 120 characters, keeping an extension of up to 16. A cut can end on a
// blank or a dot, which Windows silently drops, so the saved name would differ
// from the one shown (and cleaning would not be stable); those go too. A kept
// extension never ends so: the name was trimmed before.
std::u32string_view FitLength(std::u32string_view s, std::u32string& buf) {
  if (s.size() <= kMaxNameChars) return s;
  size_t dot = s.rfind(U'.');
  std::u32string_view ext = dot == std::u32string_view::npos ? std::u32string_view() : s.substr(dot);
  if (ext.size() > kMaxKeptExtChars) ext = {};
  buf = std::u32string(s.substr(0, kMaxNameChars - ext.size()));
  buf += ext;
  return TrimEnd(buf);
}

}  // namespace

std::string SanitizeName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);

  std::u32string kept;
  for (char32_t c : DecodeUtf8(name)) {
    if (!Dropped(c)) kept.push_back(c);
  }

  std::u32string_view s = kept;
  while (!s.empty() && Trimmed(s.front())) s.remove_prefix(1);
  std::u32string cut;
  s = FitLength(TrimEnd(s), cut);
  // Checked on the cut name (a cut can leave just "CON"); the prefix must not
  // take it beyond the limit again.
  std::u32string prefixed, recut;
  if (IsDeviceName(s)) {
    prefixed = U"_" + std::u32string(s);
    s = FitLength(prefixed, recut);
  }
  return EncodeUtf8(s);
}

bool Risky(std::string_view name) {
  std::string ext(Extension(name));
  if (ext.empty()) return false;
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(kRisky.begin(), kRisky.end(), ext) != kRisky.end();
}

}  // namespace kivora::filexfer
