updater_fuzz(fuzz_parameters SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_parameters.cpp SECONDS 10 LINK updater_front)
