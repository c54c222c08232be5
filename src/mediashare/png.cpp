// PNG through libpng. libpng reports errors by longjmp back to a setjmp. Every
// function here that calls setjmp holds only trivially destructible locals and
// C++ objects live in its callers, so a jump never skips a destructor; the
// callbacks that libpng calls catch their own exceptions before raising an
// error through libpng.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "mediashare/mediashare.h"

namespace kivora::mediashare {
namespace {

// libpng keeps pieces of ancillary chunks in memory; none may be large.
constexpr png_alloc_size_t kMaxChunkAlloc = 8 * 1024 * 1024;
constexpr png_uint_32 kMaxAncillaryChunks = 128;
// Text, colour profiles and palettes of suggestions are never used: not even
// decompressed.
constexpr png_byte kIgnored[] = "iCCP\0iTXt\0tEXt\0zTXt\0sPLT\0eXIf";

struct ErrorText {
  char text[160];
};

[[noreturn]] void OnError(png_structp png, png_const_charp msg) {
  if (auto* e = static_cast<ErrorText*>(png_get_error_ptr(png))) std::snprintf(e->text, sizeof e->text, "%s", msg);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

struct Source {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

void ReadSource(png_structp png, png_bytep out, size_t len) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  if (len > src->size - src->pos) png_error(png, "PNG verisi eksik");
  std::memcpy(out, src->data + src->pos, len);
  src->pos += len;
}

bool Append(Bytes& out, const uint8_t* data, size_t len) noexcept {
  try {
    out.insert(out.end(), data, data + len);
    return true;
  } catch (...) {
    return false;
  }
}

void WriteSink(png_structp png, png_bytep data, size_t len) {
  if (!Append(*static_cast<Bytes*>(png_get_io_ptr(png)), data, len)) png_error(png, "bellek yetmedi");
}

void FlushSink(png_structp) {}

struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadStructs() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteStructs() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

bool ReadInfo(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  return true;
}

// Whatever the stored form (palette, grey, 1 to 16 bits, interlaced, with or
// without transparency), the rows come out as 8-bit RGBA.
void AskForRGBA(png_structp png, png_infop info) {
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (trns) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if (type == PNG_COLOR_TYPE_GRAY || type == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
  if ((type & PNG_COLOR_MASK_ALPHA) == 0 && !trns) png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
}

bool StartRows(png_structp png, png_infop info) {
  if (setjmp(png_jmpbuf(png))) return false;
  AskForRGBA(png, info);
  png_read_update_info(png, info);
  return true;
}

bool ReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  png_read_end(png, nullptr);
  return true;
}

bool WriteImage(png_structp png, png_infop info, png_uint_32 w, png_uint_32 h, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

// For sizes of at least 1 x 1.
bool SizeAllowed(uint64_t w, uint64_t h) {
  return w <= kMaxSide && h <= kMaxSide && w * h <= static_cast<uint64_t>(kMaxPixels);
}

Error Failed(const ErrorText& e) { return Error::Wrap(kErrBadImage, kErrBadImage.Text() + ": " + e.text); }

}  // namespace

Result<Bytes> EncodePNG(ByteView rgba, int w, int h) {
  // The decoding limit applies here too: a picture nobody can decode is no use on the board.
  if (w < 1 || h < 1) return kErrBadImage;
  if (!SizeAllowed(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) return kErrTooBig;
  if (rgba.size() != static_cast<size_t>(w) * static_cast<size_t>(h) * 4) return kErrBadImage;

  ErrorText err{};
  WriteStructs s;
  s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err, OnError, OnWarning);
  if (!s.png) return kErrBadImage;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return kErrBadImage;

  Bytes out;
  out.reserve(rgba.size() / 4 + 1024);
  png_set_write_fn(s.png, &out, WriteSink, FlushSink);
  png_set_compression_level(s.png, 1);
  // One cheap filter instead of trying all five on every row: on a 1920 x 1080
  // slide-like picture 58 ms instead of 96 ms, for 11% more bytes.
  png_set_filter(s.png, 0, PNG_FILTER_SUB);
  std::vector<png_bytep> rows(static_cast<size_t>(h));
  for (size_t y = 0; y < rows.size(); ++y) {
    // libpng only reads the rows it is given for writing.
    rows[y] = const_cast<png_bytep>(rgba.data() + y * static_cast<size_t>(w) * 4);
  }
  if (!WriteImage(s.png, s.info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), rows.data())) {
    return Failed(err);
  }
  return out;
}

Result<Image> DecodePNG(ByteView png) {
  if (png.size() < 8 || png_sig_cmp(png.data(), 0, 8) != 0) return kErrBadImage;
  // The first chunk must be IHDR; its size decides before libpng runs at all.
  if (png.size() >= 24 && std::memcmp(png.data() + 12, "IHDR", 4) == 0) {
    uint64_t w = png_get_uint_32(png.data() + 16);
    uint64_t h = png_get_uint_32(png.data() + 20);
    if (w == 0 || h == 0) return kErrBadImage;
    if (!SizeAllowed(w, h)) return kErrTooBig;
  }

  ErrorText err{};
  ReadStructs s;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, OnError, OnWarning);
  if (!s.png) return kErrBadImage;
  s.info = png_create_info_struct(s.png);
  if (!s.info) return kErrBadImage;
  Source src{png.data(), png.size(), 0};
  png_set_read_fn(s.png, &src, ReadSource);
  png_set_user_limits(s.png, kMaxSide, kMaxSide);
  png_set_chunk_malloc_max(s.png, kMaxChunkAlloc);
  png_set_chunk_cache_max(s.png, kMaxAncillaryChunks);
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, kIgnored, 6);

  if (!ReadInfo(s.png, s.info)) return Failed(err);
  const png_uint_32 w = png_get_image_width(s.png, s.info);
  const png_uint_32 h = png_get_image_height(s.png, s.info);
  if (w == 0 || h == 0) return kErrBadImage;
  if (!SizeAllowed(w, h)) return kErrTooBig;
  if (!StartRows(s.png, s.info)) return Failed(err);
  if (png_get_channels(s.png, s.info) != 4 || png_get_bit_depth(s.png, s.info) != 8 ||
      png_get_rowbytes(s.png, s.info) != static_cast<size_t>(w) * 4) {
    return kErrBadImage;
  }

  Image img;
  img.W = static_cast<int>(w);
  img.H = static_cast<int>(h);
  try {
    img.RGBA.resize(static_cast<size_t>(w) * h * 4);
  } catch (const std::bad_alloc&) {
    return kErrTooBig;
  }
  std::vector<png_bytep> rows(h);
  for (size_t y = 0; y < h; ++y) rows[y] = img.RGBA.data() + y * static_cast<size_t>(w) * 4;
  if (!ReadRows(s.png, rows.data())) return Failed(err);
  return img;
}

}  // namespace kivora::mediashare
