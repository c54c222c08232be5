# One static library per module. The target graph mirrors the design's
# dependency direction, so an accidental cycle shows up as a link error.
set(KIVORA_WARNINGS -Wall -Wextra -Wnon-virtual-dtor -Wimplicit-fallthrough -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 at -O3 reports overlaps inside std::string concatenation that cannot happen.
  list(APPEND KIVORA_WARNINGS -Wno-restrict)
endif()

# kivora_module(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# Creates target kivora_<name> with alias kivora::<name>; headers are included as
# "<module path>/<file>.h" relative to src/.
function(kivora_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(kivora_${name} STATIC ${M_SOURCES})
  add_library(kivora::${name} ALIAS kivora_${name})
  target_include_directories(kivora_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(kivora_${name} PRIVATE ${KIVORA_WARNINGS})
  target_link_libraries(kivora_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# kivora_test(<name> SOURCES ... DEPS ... [LABELS ...])
# A GoogleTest executable registered with CTest; cases are listed when the tests
# run, not at build time, so building stays cheap.
function(kivora_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${KIVORA_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    KIVORA_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KIVORA_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
