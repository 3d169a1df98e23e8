# Fails when a fuzz target's seed corpus (CORPUS) is missing or empty: a
# fuzzer started from nothing spends its bounded run behind the first check.
if(NOT CORPUS)
  message(FATAL_ERROR "no seed corpus given")
endif()
if(NOT IS_DIRECTORY "${CORPUS}")
  message(FATAL_ERROR "seed corpus ${CORPUS} does not exist")
endif()
file(GLOB_RECURSE seeds LIST_DIRECTORIES false "${CORPUS}/*")
if(NOT seeds)
  message(FATAL_ERROR "seed corpus ${CORPUS} is empty")
endif()
