# shell and exec: the commands on the terminal channel.
add_library(ovra_cli_channel STATIC ${CMAKE_CURRENT_LIST_DIR}/shell.cpp ${CMAKE_CURRENT_LIST_DIR}/exec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exit_status.cpp)
target_link_libraries(ovra_cli_channel
  PUBLIC ovra_base ovra_client ovra_channel ovra_term
  PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
if(TARGET ovra_framework)
  target_link_libraries(ovra_cli_channel PUBLIC ovra_framework)
endif()

if(TARGET ovra_channel_testpeer AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp)
  ovra_add_tests(ovra_cli_channel_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/shell_test.cpp ${CMAKE_CURRENT_LIST_DIR}/exec_test.cpp
    LIBS ovra_cli_channel ovra_channel_testpeer util)
endif()
