# The local engine benchmark. Included from bench/CMakeLists.txt, where Google
# Benchmark has been found.
if(TARGET zerav_local_engine_bench)
  return()
endif()
add_executable(zerav_local_engine_bench ${CMAKE_CURRENT_LIST_DIR}/local_engine_bench.cpp)
target_link_libraries(zerav_local_engine_bench PRIVATE zerav_local_engine benchmark::benchmark)
