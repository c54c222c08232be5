// Build step: cuts a TrueType/OpenType font down to the code points the
// interface draws, so the embedded faces stay small.
// Usage: font_subset IN OUT RANGES   (RANGES: hex code points or ranges, e.g. "20-7E,A0-17F,20AC")
#include <hb-subset.h>
#include <hb.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

// Parses the third argument as comma-separated hex code points or lo-hi ranges into the subset
// input's Unicode set, then asks HarfBuzz for the subset face and writes its blob to OUT. Usage
// errors and bad ranges return 2; read, subset or write failures return 1.
int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: font_subset IN OUT RANGES\n";
    return 2;
  }
  hb_blob_t* blob = hb_blob_create_from_file_or_fail(argv[1]);
  if (blob == nullptr) {
    std::cerr << "font_subset: cannot read " << argv[1] << "\n";
    return 1;
  }
  hb_face_t* face = hb_face_create(blob, 0);
  hb_subset_input_t* input = hb_subset_input_create_or_fail();
  hb_set_t* unicodes = hb_subset_input_unicode_set(input);
  std::stringstream ranges(argv[3]);
  std::string item;
  while (std::getline(ranges, item, ',')) {
    auto dash = item.find('-');
    // strtoul with base 16 reads 'A0' or '0xA0'. A lone code point such as '20AC' becomes the
    // range 20AC to 20AC.
    unsigned long lo = std::strtoul(item.substr(0, dash).c_str(), nullptr, 16);
    unsigned long hi = dash == std::string::npos ? lo : std::strtoul(item.substr(dash + 1).c_str(), nullptr, 16);
    // Rejects reversed ranges and anything above U+10FFFF, the last Unicode code point.
    if (hi < lo || hi > 0x10FFFF) {
      std::cerr << "font_subset: bad range " << item << "\n";
      return 2;
    }
    hb_set_add_range(unicodes, static_cast<hb_codepoint_t>(lo), static_cast<hb_codepoint_t>(hi));
  }
  hb_face_t* sub = hb_subset_or_fail(face, input);
  if (sub == nullptr) {
    std::cerr << "font_subset: subsetting " << argv[1] << " failed\n";
    return 1;
  }
  hb_blob_t* out = hb_face_reference_blob(sub);
  unsigned len = 0;
  const char* data = hb_blob_get_data(out, &len);
  std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
  f.write(data, len);
  // A zero-length subset is reported as a write failure, just like a failed stream.
  if (!f || len == 0) {
    std::cerr << "font_subset: cannot write " << argv[2] << "\n";
    return 1;
  }
  hb_blob_destroy(out);
  hb_face_destroy(sub);
  hb_subset_input_destroy(input);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return 0;
}
