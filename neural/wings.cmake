include(${CMAKE_SOURCE_DIR}/neural/aml_wings.cmake)
