# Checks that a weight file exists and holds exactly the weight data's 256,293,152 bytes.
# Included by weights.cmake (configure time) and run as a script at build time and by a test:
#   cmake -DNV_WEIGHTS_CHECK_FILE=<path> [-DNV_WEIGHTS_CHECK_WHAT=<label>] -P check_weights_file.cmake
set(NV_WEIGHTS_BYTES 256293152)

function(nv_check_weights_file path what)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${what}: '${path}' does not exist")
  endif()
  file(SIZE "${path}" size)
  if(NOT size EQUAL NV_WEIGHTS_BYTES)
    message(FATAL_ERROR "${what}: '${path}' holds ${size} bytes; "
                        "a weight file must hold exactly ${NV_WEIGHTS_BYTES} bytes")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT NV_WEIGHTS_CHECK_WHAT)
    set(NV_WEIGHTS_CHECK_WHAT "weight file")
  endif()
  nv_check_weights_file("${NV_WEIGHTS_CHECK_FILE}" "${NV_WEIGHTS_CHECK_WHAT}")
endif()
