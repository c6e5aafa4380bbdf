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

# A file of the wrong size must be refused, naming the size it should have (the script fails,
# and the test passes only on its message).
if(NEURAL_VOICE_BUILD_TESTS)
  set(NV_WRONG_SIZE_WEIGHTS ${CMAKE_BINARY_DIR}/wrong_size_weights.bin)
  file(WRITE ${NV_WRONG_SIZE_WEIGHTS} "not a weight file")
  add_test(NAME WeightFile.WrongSizeMessageNamesTheSize
           COMMAND ${CMAKE_COMMAND} -DNV_WEIGHTS_CHECK_FILE=${NV_WRONG_SIZE_WEIGHTS}
                   -DNV_WEIGHTS_CHECK_WHAT=NEURAL_VOICE_WEIGHTS_FILE -P ${NV_WEIGHTS_CHECK_SCRIPT})
  set_tests_properties(WeightFile.WrongSizeMessageNamesTheSize PROPERTIES
                       PASS_REGULAR_EXPRESSION "holds 17 bytes; a weight file must hold exactly 256293152 bytes")
  add_test(NAME WeightFile.EmbeddedFileHasTheSize
           COMMAND ${CMAKE_COMMAND} -DNV_WEIGHTS_CHECK_FILE=${NV_WEIGHTS_PATH} -P ${NV_WEIGHTS_CHECK_SCRIPT})
endif()
