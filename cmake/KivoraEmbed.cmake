# kivora_embed(<out.cpp> <qualified function> FILES <name> <path> [<name> <path> ...])
# Generates a C++ source whose function returns the files' bytes, linked into
# the binary with the assembler's .incbin (no giant array literals to compile).
# The generated source records each file's SHA-256, so a changed input changes
# the source and compiler caches cannot serve stale bytes.
function(kivora_embed out fn)
  cmake_parse_arguments(E "" "" "FILES" ${ARGN})
  list(LENGTH E_FILES n)
  math(EXPR odd "${n} % 2")
  if(n EQUAL 0 OR odd)
    message(FATAL_ERROR "kivora_embed: FILES takes name/path pairs")
  endif()
  set(manifest "")
  set(paths "")
  math(EXPR last "${n} - 1")
  foreach(i RANGE 0 ${last} 2)
    math(EXPR j "${i} + 1")
    list(GET E_FILES ${i} name)
    list(GET E_FILES ${j} path)
    # Files under the build tree are made by earlier build steps.
    string(FIND "${path}" "${CMAKE_BINARY_DIR}/" in_build)
    if(NOT EXISTS "${path}" AND NOT in_build EQUAL 0)
      message(FATAL_ERROR "kivora_embed: ${path} is missing (run scripts/deps.sh)")
    endif()
    string(APPEND manifest "${name}|${path}\n")
    list(APPEND paths "${path}")
  endforeach()
  set(list_file "${out}.files")
  file(WRITE "${list_file}.tmp" "${manifest}")
  file(COPY_FILE "${list_file}.tmp" "${list_file}" ONLY_IF_DIFFERENT)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFN=${fn} -DLIST=${list_file}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    DEPENDS ${paths} ${list_file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFiles.cmake
    COMMENT "Embedding ${fn}"
    VERBATIM)
endfunction()
