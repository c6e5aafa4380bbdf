# The weight data: 256,293,152 bytes embedded in read-only data. By default a deterministic
# generator writes them at build time; NEURAL_VOICE_WEIGHTS_FILE embeds a trained file instead.
set(NV_WEIGHTS_BYTES 256293152)

if(NEURAL_VOICE_WEIGHTS_FILE)
  if(NOT EXISTS "${NEURAL_VOICE_WEIGHTS_FILE}")
    message(FATAL_ERROR "NEURAL_VOICE_WEIGHTS_FILE: '${NEURAL_VOICE_WEIGHTS_FILE}' does not exist")
  endif()
  file(SIZE "${NEURAL_VOICE_WEIGHTS_FILE}" nv_weights_size)
  if(NOT nv_weights_size EQUAL NV_WEIGHTS_BYTES)
    message(FATAL_ERROR "NEURAL_VOICE_WEIGHTS_FILE: '${NEURAL_VOICE_WEIGHTS_FILE}' holds ${nv_weights_size} bytes; "
                        "a weight file must hold exactly ${NV_WEIGHTS_BYTES} bytes")
  endif()
  set(NV_WEIGHTS_PATH "${NEURAL_VOICE_WEIGHTS_FILE}")
  set(NV_WEIGHTS_DEPENDS "${NEURAL_VOICE_WEIGHTS_FILE}")
else()
  file(GLOB NV_GENERATOR_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/networks/weights/generator/*.cc)
  add_executable(generate_weights ${NV_GENERATOR_SOURCES})
  target_include_directories(generate_weights PRIVATE ${CMAKE_SOURCE_DIR})
  set(NV_WEIGHTS_PATH "${CMAKE_BINARY_DIR}/generated_weights.bin")
  add_custom_command(OUTPUT ${NV_WEIGHTS_PATH}
                     COMMAND generate_weights ${NV_WEIGHTS_PATH}
                     DEPENDS generate_weights
                     COMMENT "Generating the deterministic weight data")
  set(NV_WEIGHTS_DEPENDS ${NV_WEIGHTS_PATH})
endif()

set(NV_WEIGHTS_ASM ${CMAKE_BINARY_DIR}/weight_data.S)
configure_file(${CMAKE_SOURCE_DIR}/networks/weights/weight_data.S.in ${NV_WEIGHTS_ASM} @ONLY)
set_source_files_properties(${NV_WEIGHTS_ASM} PROPERTIES OBJECT_DEPENDS "${NV_WEIGHTS_DEPENDS}")
