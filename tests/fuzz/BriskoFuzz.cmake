# brisko_add_fuzz_target(<name> SOURCES <file>... [LIBS <lib>...] [SECONDS <n>] [CORPUS <dir>])
#
# Builds a libFuzzer program <name> with clang++ (AddressSanitizer and
# UndefinedBehaviorSanitizer on) from SOURCES, whatever compiler builds the rest, and adds
# a CTest test (label fuzz) that runs it for SECONDS (default 30) on a copy of the seed
# corpus CORPUS (default corpus/<name> beside the calling CMakeLists.txt).
# SOURCES are relative to the calling folder or absolute (use ${CMAKE_SOURCE_DIR}/src/...);
# one of them defines LLVMFuzzerTestOneInput. LIBS are pkg-config module names (their
# compile and link flags are used) or linker flags starting with "-".
# Without clang++ the target is left out with a warning.

find_program(BRISKO_CLANGXX NAMES clang++ clang++-14)
find_program(BRISKO_PKG_CONFIG NAMES pkg-config)
set(BRISKO_FUZZ_RUNNER ${CMAKE_CURRENT_LIST_DIR}/RunFuzzer.cmake)

function(brisko_add_fuzz_target name)
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT BRISKO_CLANGXX)
    message(WARNING "clang++ not found: the fuzz target ${name} is left out")
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS 30)
  endif()
  if(NOT F_CORPUS)
    set(F_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  endif()

  set(cflags -std=c++20 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined
      -fno-sanitize-recover=undefined -I${CMAKE_SOURCE_DIR}/src)
  set(ldflags)
  foreach(lib IN LISTS F_LIBS)
    if(lib MATCHES "^-")
      list(APPEND ldflags ${lib})
      continue()
    endif()
    foreach(kind cflags libs)
      execute_process(COMMAND ${BRISKO_PKG_CONFIG} --${kind} ${lib}
        OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "fuzz target ${name}: pkg-config does not know ${lib}")
      endif()
      separate_arguments(flags UNIX_COMMAND "${flags}")
      if(kind STREQUAL "cflags")
        list(APPEND cflags ${flags})
      else()
        list(APPEND ldflags ${flags})
      endif()
    endforeach()
  endforeach()

  set(objdir ${CMAKE_CURRENT_BINARY_DIR}/${name}.objects)
  file(MAKE_DIRECTORY ${objdir})
  set(objects)
  foreach(src IN LISTS F_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
    string(REPLACE "/" "_" obj ${rel})
    set(obj ${objdir}/${obj}.o)
    add_custom_command(OUTPUT ${obj}
      COMMAND ${BRISKO_CLANGXX} ${cflags} -fsanitize=fuzzer-no-link -MD -MF ${obj}.d -c ${abs} -o ${obj}
      DEPENDS ${abs}
      DEPFILE ${obj}.d
      COMMENT "Building fuzz object ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()

  set(exe ${objdir}/${name})
  add_custom_command(OUTPUT ${exe}
    COMMAND ${BRISKO_CLANGXX} -fsanitize=fuzzer,address,undefined ${objects} ${ldflags} -pthread -o ${exe}
    DEPENDS ${objects}
    COMMENT "Linking fuzz target ${name}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${exe})

  math(EXPR timeout "${F_SECONDS} + ${BRISKO_TEST_TIMEOUT}")
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DFUZZER=${exe} -DSEEDS=${F_CORPUS} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/${name}.run
            -DSECONDS=${F_SECONDS} -P ${BRISKO_FUZZ_RUNNER})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT ${timeout}
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()
