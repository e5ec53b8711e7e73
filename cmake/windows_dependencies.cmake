# Third-party pieces of the Windows build. Boost (Asio, Beast) and nlohmann/json are header-only
# and come from the build machine's /usr/include: a folder of two links makes exactly those two
# trees visible to the cross compiler, never the rest of /usr/include. GoogleTest is built from
# Debian's sources with the cross toolchain.
include(${CMAKE_CURRENT_LIST_DIR}/windows_delay_load.cmake)

set(NORTA_HOST_INCLUDE /usr/include CACHE PATH "Where the build machine's Boost and nlohmann headers are")
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(tree boost nlohmann)
  if(NOT EXISTS ${NORTA_HOST_INCLUDE}/${tree})
    message(FATAL_ERROR "${NORTA_HOST_INCLUDE}/${tree} is missing: run scripts/install-deps.sh")
  endif()
  file(CREATE_LINK ${NORTA_HOST_INCLUDE}/${tree} ${host_headers}/${tree} SYMBOLIC)
endforeach()

add_library(norta_boost_headers INTERFACE)
target_include_directories(norta_boost_headers SYSTEM INTERFACE ${host_headers})
target_compile_definitions(norta_boost_headers INTERFACE BOOST_ALL_NO_LIB)
target_link_libraries(norta_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::headers ALIAS norta_boost_headers)

add_library(norta_nlohmann_headers INTERFACE)
target_include_directories(norta_nlohmann_headers SYSTEM INTERFACE ${host_headers})
add_library(nlohmann_json::nlohmann_json ALIAS norta_nlohmann_headers)

# mingw-w64's GCC 12 reports false -Wrestrict overlaps inside std::string at -O3 (GCC bug 105651).
add_compile_options(-Wno-restrict)

# Windows 10 API level, UTF-16 ("W") entry points, and no min/max macros from <windows.h>.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX
                        WIN32_LEAN_AND_MEAN)

set(NORTA_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the cross build")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(${NORTA_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
# GoogleTest's own sources are not held to this project's warning flags.
set_target_properties(gtest gtest_main gmock gmock_main PROPERTIES COMPILE_OPTIONS "")
