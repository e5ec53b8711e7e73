# Deployment settings, fixed when the program is built and compiled into
# generated/norta/build_settings.h. The defaults point at hikoon-sim on loopback.
#
# A release (NORTA_RELEASE=ON, which the release and windows-release presets set) refuses to
# configure while any setting is still at its simulator value, when Hikoon or the object storage
# would be reached without TLS, or when NORTA_CA_FILE (a test authority) is set. In every build,
# plain-HTTP storage is accepted only for a loopback storage domain (hikoon-sim's
# "localhost:<port>"): storage requests carry the temporary credentials.
#
# Also runs as a script, for the test of the checks themselves:
#   cmake -DNORTA_RELEASE=ON -DNORTA_BASE_URL=... -P cmake/deployment_settings.cmake

# The simulator's values: the defaults, and what a release must not keep.
set(NORTA_SIM_BASE_URL "http://127.0.0.1:8780")
set(NORTA_SIM_WEB_ORIGINS "http://127.0.0.1:8790,http://localhost:8790")
set(NORTA_SIM_EXTENSION_ORIGINS "chrome-extension://nortaloginsyncdevextensionid")
# Buckets are addressed as "{bucket}.cos.{region}.{domain}": hikoon-sim serves storage on its own
# port and tells it apart by Host; libcurl resolves every "*.localhost" name to loopback by itself.
# A release for the real service sets "myqcloud.com".
set(NORTA_SIM_STORAGE_DOMAIN "localhost:8780")
set(NORTA_SIM_STORAGE_SCHEME "http")
set(NORTA_SIMULATOR_SETTINGS BASE_URL WEB_ORIGINS EXTENSION_ORIGINS STORAGE_DOMAIN STORAGE_SCHEME)

if(CMAKE_SCRIPT_MODE_FILE)
  foreach(name IN LISTS NORTA_SIMULATOR_SETTINGS)
    if(NOT DEFINED NORTA_${name})
      set(NORTA_${name} "${NORTA_SIM_${name}}")
    endif()
  endforeach()
else()
  set(NORTA_BASE_URL "${NORTA_SIM_BASE_URL}"
      CACHE STRING "Hikoon base address: scheme and host, no trailing slash")
  set(NORTA_WEB_ORIGINS "${NORTA_SIM_WEB_ORIGINS}"
      CACHE STRING "Comma-separated origins of the Norta web application")
  set(NORTA_EXTENSION_ORIGINS "${NORTA_SIM_EXTENSION_ORIGINS}"
      CACHE STRING "Comma-separated origins of the login-sync extension")
  set(NORTA_STAMPER "" CACHE STRING "Stamper value for release drafts")
  set(NORTA_STORAGE_DOMAIN "${NORTA_SIM_STORAGE_DOMAIN}"
      CACHE STRING "Public domain of the object storage service")
  set(NORTA_STORAGE_SCHEME "${NORTA_SIM_STORAGE_SCHEME}"
      CACHE STRING "Scheme used for the object storage service: https, or http for a loopback domain")
  set(NORTA_CA_FILE "" CACHE STRING
      "Optional PEM file of the only authorities trusted for outbound TLS (tests)")
  option(NORTA_RELEASE "A release for the real services: refuse the simulator's settings" OFF)
endif()

# Fails the configuration with one message that names every setting in the way.
function(norta_check_deployment_settings)
  set(problems "")
  if(NOT NORTA_STORAGE_SCHEME MATCHES "^https?$")
    list(APPEND problems
         "NORTA_STORAGE_SCHEME is '${NORTA_STORAGE_SCHEME}', it must be https (http only for a loopback storage domain).")
  elseif(NORTA_STORAGE_SCHEME STREQUAL "http"
         AND NOT NORTA_STORAGE_DOMAIN MATCHES "^([A-Za-z0-9.-]+\\.)?localhost(:[0-9]+)?$")
    list(APPEND problems
         "NORTA_STORAGE_SCHEME is http but NORTA_STORAGE_DOMAIN '${NORTA_STORAGE_DOMAIN}' is not a loopback domain (localhost[:port]): storage requests carry credentials and need https.")
  endif()

  if(NORTA_RELEASE)
    set(at_default "")
    foreach(name IN LISTS NORTA_SIMULATOR_SETTINGS)
      if("${NORTA_${name}}" STREQUAL "${NORTA_SIM_${name}}")
        list(APPEND at_default "NORTA_${name}")
      endif()
    endforeach()
    if(at_default)
      list(JOIN at_default ", " names)
      list(APPEND problems
           "still at the hikoon-sim default: ${names}. Set each on the command line (see README.md, Settings).")
    endif()
    if(NOT NORTA_BASE_URL MATCHES "^https://")
      list(APPEND problems "NORTA_BASE_URL is '${NORTA_BASE_URL}', a release needs an https:// address.")
    endif()
    if(NOT NORTA_STORAGE_SCHEME STREQUAL "https")
      list(APPEND problems "NORTA_STORAGE_SCHEME is '${NORTA_STORAGE_SCHEME}', a release needs https.")
    endif()
    # The file is read on the user's machine at run time: a path on the build machine would make
    # every request fail there. A release trusts the system store.
    if(NOT "${NORTA_CA_FILE}" STREQUAL "")
      list(APPEND problems
           "NORTA_CA_FILE is '${NORTA_CA_FILE}', a release trusts the system certificate store: leave it empty.")
    endif()
  endif()

  if(problems)
    if(NORTA_RELEASE)
      set(heading "These deployment settings cannot go into a release (NORTA_RELEASE=ON):")
    else()
      set(heading "These deployment settings are refused:")
    endif()
    list(JOIN problems "\n  - " details)
    message(FATAL_ERROR "${heading}\n  - ${details}\n")
  endif()
endfunction()

norta_check_deployment_settings()
