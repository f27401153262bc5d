ovcomm_add_bench(replay_bench replay_bench.cpp)
