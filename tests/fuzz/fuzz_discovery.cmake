updater_fuzz(fuzz_discovery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_discovery.cpp LINK corvane_common)
