# Helpers shared by every library, program and test of the project.
include(GoogleTest)

# -Wno-restrict: g++ 12 reports false overlaps inside std::string at -O2 and above
# (GCC bug 105329), which would break only the release build.
set(KIV_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wshadow=local -Wnon-virtual-dtor
    -Wno-missing-field-initializers -Wno-restrict)

# kiv_library(<name> SOURCES ... DEPS ...): internal/<name> as library kiv_<name>,
# reachable as kiv::<name>; headers are included as "<name>/<file>.h".
function(kiv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(kiv_${name} STATIC ${ARG_SOURCES})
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
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIV_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} kiv::kivtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES
    CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/testing/sandbox)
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

# kiv_library_dir(<name> DEPS ...): the library of the current internal/<name>
# directory from its *.cpp files, one test binary per *_test.cpp and one
# benchmark per *_bench.cpp.
function(kiv_library_dir name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_(test|bench)\\.cpp$")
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
endfunction()
