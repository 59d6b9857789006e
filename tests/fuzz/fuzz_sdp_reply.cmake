updater_fuzz(fuzz_sdp_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_sdp_reply.cpp LINK updater_engine)
