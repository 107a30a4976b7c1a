# Warnings for the project's own code; third-party headers come in as system includes.
# QUILLOMAR_WERROR makes them errors.
function(quillomar_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  if(QUILLOMAR_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# Where the shared common layer (src/common) is installed, relative to the package root.
set(QUILLOMAR_COMMON_DESTINATION "quillomar/_common")

# quillomar_module(<dotted.name> SOURCES ... [LIBRARIES ...])
# Builds one extension module and installs it at its dotted path inside the package, with a run
# path to the common layer relative to itself, so the installed package works wherever it lies.
function(quillomar_module dotted)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  string(REPLACE "." ";" parts "${dotted}")
  list(POP_BACK parts leaf)
  list(JOIN parts "/" destination)
  string(REPLACE "." "_" target "${dotted}")
  pybind11_add_module(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES OUTPUT_NAME "${leaf}")
  target_link_libraries(${target} PRIVATE qm_common ${ARG_LIBRARIES})
  quillomar_warnings(${target})
  if(destination STREQUAL "")
    set(destination ".")
  endif()
  file(RELATIVE_PATH to_common "/root/${destination}" "/root/${QUILLOMAR_COMMON_DESTINATION}")
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${to_common}")
  install(TARGETS ${target} LIBRARY DESTINATION "${destination}")
endfunction()

# quillomar_queries(<target> NAMESPACE <c++ namespace> [DIRECTORY <folder>])
# Embeds the target's query texts at build time. Each query lives once, as its own file
# <folder>/<name>.aql (folder default: queries/ beside the target's CMakeLists.txt); the target
# includes "queries.hpp" and uses `<namespace>::<name>`, a char array holding the file's text.
# Adding a query is adding its file: the folder is globbed, and the next build picks it up.
# Tests and benchmarks read the same files, so the text exists nowhere else.
function(quillomar_queries target)
  cmake_parse_arguments(ARG "" "NAMESPACE;DIRECTORY" "" ${ARGN})
  if(NOT ARG_DIRECTORY)
    set(ARG_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}/queries")
  endif()
  file(GLOB query_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${ARG_DIRECTORY}/*.aql")
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}_queries")
  add_custom_command(
    OUTPUT "${generated}/queries.hpp"
    COMMAND "${CMAKE_COMMAND}" "-DQUERY_DIR=${ARG_DIRECTORY}" "-DNAMESPACE=${ARG_NAMESPACE}"
            "-DOUTPUT=${generated}/queries.hpp" -P "${PROJECT_SOURCE_DIR}/cmake/embed_queries.cmake"
    DEPENDS ${query_files} "${PROJECT_SOURCE_DIR}/cmake/embed_queries.cmake"
    COMMENT "Embedding the query texts of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${generated}/queries.hpp")
  target_include_directories(${target} PRIVATE "${generated}")
endfunction()

# quillomar_gtest(<name> SOURCES ... [LIBRARIES ...]): a GoogleTest binary registered with ctest.
function(quillomar_gtest name)
  if(NOT QUILLOMAR_CPP_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest_main)
  quillomar_warnings(${name})
  include(GoogleTest)
  # Listed when ctest starts, not during the build, where a loaded machine can exceed the timeout.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
endfunction()
