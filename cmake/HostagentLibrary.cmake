# ha_library(<target> [DEPS <targets...>])
# Builds a static library from every .cc file directly inside the calling folder, with the
# project's warnings.
function(ha_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cc$")
  if(NOT srcs)
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cc)
    file(WRITE ${stub} "")
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
  target_link_libraries(${target} PRIVATE hostagent_warnings)
endfunction()

# ha_test(<name> [CONCURRENT] DEPS <targets...>)
# Builds tests/<...>/<name> from every .cc file in the calling folder and registers its cases.
# CONCURRENT labels the cases "concurrent": the thread-sanitizer run picks them by that label.
function(ha_test name)
  cmake_parse_arguments(ARG "CONCURRENT" "" "DEPS" ${ARGN})
  set(labels unit)
  if(ARG_CONCURRENT)
    set(labels concurrent)
    set_property(GLOBAL APPEND PROPERTY HOSTAGENT_CONCURRENT_TESTS ${name})
  endif()
  # The agent's own tests (all but the console's, under tests/tools/): the aarch64 run builds
  # and runs these alone.
  if(NOT CMAKE_CURRENT_SOURCE_DIR MATCHES "/tests/tools/")
    set_property(GLOBAL APPEND PROPERTY HOSTAGENT_AGENT_TESTS ${name})
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  add_executable(${name} ${srcs})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ha_test_support GTest::gtest GTest::gmock
                        GTest::gtest_main hostagent_warnings)
  # A cross build's tests exec the agent (and the console beside it) through the launchers that
  # run them under the emulator (see tests/CMakeLists.txt).
  if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
    set(bin_dir ${CMAKE_BINARY_DIR}/emulated)
  else()
    set(bin_dir ${CMAKE_BINARY_DIR}/bin)
  endif()
  target_compile_definitions(${name} PRIVATE
    HOSTAGENT_BIN="${bin_dir}/hostagent"
    HOSTAGENT_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # Each case waits on its own deadline, in seconds; the longest takes under 10 s in a release
  # build. ctest's bound is only the last resort against a wait that has none.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 120 LABELS ${labels})
endfunction()
