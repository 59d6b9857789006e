updater_fuzz(fuzz_isp_reply SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz_isp_reply.cpp LINK updater_engine)
