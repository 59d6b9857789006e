updater_fuzz(fuzz_link_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_link_stream.cpp SECONDS 10 LINK corvane_common)
