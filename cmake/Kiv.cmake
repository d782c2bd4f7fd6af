# Helpers shared by every library, program and test of the project.
include(GoogleTest)

# -Wno-restrict: g++ 12 reports false overlaps inside std::string at -O2 and above
# (GCC bug 105329), which would break only the release build.
set(KIV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wnon-virtual-dtor
    -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND KIV_WARNINGS -Wshadow=local -Wno-restrict)
else()
  # clang's nearest to g++'s -Wshadow=local.
  list(APPEND KIV_WARNINGS -Wshadow-uncaptured-local)
endif()

# The test build links some six hundred test programs. Copied into each of
# them, the libraries made that build 18 GB, enough to fill a CI machine's disk,
# and most of its link time; shared, each is written once. Programs built for
# use (release, fuzz) keep them static.
if(KIV_SANITIZE)
  set(KIV_LIBRARY_TYPE SHARED)
else()
  set(KIV_LIBRARY_TYPE STATIC)
endif()

# kiv_library(<name> SOURCES ... DEPS ...): internal/<name> as library kiv_<name>,
# reachable as kiv::<name>; headers are included as "<name>/<file>.h".
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kiv_${name} ${KIV_LIBRARY_TYPE} ${ARG_SOURCES})
  add_library(kiv::${name} ALIAS kiv_${name})
  target_include_directories(kiv_${name} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
  target_compile_options(kiv_${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(kiv_${name} PUBLIC ${ARG_DEPS})
endfunction()

# kiv_program(<name> SOURCES ... DEPS ...): cmd/<name>.
function(kiv_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
endfunction()

# kiv_test(<name> SOURCES ... DEPS ...): a GoogleTest binary whose every case runs
# inside the sandbox (private mount and network namespace), so production paths
# under /run, /var/lib and /etc can be used without touching the machine.
function(kiv_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  if(KIV_FUZZ)
    # Still a target (others may depend on it, and it shows that clang compiles
    # it), but neither built by default nor registered: the fuzz build runs fuzzers.
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv::kivtest GTest::gmock GTest::gtest_main)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv::kivtest GTest::gmock GTest::gtest_main)
  # The sandbox also runs the discovery of the test's cases after its build.
  add_dependencies(${name} kiv-sandbox)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/testing/kiv-sandbox)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kiv_bench(<name> SOURCES ... DEPS ...): a Google Benchmark binary. Figures only
# mean something from the release build (scripts/bench).
function(kiv_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KIV_BENCH)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark_main)
endfunction()

# Seconds of fuzzing each fuzz target gets in the test run, after its corpus.
set(KIV_FUZZ_TEST_SECONDS 20)

# kiv_fuzz(<name> SOURCES ... DEPS ...): a libFuzzer target, only in the fuzz
# build. Its seed corpus is the directory <file>_corpus beside the source, its
# dictionary <file>.dict. The test "fuzz.<name>" (label fuzz) runs it over the
# corpus and then fuzzes for KIV_FUZZ_TEST_SECONDS; inputs it finds go to a
# scratch corpus in the build tree, never into the repository.
function(kiv_fuzz name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT KIV_FUZZ)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  # The test kit too: its fakes (runner, requests) drive code the way tests do.
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv::kivtest)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzz ${name})
  list(GET ARG_SOURCES 0 src)
  get_filename_component(dir ${src} DIRECTORY)
  get_filename_component(base ${src} NAME_WE)
  set(scratch ${CMAKE_BINARY_DIR}/fuzz/corpus/${name})
  set(artifacts ${CMAKE_BINARY_DIR}/fuzz/artifacts)
  file(MAKE_DIRECTORY ${scratch} ${artifacts})
  set(args -max_total_time=${KIV_FUZZ_TEST_SECONDS} -timeout=25 -rss_limit_mb=2048
      -print_final_stats=1 -artifact_prefix=${artifacts}/${name}-)
  set(dict -)
  set(seeds -)
  if(EXISTS ${dir}/${base}.dict)
    set(dict ${dir}/${base}.dict)
    list(APPEND args -dict=${dict})
  endif()
  list(APPEND args ${scratch})
  if(IS_DIRECTORY ${dir}/${base}_corpus)
    set(seeds ${dir}/${base}_corpus)
    list(APPEND args ${seeds})
  endif()
  # One line of build-fuzz/fuzz/targets for scripts/fuzz: name, binary, dictionary, seeds.
  set_property(GLOBAL APPEND PROPERTY KIV_FUZZ_TARGETS
    "${name} ${CMAKE_CURRENT_BINARY_DIR}/${name} ${dict} ${seeds}")
  add_test(NAME fuzz.${name} COMMAND $<TARGET_FILE:kiv-sandbox> $<TARGET_FILE:${name}> ${args})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz
    TIMEOUT 300 ENVIRONMENT "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# kiv_library_dir(<name> DEPS ...): the library of the current internal/<name>
# directory from its *.cpp files, one test binary per *_test.cpp, one
# benchmark per *_bench.cpp and one fuzz target per *_fuzz.cpp.
function(kiv_library_dir name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|bench|fuzz)\\.cpp$")
  kiv_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(t IN LISTS tests)
    get_filename_component(n ${t} NAME_WE)
    kiv_test(${name}_${n} SOURCES ${t} DEPS kiv::${name})
  endforeach()
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  foreach(b IN LISTS benches)
    get_filename_component(n ${b} NAME_WE)
    kiv_bench(${name}_${n} SOURCES ${b} DEPS kiv::${name} kiv::kivtest)
  endforeach()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(n ${f} NAME_WE)
    kiv_fuzz(${name}_${n} SOURCES ${f} DEPS kiv::${name})
  endforeach()
endfunction()

# kiv_built_program(<target> <macro> <program>): defines <macro> in <target> as
# the absolute path of the built <program>, found at run time from its place in
# the build tree (kivtest/paths.h), so the object does not depend on the folder
# the checkout lives in.
function(kiv_built_program target macro program)
  target_compile_definitions(${target} PRIVATE
    "${macro}=::kiv::kivtest::builtFile(\"$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,${CMAKE_BINARY_DIR}>\")")
endfunction()
