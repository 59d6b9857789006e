updater_fuzz(fuzz_discovery_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_discovery_reply.cpp LINK corvane_unix)
