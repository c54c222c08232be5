# Every library comes from a Debian package; scripts/deps.sh installs them.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(SECP256K1 REQUIRED IMPORTED_TARGET libsecp256k1)
find_package(Boost 1.74 REQUIRED)
# Board pictures: PNG encoding and decoding.
find_package(PNG REQUIRED)

if(KIVORA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(KIVORA_BENCH)
  find_package(benchmark REQUIRED)
endif()

# The window: SDL2 for the window and input, Cairo for drawing, FreeType and
# HarfBuzz for text (hb-subset trims the embedded fonts at build time),
# gperftools for the optional CPU profile.
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo cairo-ft)
pkg_check_modules(FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(HARFBUZZ_SUBSET REQUIRED IMPORTED_TARGET harfbuzz-subset)
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)

# WebRTC: Google's native stack as Debian packages it (a static library built
# with its debug checks on: see src/net/peer). libvpx and libopus encode the
# real media of the peer tests.
find_package(tg_owt REQUIRED)
pkg_check_modules(VPX REQUIRED IMPORTED_TARGET vpx)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
