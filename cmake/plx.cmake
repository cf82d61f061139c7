# plx_library(name dir [DIRS more...] [EXCLUDE file...] DEPS ...): a static library of every .cpp
# directly in dir and in the further folders, so a new source file builds without editing CMake.
# EXCLUDE names files (relative to the source root) that another target builds.
function(plx_library name dir)
  cmake_parse_arguments(ARG "" "" "DIRS;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  foreach(d ${dir} ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  foreach(excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(${name} STATIC ${sources} ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# plx_test_folder(label dir [DIRS dir...] [EXCLUSIVE gtest-filter [SECOND_LANE gtest-filter]]
# DEPS ...): one GoogleTest program of every *_test.cpp directly in dir (and in the DIRS), each
# test registered with CTest and labelled with the subsystem folder.
function(plx_test_folder label dir)
  cmake_parse_arguments(ARG "" "EXCLUSIVE;SECOND_LANE" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(d ${dir} ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${d}/*_test.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    return()
  endif()
  set(exe test_${label})
  add_executable(${exe} ${sources})
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/tools)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} testsupport GTest::gtest GTest::gmock_main)
  # ThreadSanitizer runs the code several times slower.
  set(timeout 300)
  if(PLX_TSAN)
    set(timeout 900)
  endif()
  if(NOT ARG_EXCLUSIVE)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS ${label} TIMEOUT ${timeout})
    return()
  endif()
  # Tests matching the EXCLUSIVE filter (whole simulated machines, each with its boards, nodes
  # and threads), of every folder that has them, run one at a time beside the others: several at
  # once load a small machine past what their real-time peers tolerate. A machine of six cores
  # or more runs two at once, one from each lane: those matching SECOND_LANE beside the rest.
  # Their high cost makes ctest start them first, so that their chains run beside the other
  # tests instead of trailing after them.
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "-${ARG_EXCLUSIVE}"
                       PROPERTIES LABELS ${label} TIMEOUT ${timeout})
  set(first_lane "${ARG_EXCLUSIVE}")
  if(ARG_SECOND_LANE)
    set(first_lane "${ARG_EXCLUSIVE}-${ARG_SECOND_LANE}")
    cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    set(second_lock plx_whole_machine)
    if(cores GREATER_EQUAL 6)
      set(second_lock plx_whole_machine_2)
    endif()
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         TEST_FILTER "${ARG_SECOND_LANE}"
                         PROPERTIES LABELS ${label} TIMEOUT ${timeout}
                                    RESOURCE_LOCK ${second_lock} COST 10000)
  endif()
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       TEST_FILTER "${first_lane}"
                       PROPERTIES LABELS ${label} TIMEOUT ${timeout} RESOURCE_LOCK plx_whole_machine
                                  COST 10000)
endfunction()
