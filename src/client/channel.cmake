# The WebSocket channel. Beast stays inside ws_channel.cpp so the rest of the tree compiles fast.
find_package(OpenSSL REQUIRED)
add_library(ovra_channel STATIC ${CMAKE_CURRENT_LIST_DIR}/ws_channel.cpp)
target_link_libraries(ovra_channel
  PUBLIC ovra_base ovra_client
  PRIVATE Boost::headers OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json Threads::Threads)

if(OVRA_TESTS AND NOT WIN32)
  # A scripted WebSocket service that other layers' tests use as well.
  add_library(ovra_channel_testpeer STATIC ${CMAKE_CURRENT_LIST_DIR}/ws_channel_testpeer.cpp)
  target_link_libraries(ovra_channel_testpeer
    PUBLIC ovra_channel ovra_base
    PRIVATE OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  ovra_add_tests(ovra_channel_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_channel_test.cpp
    LIBS ovra_channel ovra_channel_testpeer)
endif()
