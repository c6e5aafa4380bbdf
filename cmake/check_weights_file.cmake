# Checks that a weight file is a readable file of exactly the weight data's 256,293,152 bytes.
# Included by weights.cmake (configure time) and run as a script at build time and by a test:
#   cmake -DNV_WEIGHTS_CHECK_FILE=<path> [-DNV_WEIGHTS_CHECK_WHAT=<label>] -P check_weights_file.cmake
set(NV_WEIGHTS_BYTES 256293152)

# Every refusal names what was given (the option) and the size a weight file must have.
function(nv_refuse_weights_file what path problem)
  message(FATAL_ERROR "${what}: '${path}' ${problem}; "
                      "a weight file must hold exactly ${NV_WEIGHTS_BYTES} bytes")
endfunction()

function(nv_check_weights_file path what)
  if(IS_DIRECTORY "${path}")
    nv_refuse_weights_file("${what}" "${path}" "is a directory")
  endif()
  # EXISTS is false for a file that this user cannot read, and file(SIZE) would stop with CMake's
  # own "not readable" error, which names neither the option nor the size.
  if(NOT EXISTS "${path}")
    execute_process(COMMAND test -e "${path}" RESULT_VARIABLE missing)
    if(missing)
      nv_refuse_weights_file("${what}" "${path}" "does not exist")
    endif()
    nv_refuse_weights_file("${what}" "${path}" "is not readable")
  endif()
  file(SIZE "${path}" size)
  if(NOT size EQUAL NV_WEIGHTS_BYTES)
    nv_refuse_weights_file("${what}" "${path}" "holds ${size} bytes")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT NV_WEIGHTS_CHECK_WHAT)
    set(NV_WEIGHTS_CHECK_WHAT "weight file")
  endif()
  nv_check_weights_file("${NV_WEIGHTS_CHECK_FILE}" "${NV_WEIGHTS_CHECK_WHAT}")
endif()
