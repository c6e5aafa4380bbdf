# The weight data: 256,293,152 bytes embedded in read-only data. By default a deterministic
# generator writes them at build time; NEURAL_VOICE_WEIGHTS_FILE embeds a trained file instead.
include(${CMAKE_CURRENT_LIST_DIR}/check_weights_file.cmake)
set(NV_WEIGHTS_CHECK_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/check_weights_file.cmake)

if(NEURAL_VOICE_WEIGHTS_FILE)
  nv_check_weights_file("${NEURAL_VOICE_WEIGHTS_FILE}" "NEURAL_VOICE_WEIGHTS_FILE")
  set(NV_WEIGHTS_PATH "${NEURAL_VOICE_WEIGHTS_FILE}")
  set(NV_WEIGHTS_LABEL "NEURAL_VOICE_WEIGHTS_FILE")
  set(NV_WEIGHTS_GENERATED OFF)
else()
  file(GLOB NV_GENERATOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/networks/weights/generator/*.cc)
  add_executable(generate_weights ${NV_GENERATOR_SOURCES})
  target_include_directories(generate_weights PRIVATE ${CMAKE_SOURCE_DIR})
  set(NV_WEIGHTS_PATH "${CMAKE_BINARY_DIR}/generated_weights.bin")
  set(NV_WEIGHTS_LABEL "generated weights")
  add_custom_command(OUTPUT ${NV_WEIGHTS_PATH}
                     COMMAND generate_weights ${NV_WEIGHTS_PATH}
                     DEPENDS generate_weights
                     COMMENT "Generating the deterministic weight data")
  set(NV_WEIGHTS_GENERATED ON)
  # The weight-data tests check the generated statistics only when they are ours.
  add_compile_definitions(NV_WEIGHTS_GENERATED=1)
endif()

# The size is checked again whenever the file changes, so a file replaced after configuring
# cannot be embedded with the wrong size.
set(NV_WEIGHTS_STAMP ${CMAKE_BINARY_DIR}/weights_checked.stamp)
add_custom_command(OUTPUT ${NV_WEIGHTS_STAMP}
                   COMMAND ${CMAKE_COMMAND} -DNV_WEIGHTS_CHECK_FILE=${NV_WEIGHTS_PATH}
                           "-DNV_WEIGHTS_CHECK_WHAT=${NV_WEIGHTS_LABEL}" -P ${NV_WEIGHTS_CHECK_SCRIPT}
                   COMMAND ${CMAKE_COMMAND} -E touch ${NV_WEIGHTS_STAMP}
                   DEPENDS ${NV_WEIGHTS_PATH} ${NV_WEIGHTS_CHECK_SCRIPT}
                   COMMENT "Checking the size of the weight data")
set(NV_WEIGHTS_DEPENDS ${NV_WEIGHTS_PATH} ${NV_WEIGHTS_STAMP})

set(NV_WEIGHTS_ASM ${CMAKE_BINARY_DIR}/weight_data.S)
configure_file(${CMAKE_SOURCE_DIR}/networks/weights/weight_data.S.in ${NV_WEIGHTS_ASM} @ONLY)
set_source_files_properties(${NV_WEIGHTS_ASM} PROPERTIES OBJECT_DEPENDS "${NV_WEIGHTS_DEPENDS}")

# A file of the wrong size, and a path that is no readable file, must be refused naming the option
# and the size a weight file must have (the script fails, and each test passes only on its whole
# message). CMake wraps a long message at its spaces; the pattern has "." for the message's
# semicolon, which would split the property into two patterns of which either could pass.
if(NEURAL_VOICE_BUILD_TESTS)
  function(nv_add_weights_refusal_test name path problem)
    set(message "NEURAL_VOICE_WEIGHTS_FILE: '[^']*' ${problem}. a weight file must hold exactly")
    string(REPLACE " " "[ \n]+" expected "${message} 256293152 bytes")
    add_test(NAME ${name}
             COMMAND ${CMAKE_COMMAND} -DNV_WEIGHTS_CHECK_FILE=${path}
                     -DNV_WEIGHTS_CHECK_WHAT=NEURAL_VOICE_WEIGHTS_FILE -P ${NV_WEIGHTS_CHECK_SCRIPT})
    set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endfunction()
  set(NV_WRONG_SIZE_WEIGHTS ${CMAKE_BINARY_DIR}/wrong_size_weights.bin)
  file(WRITE ${NV_WRONG_SIZE_WEIGHTS} "not a weight file")
  nv_add_weights_refusal_test(WeightFile.WrongSizeMessageNamesTheSize ${NV_WRONG_SIZE_WEIGHTS}
                              "holds 17 bytes")
  nv_add_weights_refusal_test(WeightFile.DirectoryMessageNamesTheSize ${CMAKE_BINARY_DIR}
                              "is a directory")
  add_test(NAME WeightFile.EmbeddedFileHasTheSize
           COMMAND ${CMAKE_COMMAND} -DNV_WEIGHTS_CHECK_FILE=${NV_WEIGHTS_PATH} -P ${NV_WEIGHTS_CHECK_SCRIPT})
endif()
