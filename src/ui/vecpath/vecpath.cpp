#include "ui/vecpath/vecpath.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>

namespace kivora::ui::vecpath {
namespace {

constexpr double kMaxCoordinate = 1e15;

bool IsSep(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ','; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsCommand(char c) { return std::strchr("MmLlHhVvCcSsQqTtAaZz", c) != nullptr && c != '\0'; }

// Number of arguments each command takes per repetition.
int Arity(char upper) {
  switch (upper) {
    case 'M': case 'L': case 'T': return 2;
    case 'H': case 'V': return 1;
    case 'C': return 6;
    case 'S': case 'Q': return 4;
    case 'A': return 7;
    default: return 0;
  }
}

class Parser {
 public:
  explicit Parser(std::string_view d) : d_(d) {}

  std::vector<Sub> Run() {
    char cmd = 0;
    bool first = true;
    for (;;) {
      SkipSeps();
      if (pos_ >= d_.size()) break;
      char c = d_[pos_];
      if (IsCommand(c)) {
        cmd = c;
        ++pos_;
      } else if (cmd == 0 || cmd == 'Z' || cmd == 'z' || !StartsNumber()) {
        break;  // neither a command nor a number where one is expected
      }
      // (a number after a command repeats it; see the moveto rule below)
      char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
      if (first && upper != 'M') break;
      first = false;
      if (upper == 'Z') {
        Close();
        prev_ = 'Z';
        continue;
      }
      if (!Segment(cmd, upper)) break;
      // Extra coordinate pairs after a moveto are linetos of the same case.
      if (upper == 'M') cmd = cmd == 'M' ? 'L' : 'l';
    }
    Flush();
    return std::move(out_);
  }

 private:
  struct Pt {
    double x, y;
  };

  void SkipSeps() {
    while (pos_ < d_.size() && IsSep(d_[pos_])) ++pos_;
  }

  bool StartsNumber() const {
    if (pos_ >= d_.size()) return false;
    char c = d_[pos_];
    return IsDigit(c) || c == '+' || c == '-' || c == '.';
  }

  // A number with optional sign, one decimal point and an exponent that may
  // only follow a digit.
  std::optional<double> Number() {
    SkipSeps();
    size_t p = pos_;
    if (p < d_.size() && (d_[p] == '+' || d_[p] == '-')) ++p;
    size_t digits = 0;
    while (p < d_.size() && IsDigit(d_[p])) ++p, ++digits;
    if (p < d_.size() && d_[p] == '.') {
      ++p;
      while (p < d_.size() && IsDigit(d_[p])) ++p, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (p < d_.size() && (d_[p] == 'e' || d_[p] == 'E') && IsDigit(d_[p - 1])) {
      size_t q = p + 1;
      if (q < d_.size() && (d_[q] == '+' || d_[q] == '-')) ++q;
      if (q < d_.size() && IsDigit(d_[q])) {
        while (q < d_.size() && IsDigit(d_[q])) ++q;
        p = q;
      }
    }
    std::string text(d_.substr(pos_, p - pos_));
    pos_ = p;
    // Coordinates beyond this cannot be drawn and would overflow the float
    // points; a path that uses them stops here.
    const double v = std::strtod(text.c_str(), nullptr);
    if (!(std::fabs(v) <= kMaxCoordinate)) return std::nullopt;
    return v;
  }

  std::optional<double> Flag() {
    SkipSeps();
    if (pos_ < d_.size() && (d_[pos_] == '0' || d_[pos_] == '1')) return d_[pos_++] - '0';
    return std::nullopt;
  }

  // Reads one repetition of `cmd` and adds its points; false when the
  // arguments are incomplete (the segment is then dropped).
  bool Segment(char cmd, char upper) {
    const bool rel = cmd != upper;
    double a[7];
    for (int i = 0; i < Arity(upper); ++i) {
      std::optional<double> v = (upper == 'A' && (i == 3 || i == 4)) ? Flag() : Number();
      if (!v) return false;
      a[i] = *v;
    }
    const double ox = rel ? cur_.x : 0, oy = rel ? cur_.y : 0;
    switch (upper) {
      case 'M':
        Flush();
        cur_ = start_ = {a[0] + ox, a[1] + oy};
        sub_.Pts = {float(cur_.x), float(cur_.y)};
        open_ = true;
        break;
      case 'L':
        LineTo({a[0] + ox, a[1] + oy});
        break;
      case 'H':
        LineTo({a[0] + ox, cur_.y});
        break;
      case 'V':
        LineTo({cur_.x, a[0] + oy});
        break;
      case 'C':
        Cubic({a[0] + ox, a[1] + oy}, {a[2] + ox, a[3] + oy}, {a[4] + ox, a[5] + oy});
        break;
      case 'S': {
        Pt c1 = (prev_ == 'C' || prev_ == 'S') ? Pt{2 * cur_.x - ctrl_.x, 2 * cur_.y - ctrl_.y} : cur_;
        Cubic(c1, {a[0] + ox, a[1] + oy}, {a[2] + ox, a[3] + oy});
        break;
      }
      case 'Q':
        Quad({a[0] + ox, a[1] + oy}, {a[2] + ox, a[3] + oy});
        break;
      case 'T': {
        Pt c = (prev_ == 'Q' || prev_ == 'T') ? Pt{2 * cur_.x - ctrl_.x, 2 * cur_.y - ctrl_.y} : cur_;
        Quad(c, {a[0] + ox, a[1] + oy});
        break;
      }
      case 'A':
        Arc(a[0], a[1], a[2], a[3] != 0, a[4] != 0, {a[5] + ox, a[6] + oy});
        break;
    }
    prev_ = upper;
    return true;
  }

  // A drawing command after "Z" starts a new sub-path at the closed one's start.
  void Reopen() {
    if (open_) return;
    Flush();
    sub_.Pts = {float(start_.x), float(start_.y)};
    open_ = true;
  }

  void Add(Pt p) {
    Reopen();
    sub_.Pts.push_back(float(p.x));
    sub_.Pts.push_back(float(p.y));
    cur_ = p;
  }

  void LineTo(Pt p) { Add(p); }

  void Cubic(Pt c1, Pt c2, Pt p3) {
    Pt p0 = cur_;
    for (int i = 1; i <= kCurveSteps; ++i) {
      double t = double(i) / kCurveSteps, u = 1 - t;
      double b0 = u * u * u, b1 = 3 * u * u * t, b2 = 3 * u * t * t, b3 = t * t * t;
      Add({b0 * p0.x + b1 * c1.x + b2 * c2.x + b3 * p3.x, b0 * p0.y + b1 * c1.y + b2 * c2.y + b3 * p3.y});
    }
    ctrl_ = c2;
  }

  void Quad(Pt c, Pt p2) {
    Pt p0 = cur_;
    for (int i = 1; i <= kCurveSteps; ++i) {
      double t = double(i) / kCurveSteps, u = 1 - t;
      Add({u * u * p0.x + 2 * u * t * c.x + t * t * p2.x, u * u * p0.y + 2 * u * t * c.y + t * t * p2.y});
    }
    ctrl_ = c;
  }

  // Endpoint to centre conversion of SVG 1.1, appendix F.6.5 and F.6.6.
  void Arc(double rx, double ry, double deg, bool large, bool sweep, Pt end) {
    const Pt p1 = cur_;
    if (p1.x == end.x && p1.y == end.y) return;
    rx = std::fabs(rx);
    ry = std::fabs(ry);
    if (rx == 0 || ry == 0) {
      Add(end);
      return;
    }
    const double phi = deg * std::numbers::pi / 180, cs = std::cos(phi), sn = std::sin(phi);
    const double dx = (p1.x - end.x) / 2, dy = (p1.y - end.y) / 2;
    const double x1 = cs * dx + sn * dy, y1 = -sn * dx + cs * dy;
    // Radii too small to reach the end point are scaled up by the square
    // root of lambda, which puts the centre on the chord's midpoint. Written
    // without squaring the radii, so that tiny radii do not underflow.
    const double lambda = (x1 / rx) * (x1 / rx) + (y1 / ry) * (y1 / ry);
    double coef = 0;
    if (!(lambda <= 1)) {
      const double k = rx / ry;
      rx = std::hypot(x1, y1 * k);
      ry = std::hypot(x1 / k, y1);
    } else {
      const double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
      const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
      coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
      if (large == sweep) coef = -coef;
    }
    const double cxp = coef * rx * y1 / ry, cyp = -coef * ry * x1 / rx;
    const double cx = cs * cxp - sn * cyp + (p1.x + end.x) / 2;
    const double cy = sn * cxp + cs * cyp + (p1.y + end.y) / 2;
    auto angle = [](double ux, double uy, double vx, double vy) {
      return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
    };
    const double ux = (x1 - cxp) / rx, uy = (y1 - cyp) / ry;
    const double vx = (-x1 - cxp) / rx, vy = (-y1 - cyp) / ry;
    const double theta1 = angle(1, 0, ux, uy);
    double delta = angle(ux, uy, vx, vy);
    if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
    if (sweep && delta < 0) delta += 2 * std::numbers::pi;
    // Radii whose ratio overflows leave no usable centre: draw the chord.
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(delta) || !std::isfinite(theta1) ||
        !std::isfinite(rx) || !std::isfinite(ry)) {
      Add(end);
      return;
    }
    // (the epsilon keeps a half turn at 16 pieces despite rounding)
    int n = static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 16) - 1e-9));
    if (n < 4) n = 4;
    for (int i = 1; i <= n; ++i) {
      if (i == n) {
        Add(end);
        break;
      }
      double th = theta1 + delta * i / n;
      double ex = rx * std::cos(th), ey = ry * std::sin(th);
      Add({cx + cs * ex - sn * ey, cy + sn * ex + cs * ey});
    }
  }

  void Close() {
    if (!open_) return;
    sub_.Closed = true;
    open_ = false;
    cur_ = start_;
  }

  void Flush() {
    if (sub_.Pts.size() >= 4) out_.push_back(std::move(sub_));
    sub_ = Sub{};
  }

  std::string_view d_;
  size_t pos_ = 0;
  std::vector<Sub> out_;
  Sub sub_;
  bool open_ = false;  // sub_ accepts points (false before the first M and after Z)
  Pt cur_{0, 0}, start_{0, 0}, ctrl_{0, 0};
  char prev_ = 0;  // upper-case letter of the previous segment
};

}  // namespace

std::vector<Sub> Parse(std::string_view d) { return Parser(d).Run(); }

}  // namespace kivora::ui::vecpath
