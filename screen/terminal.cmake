# The terminal layer: the key decoder, the renderer and the terminal's lifecycle.
add_library(queltrix_terminal STATIC
  ${PROJECT_SOURCE_DIR}/screen/key_decoder.cpp
  ${PROJECT_SOURCE_DIR}/screen/renderer.cpp
  ${PROJECT_SOURCE_DIR}/screen/terminal.cpp)
target_link_libraries(queltrix_terminal PUBLIC queltrix_model)
