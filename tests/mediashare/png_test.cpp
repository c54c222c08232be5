/*
 * Checks EncodePNG and DecodePNG. Encoded RGBA must decode back unchanged, both through DecodePNG
 * and through libpng's simplified reader. PNGs written directly with libpng, in other colour
 * types, bit depths, transparency forms and interlacing, must decode to the expected 8-bit RGBA.
 * Stored describes such a picture and Write turns it into bytes in memory. Size limits are probed
 * from both sides: EncodePNG with bad dimensions or buffer lengths, and DecodePNG with damaged
 * files and with header-only files whose IHDR claims a chosen size.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include "mediashare/mediashare.h"

namespace kivora::mediashare {
namespace {

// Seeded pixels, so each size gives a repeatable picture whose alpha bytes range over all values,
// not only 255.
Bytes RandomRGBA(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(static_cast<size_t>(w) * h * 4);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// PNGs in the stored forms other encoders produce, written with libpng itself.
struct Stored {
  // type and depth are the libpng colour type and bit depth written into IHDR. Rows must already
  // be packed at that depth, for example eight 1-bit grey pixels per byte.
  int w = 0, h = 0, type = 0, depth = 8;
  bool interlaced = false;
  std::vector<png_color> palette;
  // palette_alpha fills tRNS for palette images entry by entry, while trns_color names one grey or
  // RGB value that becomes fully transparent.
  std::vector<png_byte> palette_alpha;
  std::optional<png_color_16> trns_color;
  std::vector<Bytes> rows;  // packed as stored
};

Stored Make(int w, int h, int type, int depth) {
  Stored s;
  s.w = w;
  s.h = h;
  s.type = type;
  s.depth = depth;
  return s;
}

// libpng expects its error callback never to return, so any failure while writing test input
// prints libpng's message and ends the process.
[[noreturn]] void Abort(png_structp, png_const_charp msg) {
  std::fprintf(stderr, "libpng: %s\n", msg);
  std::abort();
}

Bytes Write(const Stored& s) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, Abort, nullptr);
  png_infop info = png_create_info_struct(png);
  // Output is appended to out through the write callback. The flush callback has nothing to do,
  // because every byte is already in out.
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      [](png_structp) {});
  png_set_IHDR(png, info, s.w, s.h, s.depth, s.type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.palette_alpha.empty()) {
    png_set_tRNS(png, info, s.palette_alpha.data(), static_cast<int>(s.palette_alpha.size()), nullptr);
  }
  // Passing a null alpha array together with a colour selects the single-colour form of tRNS.
  if (s.trns_color) png_set_tRNS(png, info, nullptr, 0, &*s.trns_color);
  png_write_info(png, info);
  std::vector<png_bytep> rows;
  for (const auto& r : s.rows) rows.push_back(const_cast<png_bytep>(r.data()));
  // With interlacing on, png_write_image produces every Adam7 pass itself from the same full rows.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

TEST(PNG, RoundTrip) {
  struct Size {
    int w, h;
  };
  // Sizes cover a single pixel, small odd widths, a width past 256, and very wide or very tall
  // strips.
  for (Size sz : {Size{1, 1}, Size{3, 2}, Size{257, 129}, Size{1000, 3}, Size{2, 700}}) {
    SCOPED_TRACE(std::to_string(sz.w) + "x" + std::to_string(sz.h));
    Bytes rgba = RandomRGBA(sz.w, sz.h, sz.w * 31 + sz.h);
    auto png = EncodePNG(rgba, sz.w, sz.h);
    ASSERT_TRUE(png.ok()) << png.error().Text();
    auto img = DecodePNG(*png);
    ASSERT_TRUE(img.ok()) << img.error().Text();
    EXPECT_EQ(img->W, sz.w);
    EXPECT_EQ(img->H, sz.h);
    EXPECT_EQ(img->RGBA, rgba);

    // Any reader sees the same picture: libpng's own simplified reader.
    png_image other{};
    other.version = PNG_IMAGE_VERSION;
    // Reading the same bytes with libpng's simplified API shows the output is a PNG any reader
    // accepts, not just one DecodePNG understands.
    ASSERT_TRUE(png_image_begin_read_from_memory(&other, png->data(), png->size()));
    other.format = PNG_FORMAT_RGBA;
    Bytes pixels(PNG_IMAGE_SIZE(other));
    ASSERT_TRUE(png_image_finish_read(&other, nullptr, pixels.data(), 0, nullptr));
    EXPECT_EQ(pixels, rgba);
  }
}

TEST(PNG, DecodesEveryStoredFormToRGBA) {
  auto Px = [](std::initializer_list<uint8_t> v) { return Bytes(v); };
  struct Case {
    const char* what;
    Stored in;
    Bytes want;
  };
  std::vector<Case> cases;
  {
    Stored s = Make(3, 2, PNG_COLOR_TYPE_GRAY, 1);
    // Row bits 101 and 010, with the remaining bits as padding: 1 is white and 0 is black, each
    // expanded to opaque grey.
    s.rows = {Px({0b10100000}), Px({0b01000000})};
    cases.push_back({"grey, 1 bit", s, Px({255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255,  //
                                          0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255})});
  }
  {
    Stored s = Make(2, 1, PNG_COLOR_TYPE_PALETTE, 8);
    s.palette = {{10, 20, 30}, {40, 50, 60}};
    // Only palette entry 0 gets alpha 128; entry 1 has no tRNS value and stays at 255.
    s.palette_alpha = {128};
    s.rows = {Px({1, 0})};
    cases.push_back({"palette with transparency", s, Px({40, 50, 60, 255, 10, 20, 30, 128})});
  }
  {
    Stored s = Make(1, 1, PNG_COLOR_TYPE_RGB, 16);
    s.rows = {Px({10, 10, 20, 20, 30, 30})};  // each 16-bit sample is 257 times an 8-bit one
    // The bytes 10, 10 form 0x0A0A = 2570 = 257 * 10, so reducing to 8 bits gives exactly 10.
    cases.push_back({"RGB, 16 bits", s, Px({10, 20, 30, 255})});
  }
  {
    Stored s = Make(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8);
    s.rows = {Px({100, 50, 200, 250})};
    cases.push_back({"grey with alpha", s, Px({100, 100, 100, 50, 200, 200, 200, 250})});
  }
  {
    Stored s = Make(2, 1, PNG_COLOR_TYPE_GRAY, 8);
    // The last field of png_color_16 is gray, so value 7 decodes with alpha 0 and value 8 stays
    // opaque.
    s.trns_color = png_color_16{0, 0, 0, 0, 7};
    s.rows = {Px({7, 8})};
    cases.push_back({"grey with a transparent value", s, Px({7, 7, 7, 0, 8, 8, 8, 255})});
  }
  {
    // Interlaced, with a transparent colour: every pass must land in its place.
    Stored s = Make(9, 9, PNG_COLOR_TYPE_RGB, 8);
    s.interlaced = true;
    // The fields are index, red, green, blue and gray, so RGB (1, 2, 3) is the transparent colour.
    // Pixels where (x + y) % 4 == 0 are set to it, and no other pixel can match it, because its
    // red value is a multiple of 20.
    s.trns_color = png_color_16{0, 1, 2, 3, 0};
    Bytes want;
    for (int y = 0; y < 9; ++y) {
      Bytes row;
      for (int x = 0; x < 9; ++x) {
        bool clear = (x + y) % 4 == 0;
        uint8_t r = clear ? 1 : static_cast<uint8_t>(x * 20), g = clear ? 2 : static_cast<uint8_t>(y * 20),
                b = clear ? 3 : static_cast<uint8_t>(x + y);
        row.insert(row.end(), {r, g, b});
        want.insert(want.end(), {r, g, b, static_cast<uint8_t>(clear ? 0 : 255)});
      }
      s.rows.push_back(row);
    }
    cases.push_back({"interlaced RGB", s, want});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto img = DecodePNG(Write(c.in));
    ASSERT_TRUE(img.ok()) << img.error().Text();
    EXPECT_EQ(img->W, c.in.w);
    EXPECT_EQ(img->H, c.in.h);
    EXPECT_EQ(img->RGBA, c.want);
  }
}

TEST(PNG, EncodeRefusesWrongSizes) {
  struct Case {
    int w, h;
    size_t len;
    Error err;
  };
  // A side of 0 or less is a bad image, and a side over 8192 is too big. The pixel count is also
  // capped below 8192 * 5121 = 41951232. The too-big cases with len 0 show that size checks run
  // before the length check, which wants exactly w * h * 4 bytes (16 for 2x2).
  const Case cases[] = {
      {0, 1, 0, kErrBadImage},         {1, 0, 0, kErrBadImage},     {-1, -1, 4, kErrBadImage},
      {8193, 1, 8193 * 4, kErrTooBig}, {1, 8193, 8193 * 4, kErrTooBig},
      // within 8192 on each side, but more pixels than anyone decodes
      {8192, 5121, 0, kErrTooBig},     {8192, 8192, 0, kErrTooBig},
      {2, 2, 15, kErrBadImage},        {2, 2, 17, kErrBadImage},
  };
  for (const auto& c : cases) {
    Bytes data(c.len);
    EXPECT_TRUE(EncodePNG(data, c.w, c.h).error().Is(c.err)) << c.w << "x" << c.h << " " << c.len;
  }
}

// A PNG with only a header: enough to test what is decided before any pixel.
Bytes HeaderOnly(uint32_t w, uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Each chunk is a big-endian length, the four type bytes, the data and a CRC-32 over type and
  // data. The file therefore passes checksum checks, and only its size or its missing pixel data
  // can fail it.
  auto chunk = [&](const char* type, Bytes data) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(data.size() >> s));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    b.insert(b.end(), body.begin(), body.end());
    uLong crc = crc32(0, body.data(), static_cast<uInt>(body.size()));
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(crc >> s));
  };
  Bytes ihdr;
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<uint8_t>(v >> s));
  }
  // Bit depth 8, colour type 6 (RGBA), default compression and filter, no interlacing.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  chunk("IHDR", ihdr);
  chunk("IEND", {});
  return b;
}

TEST(PNG, DecodeRefusesHostilePictures) {
  Bytes good = *EncodePNG(RandomRGBA(64, 64, 9), 64, 64);
  Bytes truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
  Bytes flipped = good;
  flipped[good.size() / 2] ^= 0x10;  // inside the image data: its checksum no longer holds
  // The last 12 bytes are the IEND chunk: a zero length, its type and its CRC.
  Bytes no_end(good.begin(), good.end() - 12);
  std::mt19937 rng(1);
  // A valid signature followed by 4000 random bytes, so chunk parsing must reject it.
  Bytes noise(good.begin(), good.begin() + 8);
  for (int i = 0; i < 4000; ++i) noise.push_back(static_cast<uint8_t>(rng()));

  struct Case {
    const char* what;
    Bytes png;
    Error err;
  };
  const Case cases[] = {
      {"nothing", {}, kErrBadImage},
      {"not a PNG", ToBytes("GIF89a and more bytes"), kErrBadImage},
      {"signature only", Bytes(good.begin(), good.begin() + 8), kErrBadImage},
      {"noise after the signature", noise, kErrBadImage},
      {"cut in half", truncated, kErrBadImage},
      {"image data altered", flipped, kErrBadImage},
      {"no end chunk", no_end, kErrBadImage},
      {"zero width", HeaderOnly(0, 5), kErrBadImage},
      {"wider than 8192", HeaderOnly(8193, 1), kErrTooBig},
      {"taller than 8192", HeaderOnly(1, 8193), kErrTooBig},
      {"more pixels than allowed", HeaderOnly(8192, 5121), kErrTooBig},
      {"as large as the header field allows", HeaderOnly(0x7FFFFFFF, 0x7FFFFFFF), kErrTooBig},
      // the largest allowed size gets past the size check and fails for lack of pixels
      {"largest size without pixels", HeaderOnly(8192, 5120), kErrBadImage},
  };
  for (const auto& c : cases) {
    auto r = DecodePNG(c.png);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_TRUE(r.error().Is(c.err)) << c.what << ": " << r.error().Text();
    // Every decode error text carries the mediashare: prefix, whatever the cause.
    EXPECT_TRUE(r.error().Text().starts_with("mediashare: ")) << c.what;
  }
}

}  // namespace
}  // namespace kivora::mediashare
