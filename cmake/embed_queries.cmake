# cmake -DQUERY_DIR=<folder> -DNAMESPACE=<c++ namespace> -DOUTPUT=<header> -P embed_queries.cmake
#
# Writes a header with one string constant per <folder>/<name>.aql: `inline constexpr char <name>[]`,
# holding the file's text byte for byte. Run at build time by quillomar_queries().
cmake_minimum_required(VERSION 3.24)

set(delimiter "qm_aql")
file(GLOB query_files LIST_DIRECTORIES false "${QUERY_DIR}/*.aql")
list(SORT query_files)

set(header "// Generated at build time from ${QUERY_DIR}: edit the .aql files, not this one.\n")
string(APPEND header "#pragma once\n\nnamespace ${NAMESPACE} {\n")
foreach(query_file IN LISTS query_files)
  get_filename_component(name "${query_file}" NAME_WLE)
  if(NOT name MATCHES "^[a-z][a-z0-9_]*$")
    message(FATAL_ERROR "${query_file}: a query file's name must be a lower-case C++ identifier")
  endif()
  file(READ "${query_file}" text)
  string(FIND "${text}" ")${delimiter}\"" clash)
  if(NOT clash EQUAL -1)
    message(FATAL_ERROR "${query_file}: the text contains the literal's delimiter )${delimiter}\"")
  endif()
  string(APPEND header "\ninline constexpr char ${name}[] = R\"${delimiter}(${text})${delimiter}\";\n")
endforeach()
string(APPEND header "\n}  // namespace ${NAMESPACE}\n")

file(WRITE "${OUTPUT}" "${header}")
