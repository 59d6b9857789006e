updater_fuzz(fuzz_server_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_server_frames.cpp LINK corvane_common)
