# DLLs outside the system's KnownDLLs are loaded on first use, from System32 only.
#
# A DLL imported the ordinary way is resolved by the loader before any code runs, searching the
# program's own folder first: a winhttp.dll placed beside the program (a download folder, a
# writable install folder) would be loaded in place of Windows' own. For each such DLL this
# makes a delay-load import library under the same name (`-lwinhttp` finds it ahead of
# mingw-w64's), and src/platform/win/dll_search.cpp restricts the search to System32 before the
# first call reaches one of them. (The loader's own answer, DependentLoadFlags in the load
# configuration, needs a linker that fills in `_load_config_used`, which GNU ld 2.40 does not,
# and wine 8 does not honour it.) KnownDLLs (kernel32, user32, gdi32, advapi32, ole32, ws2_32,
# msvcrt, imm32, ...) always come from System32; comctl32 version 6 is redirected by the
# manifest's side-by-side dependency before the program's folder is searched.
set(NORTA_DELAY_LOADED_DLLS winhttp bcrypt crypt32 iphlpapi mswsock wtsapi32)

find_program(NORTA_DLLTOOL NAMES ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32-dlltool
                                 x86_64-w64-mingw32-dlltool REQUIRED)
find_program(NORTA_MINGW_NM NAMES x86_64-w64-mingw32-nm REQUIRED)
set(delay_libraries ${CMAKE_BINARY_DIR}/delay-load)
file(MAKE_DIRECTORY ${delay_libraries})
foreach(dll ${NORTA_DELAY_LOADED_DLLS})
  find_file(import_library_${dll} lib${dll}.a PATHS ${CMAKE_FIND_ROOT_PATH}/lib
            /usr/x86_64-w64-mingw32/lib NO_DEFAULT_PATH REQUIRED)
  set(import_library ${import_library_${dll}})
  set(delay_library ${delay_libraries}/lib${dll}.a)
  if(NOT EXISTS ${delay_library} OR ${import_library} IS_NEWER_THAN ${delay_library})
    # The exports, from the code symbols of mingw-w64's import library.
    execute_process(COMMAND ${NORTA_MINGW_NM} ${import_library} OUTPUT_VARIABLE symbols
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" code_symbols "${symbols}")
    set(exports "")
    foreach(line ${code_symbols})
      string(REGEX REPLACE "^[0-9a-f]+ T " "" name "${line}")
      list(APPEND exports ${name})
    endforeach()
    list(REMOVE_DUPLICATES exports)
    list(JOIN exports "\n" exports)
    file(WRITE ${delay_libraries}/${dll}.def "LIBRARY ${dll}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND ${NORTA_DLLTOOL} --input-def ${delay_libraries}/${dll}.def
                            --output-delaylib ${delay_library} COMMAND_ERROR_IS_FATAL ANY)
  endif()
endforeach()
add_link_options(-L${delay_libraries})
