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

# tessaly_delay_load(<target> <library>...)
# <target> (a DLL or program) takes every function of the DLL targets
# <library>... through delay-import stubs instead of its import table; the
# delay-load hook of Common/CvCommon (CvCommon/OwnLibraries.h) loads each of
# them from <target>'s own folder only, and the code binds them before use
# (CvCommon::OwnLibraries::BindDelayLoaded). So <target> loads wherever its
# host loads it from, and never picks up a same-named DLL from the search
# path.
#  - dlltool makes <library>.delay.a from <library>'s .def file. Its
#    descriptor lies in the grouped section ".text$2", where CvCommon's
#    code finds it between markers of its own.
#  - The stubs are linked whole and ahead of every object and library, so
#    the ordinary import library that <target>'s static libraries bring
#    along resolves nothing: <library> leaves <target>'s import table.
#  - The hook (__pfnDliNotifyHook2, a data symbol of CvCommon) is named as
#    undefined up front. Otherwise nothing of <target> may ask for it before
#    the toolchain's delay-load helper does, and the linker would take the
#    toolchain's null default beside that helper: bare-name loads through
#    the search path.
set(TESSALY_DELAY_IMPORTS_DIR ${CMAKE_BINARY_DIR}/delay-imports)
function(tessaly_delay_load target)
  file(MAKE_DIRECTORY ${TESSALY_DELAY_IMPORTS_DIR})
  foreach(library IN LISTS ARGN)
    set(delay_lib ${TESSALY_DELAY_IMPORTS_DIR}/${library}.delay.a)
    if(NOT TARGET ${library}_delay_imports)
      get_target_property(sources ${library} SOURCES)
      get_target_property(source_dir ${library} SOURCE_DIR)
      list(FILTER sources INCLUDE REGEX "\\.def$")
      list(LENGTH sources def_count)
      if(NOT def_count EQUAL 1)
        message(FATAL_ERROR "tessaly_delay_load: ${library} needs exactly one .def file among its sources")
      endif()
      cmake_path(ABSOLUTE_PATH sources BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE def_file)
      # A bare output name: dlltool names the library's symbols after it.
      add_custom_command(OUTPUT ${delay_lib}
        COMMAND ${CMAKE_DLLTOOL} --input-def ${def_file} --dllname $<TARGET_FILE_NAME:${library}>
                --output-delaylib ${library}.delay.a
        WORKING_DIRECTORY ${TESSALY_DELAY_IMPORTS_DIR}
        DEPENDS ${def_file}
        COMMENT "Delay-import library of ${library}"
        VERBATIM)
      add_custom_target(${library}_delay_imports DEPENDS ${delay_lib})
    endif()
    # The DLL itself too: it has to be built to sit beside <target>.
    add_dependencies(${target} ${library}_delay_imports ${library})
    target_link_options(${target} PRIVATE "SHELL:-Wl,--whole-archive ${delay_lib} -Wl,--no-whole-archive")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${delay_lib})
  endforeach()
  target_link_options(${target} PRIVATE "LINKER:--undefined=__pfnDliNotifyHook2")
  target_link_libraries(${target} PRIVATE CvCommon)
endfunction()
