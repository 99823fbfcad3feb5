# Fuzz targets of the serial frame decoders, served through the engine (included by
# tests/fuzz/CMakeLists.txt, whose qv_add_fuzz builds them on the instrumented engine).
qv_add_fuzz(fuzz_serial_rtu_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial/fuzz_rtu_frame.cpp)
qv_add_fuzz(fuzz_serial_ascii_frame SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/serial/fuzz_ascii_frame.cpp)
