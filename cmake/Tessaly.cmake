# Build settings shared by every target.

set(TESSALY_TESTDATA_DIR "${CMAKE_SOURCE_DIR}/../shared/testdata" CACHE PATH "Public conformance data")

if(TESSALY_NATIVE)
  set(TESSALY_SANITIZE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_compile_options(-Wall -Wextra -g ${TESSALY_SANITIZE})
  add_link_options(${TESSALY_SANITIZE})
else()
  add_compile_options(-Wall -Wextra)
  add_compile_definitions(UNICODE _UNICODE _WIN32_WINNT=0x0601 NOMINMAX)
  # Every binary we ship carries its C and C++ runtimes: only system DLLs and
  # our own are imported.
  add_link_options(-static -static-libgcc -static-libstdc++)

  # Boost's header-only parts from the host, without the host's other headers.
  set(TESSALY_BOOST_INCLUDE ${CMAKE_BINARY_DIR}/boost-include)
  if(NOT EXISTS ${TESSALY_BOOST_INCLUDE}/boost)
    file(MAKE_DIRECTORY ${TESSALY_BOOST_INCLUDE})
    file(CREATE_LINK /usr/include/boost ${TESSALY_BOOST_INCLUDE}/boost SYMBOLIC)
  endif()
  include_directories(SYSTEM ${TESSALY_BOOST_INCLUDE})
endif()

# GoogleTest from Debian's sources, built with this build's compiler.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

# tessaly_test(<name> SOURCES ... LIBS ... [LOCKS lock...] [TIMEOUT seconds])
# A GoogleTest executable; each test is registered with CTest on its own.
# LOCKS names shared fixtures (the toolbar registry key, ...) that tests
# must not use at the same time. TIMEOUT (default 300) is per test.
function(tessaly_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LOCKS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TESSALY_TESTDATA_DIR="${TESSALY_TESTDATA_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT ${T_TIMEOUT})
  if(T_LOCKS)
    # The discovery's PROPERTIES flatten a list of locks into name/value
    # pairs (only the first lock would hold), so the locks are set by a
    # script of our own that CTest runs after the discovered tests are known.
    set(lock_script "${CMAKE_CURRENT_BINARY_DIR}/${name}_locks.cmake")
    file(WRITE "${lock_script}"
         "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES RESOURCE_LOCK \"${T_LOCKS}\")\nendif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${lock_script}")
  endif()
endfunction()

# tessaly_shipped(<target>)
# A binary the installation ships carries no debug information nor symbol
# table: both go to <binary>.debug beside the build's copy, and the binary
# names that file in its .gnu_debuglink section, so gdb and crash tools find
# it again. (The code
# integrity check hashes every byte of a trusted binary at its first use, so
# DWARF left in Tessaly.dll would cost time on every first mail.)
function(tessaly_shipped target)
  if(TESSALY_NATIVE)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${target}> $<TARGET_FILE:${target}>.debug
    COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=$<TARGET_FILE:${target}>.debug $<TARGET_FILE:${target}>
    VERBATIM)
endfunction()
