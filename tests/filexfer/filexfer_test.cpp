/*
 * Checks the file-transfer helpers by their visible results: name cleaning, the risky-extension
 * test, offers and their JSON form, and cutting data into frames and parsing them back. Frames are
 * compared with the layout the local Frame helper builds: a kind byte, an id-length byte, the id,
 * an eight-byte big-endian offset, then the chunk. Each case table runs in a loop that names the
 * case, so one failing entry does not hide the others.
 */
#include "filexfer/filexfer.h"

#include <gtest/gtest.h>

#include <numeric>

namespace kivora::filexfer {
namespace {

// Fills n bytes with 7, 8, 9 and onward; uint8_t wraps after 255 to 0, so a chunk placed at the
// wrong offset shows up as a mismatch.
Bytes Numbers(size_t n) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), uint8_t{7});
  return b;
}

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(SanitizeName, CleansPeerNames) {
  const std::string long_stem = Repeat("x", 196);
  // At 20 characters this extension is over the 16 kept, so the second long case below is cut as a
  // whole.
  const std::string long_ext = "." + Repeat("e", 19);  // 20 characters with the dot
  struct Case {
    std::string in;
    std::string out;
  };
  // Worked cuts: 196 x's plus .pdf is 200 characters, kept as 116 plus .pdf for 120; con.t plus
  // 130 r's plus .gz becomes _con.t, 111 r's and .gz, 1 + 5 + 111 + 3 = 120, so the device-name
  // prefix counts toward the limit.
  const Case cases[] = {
      // folders never survive, whichever slash
      {"..\\..\\evil.exe", "evil.exe"},
      {"/etc/passwd", "passwd"},
      {"dir/sub\\x.pdf", "x.pdf"},
      {"notes/", ""},
      {"..", ""},
      {"", ""},
      // Windows' forbidden characters, controls and format characters are dropped
      {"a:b?.txt", "ab.txt"},
      {"<a>|\"b\"*.txt", "ab.txt"},
      {std::string("a\0b\x01\x1f\x7f.txt", 10), "ab.txt"},
      {"a\u0085\u009fb.txt", "ab.txt"},
      {"invoice\u202Efdp.exe", "invoicefdp.exe"},  // right-to-left override
      {"a\u00ADb\u200Bc\u2060d\uFEFF.txt", "abcd.txt"},
      {"a\u061Cb\U000E0041c\U0001343Fd.txt", "abcd.txt"},  // Arabic mark, tag, Unicode 15 format character
      // a malformed byte is one replacement character, kept
      {"a\xff" "b.txt", "a\uFFFD" "b.txt"},
      // leading and trailing blanks and dots
      {" .hidden. ", "hidden"},
      {"...report.pdf...", "report.pdf"},
      {" . ", ""},
      // other scripts and symbols stay
      {"ödev ğüşıç 測試 🎓.pdf", "ödev ğüşıç 測試 🎓.pdf"},
      // device names of Windows, whatever follows the first dot
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"Com1", "_Com1"},
      {"lpt9.log", "_lpt9.log"},
      {"con.tar.gz", "_con.tar.gz"},
      {"CON .txt", "_CON .txt"},
      {"com\u00B2.txt", "_com\u00B2.txt"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {"xcon.txt", "xcon.txt"},
      // 120 characters at most, keeping an extension of up to 16
      {long_stem + ".pdf", long_stem.substr(0, 116) + ".pdf"},
      {long_stem + long_ext, (long_stem + long_ext).substr(0, 120)},
      {Repeat("ç", 130) + ".txt", Repeat("ç", 116) + ".txt"},
      // a cut that ends on blanks or dots loses them; a device name prefixed stays within the limit
      {Repeat("a", 118) + "  . " + Repeat("b", 30), Repeat("a", 118)},
      {"CON" + std::string(130, ' ') + "x", "_CON"},
      {"con.t" + Repeat("r", 130) + ".gz", "_con.t" + Repeat("r", 111) + ".gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = SanitizeName(c.in);
    EXPECT_EQ(got, c.out);
    // Each output is cleaned again and must not change, so cleaning twice is the same as once.
    EXPECT_EQ(SanitizeName(got), got) << "cleaning is stable";
  }
}

TEST(Risky, LooksAtTheLastExtensionOnly) {
  struct Case {
    const char* name;
    bool risky;
  };
  // Only the text after the last dot decides, in any case: setup.exe.txt is harmless, file.exe.
  // ends in a dot, bin.exe/readme is not .exe, while a bare .sh is risky.
  const Case cases[] = {
      {"Setup.EXE", true},      {"archive.zip", false},  {"README", false},
      {"x.tar.gz", false},      {"tool.AppImage", true}, {"C:\\x\\run.Ps1", true},
      {"app.desktop", true},    {".sh", true},           {"setup.exe.txt", false},
      {"bin.exe/readme", false}, {"file.exe.", false},   {"disk.img", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Risky(c.name), c.risky) << c.name;
}

TEST(Offer, NewOfferCleansTheNameAndHashesTheData) {
  // The id is kept as given while the name goes through SanitizeName; Size is the data's byte
  // count.
  auto o = NewOffer("abc123", "..\\docs\\a:b.txt", AsBytes("abc"));
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->ID, "abc123");
  EXPECT_EQ(o->Name, "ab.txt");
  EXPECT_EQ(o->Size, 3);
  // FIPS 180-2 test vector for "abc"
  EXPECT_EQ(o->SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(o->Valid());

  // An empty file is refused with the same kErrTooBig as an oversized one; around the pop_back,
  // kMaxSize bytes pass and one more fails.
  EXPECT_TRUE(NewOffer("a", "x", {}).error().Is(kErrTooBig));
  Bytes big(static_cast<size_t>(kMaxSize) + 1);
  EXPECT_TRUE(NewOffer("a", "x", big).error().Is(kErrTooBig));
  big.pop_back();
  EXPECT_TRUE(NewOffer("a", "x", big).ok());
}

TEST(Offer, Validity) {
  // Each case below changes one field of this valid offer, so the verdict rests on that field
  // alone.
  const Offer base{"transfer1", "report.pdf", 10, std::string(64, 'a')};
  ASSERT_TRUE(base.Valid());
  struct Case {
    const char* what;
    void (*change)(Offer&);
    bool valid;
  };
  // The id must be 1 to 40 bytes without upper case or dashes, the size 1 to kMaxSize; the digest
  // is judged by its 64-character length only, and the name after cleaning.
  const Case cases[] = {
      {"empty id", [](Offer& o) { o.ID = ""; }, false},
      {"40-byte id", [](Offer& o) { o.ID = std::string(40, 'z'); }, true},
      {"41-byte id", [](Offer& o) { o.ID = std::string(41, 'z'); }, false},
      {"upper-case id", [](Offer& o) { o.ID = "Abc"; }, false},
      {"id with a dash", [](Offer& o) { o.ID = "a-b"; }, false},
      {"size 0", [](Offer& o) { o.Size = 0; }, false},
      {"negative size", [](Offer& o) { o.Size = -1; }, false},
      {"largest size", [](Offer& o) { o.Size = kMaxSize; }, true},
      {"one byte too big", [](Offer& o) { o.Size = kMaxSize + 1; }, false},
      {"63-byte digest", [](Offer& o) { o.SHA256.pop_back(); }, false},
      {"digest in upper case still has the right length", [](Offer& o) { o.SHA256 = std::string(64, 'A'); }, true},
      {"name that cleans to nothing", [](Offer& o) { o.Name = " ../.. "; }, false},
      {"name that needs cleaning", [](Offer& o) { o.Name = "../x.txt"; }, true},
  };
  for (const auto& c : cases) {
    Offer o = base;
    c.change(o);
    EXPECT_EQ(o.Valid(), c.valid) << c.what;
  }
}

TEST(Offer, Json) {
  Offer o{"id1", "a<b>.txt", 52428800, std::string(64, 'f')};
  std::string json = OfferToJson(o);
  EXPECT_EQ(json, R"({"id":"id1","name":"a\u003cb\u003e.txt","size":52428800,"sha256":")" + std::string(64, 'f') + "\"}");
  auto back = OfferFromJson(json);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ID, o.ID);
  EXPECT_EQ(back->Name, o.Name);
  EXPECT_EQ(back->Size, o.Size);
  EXPECT_EQ(back->SHA256, o.SHA256);

  // Unknown keys are skipped and missing ones stay empty or zero, so parsing succeeds yet Valid
  // fails.
  auto extra = OfferFromJson(R"({"id":"x","size":5,"other":[1,2]})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->ID, "x");
  EXPECT_EQ(extra->Size, 5);
  EXPECT_EQ(extra->Name, "");
  EXPECT_FALSE(extra->Valid());

  // Refused: non-objects, broken JSON, wrong types or null, a fractional size, and a size beyond
  // signed 64 bits.
  for (const char* bad : {"", "[]", "{", R"({"id":5})", R"({"size":"5"})", R"({"size":1.5})",
                          R"({"size":18446744073709551615})", R"({"sha256":null,"name":true})"}) {
    EXPECT_TRUE(OfferFromJson(bad).error().Is(kErrBadOffer)) << bad;
  }
}

TEST(Frames, CutsAndParsesBack) {
  struct Case {
    size_t size;
    size_t frames;
  };
  // Frame count is size over kChunkSize rounded up: kChunkSize + 1 bytes need 2, and 5 *
  // kChunkSize - 3 bytes leave kChunkSize - 3 for the fifth.
  for (const Case& c : {Case{1, 1}, Case{kChunkSize, 1}, Case{kChunkSize + 1, 2}, Case{5 * kChunkSize - 3, 5}}) {
    SCOPED_TRACE(c.size);
    Bytes data = Numbers(c.size);
    auto frames = Frames("abc", data);
    ASSERT_TRUE(frames.ok());
    ASSERT_EQ(frames->size(), c.frames);
    Bytes joined;
    for (size_t k = 0; k < frames->size(); ++k) {
      const Bytes& f = (*frames)[k];
      EXPECT_EQ(f[0], kFrameKind);
      EXPECT_EQ(f[1], 3);
      auto p = ParseFrame(f);
      ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->ID, "abc");
      EXPECT_EQ(p->Offset, static_cast<int64_t>(k * kChunkSize));
      EXPECT_EQ(p->Chunk.size(), k + 1 < frames->size() ? kChunkSize : c.size - k * kChunkSize);
      // With id abc the header is 1 + 1 + 3 + 8 = 13 bytes, so the parsed chunk must point 13
      // bytes into the frame, not at a copy.
      EXPECT_EQ(p->Chunk.data(), f.data() + 13) << "the chunk is a view into the frame";
      joined.insert(joined.end(), p->Chunk.begin(), p->Chunk.end());
    }
    EXPECT_EQ(joined, data);
  }

  auto two = Frames("x", Numbers(kChunkSize + 1));
  // The second frame holds the kind, id length 1, the id, the second chunk's eight offset bytes
  // and one data byte, the last of the input.
  const Bytes expected_second = {2, 1, 'x', 0, 0, 0, 0, 0, 0, 0x40, 0x00, Numbers(kChunkSize + 1).back()};
  EXPECT_EQ((*two)[1], expected_second);

  // Bad ids give kErrBadFrame; empty or oversized data gives kErrTooBig.
  EXPECT_TRUE(Frames("", Numbers(1)).error().Is(kErrBadFrame));
  EXPECT_TRUE(Frames("Abc", Numbers(1)).error().Is(kErrBadFrame));
  EXPECT_TRUE(Frames(std::string(41, 'a'), Numbers(1)).error().Is(kErrBadFrame));
  EXPECT_TRUE(Frames("abc", {}).error().Is(kErrTooBig));
  EXPECT_TRUE(Frames("abc", Bytes(static_cast<size_t>(kMaxSize) + 1)).error().Is(kErrTooBig));
}

TEST(Frames, OneFrameAtATimeMatchesTheWholeCut) {
  Bytes data = Numbers(3 * kChunkSize + 7);
  auto all = Frames("abc", data);
  ASSERT_TRUE(all.ok());
  for (size_t k = 0; k < all->size(); ++k) {
    // A frame built alone for a chunk-aligned offset must equal the same frame from the full cut.
    auto one = FrameAt("abc", data, k * kChunkSize);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, (*all)[k]) << k;
  }
  // The data ends at 3 * kChunkSize + 7, so 4 * kChunkSize and data.size() lie past the last chunk
  // start; 1 and kChunkSize - 1 are off the boundary.
  for (size_t off : {size_t{1}, kChunkSize - 1, 4 * kChunkSize, data.size()}) {
    EXPECT_TRUE(FrameAt("abc", data, off).error().Is(kErrBadFrame)) << off;
  }
  EXPECT_TRUE(FrameAt("Abc", data, 0).error().Is(kErrBadFrame));
  EXPECT_TRUE(FrameAt("abc", {}, 0).error().Is(kErrTooBig));
}

// n, when given, replaces the id-length byte, so a frame can claim more id bytes than it holds;
// data bytes are all 0xAB.
Bytes Frame(uint8_t kind, std::string_view id, uint64_t offset, size_t data_len, int n = -1) {
  Bytes f{kind, static_cast<uint8_t>(n < 0 ? id.size() : static_cast<size_t>(n))};
  f.insert(f.end(), id.begin(), id.end());
  // Shifting from 56 down to 0 writes the offset most significant byte first.
  for (int shift = 56; shift >= 0; shift -= 8) f.push_back(static_cast<uint8_t>(offset >> shift));
  f.insert(f.end(), data_len, 0xAB);
  return f;
}

TEST(Frames, ParseRefusesMalformedFrames) {
  struct Case {
    const char* what;
    Bytes frame;
  };
  // Refused: a kind other than kFrameKind, no data byte, an id outside 1 to 40 lower-case
  // characters or with a slash, a length past the end, a short offset.
  const Case cases[] = {
      {"empty", {}},
      {"two bytes", {2, 0}},
      {"blob kind", Frame(1, "abc", 0, 1)},
      {"empty id", Frame(2, "", 0, 1)},
      {"41-byte id", Frame(2, std::string(41, 'a'), 0, 1)},
      {"upper-case id", Frame(2, "aBc", 0, 1)},
      {"id with a slash", Frame(2, "a/c", 0, 1)},
      {"no data byte", Frame(2, "abc", 0, 0)},
      {"length beyond the frame", Frame(2, "abc", 0, 1, 200)},
      {"offset cut short", Bytes{2, 1, 'a', 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_TRUE(ParseFrame(c.frame).error().Is(kErrBadFrame)) << c.what;

  // An offset with the top bit set parses but is negative as int64, so it never equals a
  // receiver's byte count.
  auto far = ParseFrame(Frame(2, "abc", uint64_t{1} << 63, 1));
  ASSERT_TRUE(far.ok());
  EXPECT_LT(far->Offset, 0) << "an offset beyond 2^63 can never match a byte count";
  // Forty digits, the longest id allowed, parse fine.
  auto smallest = ParseFrame(Frame(2, std::string(40, '9'), 5, 1));
  ASSERT_TRUE(smallest.ok());
  EXPECT_EQ(smallest->Offset, 5);
}

}  // namespace
}  // namespace kivora::filexfer
