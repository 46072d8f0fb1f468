# widl and the standard IDL files it imports.
#
# mingw-w64 ships the generated Windows headers but not their IDL sources
# (oaidl.idl, objidl.idl, ...). Debian's libwine-dev has them; its package is
# fetched once with `apt-get download` and its IDL files (with the two C
# headers they include) unpacked into the build tree (no root needed, nothing installed on the system). A system-wide
# libwine-dev is used when present.
find_program(TESSALY_WIDL NAMES x86_64-w64-mingw32-widl widl REQUIRED)

set(_idl_root ${CMAKE_BINARY_DIR}/wine-idl)
set(_idl_dir ${_idl_root}/usr/include/wine/wine/windows)
if(EXISTS /usr/include/wine/wine/windows/oaidl.idl)
  set(_idl_dir /usr/include/wine/wine/windows)
elseif(NOT EXISTS ${_idl_dir}/oaidl.idl)
  message(STATUS "Fetching the Windows IDL files (Debian package libwine-dev)")
  file(REMOVE_RECURSE ${_idl_root})
  file(MAKE_DIRECTORY ${_idl_root})
  execute_process(COMMAND apt-get download libwine-dev
                  WORKING_DIRECTORY ${_idl_root} RESULT_VARIABLE _rc OUTPUT_QUIET ERROR_VARIABLE _err)
  file(GLOB _debs ${_idl_root}/libwine-dev_*.deb)
  if(NOT _rc EQUAL 0 OR NOT _debs)
    message(FATAL_ERROR "apt-get download libwine-dev failed (run scripts/install-deps.sh, which updates "
                        "the package lists): ${_err}")
  endif()
  list(GET _debs 0 _deb)
  execute_process(COMMAND sh -c "dpkg-deb --fsys-tarfile \"$0\" | tar -x -C \"$1\" --wildcards './usr/include/wine/wine/windows/*.idl' './usr/include/wine/wine/windows/basetsd.h' './usr/include/wine/wine/windows/guiddef.h'"
                          ${_deb} ${_idl_root}
                  RESULT_VARIABLE _rc)
  file(REMOVE ${_deb})
  if(NOT _rc EQUAL 0 OR NOT EXISTS ${_idl_dir}/oaidl.idl)
    message(FATAL_ERROR "Unpacking libwine-dev gave no oaidl.idl")
  endif()
endif()
set(TESSALY_IDL_INCLUDE ${_idl_dir})

# stdole2.tlb, which a type library deriving from IDispatch imports; Wine's
# own build of it (package wine64) serves widl.
find_path(TESSALY_STDOLE_DIR stdole2.tlb
          PATHS /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows
          NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
