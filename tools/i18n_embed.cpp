// Build step: checks the language catalogues and writes them into a C++ source.
// Usage: i18n_embed OUT.cpp tr.json en.json
// Fails (exit 1) when a file is missing, is not a flat object of strings, or
// when the languages do not hold exactly the same keys.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>

// Reads each JSON catalogue and requires it to be an object whose values are all strings, with the
// same key set as the first catalogue. Each file's raw bytes become a zero-terminated unsigned
// char array plus a string_view of the original length. The generated EmbeddedCatalog then maps a
// file stem such as 'en' to that view, or returns nullptr for any other code.
int main(int argc, char** argv) {
  // argv[1] is the output path; at least one catalogue must follow it.
  if (argc < 3) {
    std::cerr << "usage: i18n_embed OUT.cpp FILE.json...\n";
    return 2;
  }
  std::ostringstream out;
  out << "// Generated at build time from the language catalogues.\n"
         "#include \"i18n/catalog_data.h\"\n\nnamespace kivora::i18n {\nnamespace {\n";
  // The first catalogue's keys and file name are the reference that every later file must match
  // exactly.
  std::set<std::string> first_keys;
  std::string first_name;
  std::ostringstream lookup;
  for (int i = 2; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::ifstream f(p, std::ios::binary);
    if (!f) {
      std::cerr << "i18n: " << p.filename().string() << " okunamadı\n";
      return 1;
    }
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    nlohmann::json j;
    try {
      j = nlohmann::json::parse(text);
    } catch (const std::exception& e) {
      std::cerr << "i18n: " << p.filename().string() << " bozuk: " << e.what() << "\n";
      return 1;
    }
    if (!j.is_object()) {
      std::cerr << "i18n: " << p.filename().string() << " bir nesne değil\n";
      return 1;
    }
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) {
        std::cerr << "i18n: " << p.filename().string() << ": " << it.key() << " metin değil\n";
        return 1;
      }
      keys.insert(it.key());
    }
    if (i == 2) {
      first_keys = keys;
      first_name = p.filename().string();
    } else if (keys != first_keys) {
      for (const auto& k : first_keys)
        if (!keys.count(k)) std::cerr << "i18n: " << p.filename().string() << " eksik: " << k << "\n";
      for (const auto& k : keys)
        if (!first_keys.count(k)) std::cerr << "i18n: " << first_name << " eksik: " << k << "\n";
      return 1;
    }
    // The file stem names the generated symbols, so tr.json yields k_tr and kv_tr and answers the
    // lookup code 'tr'.
    std::string code = p.stem().string();
    out << "constexpr unsigned char k_" << code << "[] = {";
    // Bytes are written as decimal values, twenty per line; the trailing 0 is not counted in the
    // view's length.
    for (size_t k = 0; k < text.size(); ++k) {
      if (k % 20 == 0) out << "\n  ";
      out << static_cast<unsigned>(static_cast<unsigned char>(text[k])) << ",";
    }
    out << "0};\nconst std::string_view kv_" << code << "(reinterpret_cast<const char*>(k_" << code << "), "
        << text.size() << ");\n";
    lookup << "  if (code == \"" << code << "\") return &kv_" << code << ";\n";
  }
  out << "}  // namespace\n\nconst std::string_view* EmbeddedCatalog(std::string_view code) {\n"
      << lookup.str() << "  return nullptr;\n}\n\n}  // namespace kivora::i18n\n";
  // The whole source is built in memory first, so the output is only opened after every catalogue
  // has passed; a failed write gives exit code 1.
  std::ofstream o(argv[1], std::ios::binary);
  o << out.str();
  return o ? 0 : 1;
}
