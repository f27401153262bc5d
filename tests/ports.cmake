ovcomm_add_test(replay_test replay_test.cpp)
ovcomm_add_test(entry_test entry_test.cpp INTERNAL)
ovcomm_add_test(error_text_test error_text_test.cpp)
