# Runs the resource generator on one entry it cannot carry. The caller expects
# the refusal message naming the entry; a written file would mean the entry
# changed the generated source.
include(${MODULE})
file(REMOVE_RECURSE ${WORK})
if(CASE STREQUAL "newline")
  set(entries "PNG|refused-newline\n.png|/images/refused-newline\n.png|")
elseif(CASE STREQUAL "tab")
  set(entries "PNG|refused-tab\t.png|/images/refused-tab\t.png|")
elseif(CASE STREQUAL "bar")
  set(entries "PNG|refused-bar|.png|/images/refused-bar|.png|")
elseif(CASE STREQUAL "semicolon")
  # A file name with ';' arrives split, as a glob hands it over.
  set(entries "PNG|refused-semicolon;x.png|/images/refused-semicolon;x.png|")
elseif(CASE STREQUAL "backslash")
  set(entries "PNG|refused-backslash.png|/images/refused-backslash\\.png|")
else()
  message(FATAL_ERROR "unknown case ${CASE}")
endif()
crv_write_embedded_resources(${WORK}/out.cpp ${entries})
if(EXISTS ${WORK}/out.cpp)
  message(FATAL_ERROR "generated a file for entry [${entries}]")
endif()
