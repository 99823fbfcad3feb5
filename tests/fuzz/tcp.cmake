# Fuzz target of several Modbus TCP masters at once, their requests torn and interleaved (included
# by tests/fuzz/CMakeLists.txt, whose qv_add_fuzz builds it on the instrumented engine).
qv_add_fuzz(fuzz_tcp_masters SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tcp/FuzzTcpMasters.cpp)
