# Fuzz targets of the serial frame decoders (included by tests/fuzz/CMakeLists.txt).
# The engine sources are compiled into each target, so that they carry the fuzzer's coverage
# instrumentation and the sanitizers; the seeds are copied so that the run never writes into the
# source tree.
set(_qv_serial_fuzz_sources
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusAsciiFrameDecoder.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusAsciiSlaveProtocol.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusChecksum.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusDataTableInterface.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusRtuFrameDecoder.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusRtuSlaveProtocol.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusSerialPort.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusSerialServerBase.cpp
  ${PROJECT_SOURCE_DIR}/modbus/engine/MbusSlaveServer.cpp
  ${PROJECT_SOURCE_DIR}/platform/SerialDevice.cpp
  ${PROJECT_SOURCE_DIR}/platform/TickCount.cpp
)
set(QV_SERIAL_FUZZ_SECONDS 30 CACHE STRING "Seconds each serial fuzz target runs in the test")

foreach(_qv_target rtu_frame ascii_frame)
  set(_qv_name fuzz_serial_${_qv_target})
  add_executable(${_qv_name} ${CMAKE_CURRENT_SOURCE_DIR}/serial/fuzz_${_qv_target}.cpp
    ${_qv_serial_fuzz_sources})
  target_compile_options(${_qv_name} PRIVATE -fsanitize=fuzzer,address,undefined
    -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(${_qv_name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${_qv_name} PRIVATE qv_foundation Threads::Threads)

  string(REPLACE "_frame" "" _qv_kind ${_qv_target})
  set(_qv_corpus ${CMAKE_CURRENT_BINARY_DIR}/${_qv_name}_corpus)
  file(MAKE_DIRECTORY ${_qv_corpus})
  file(COPY ${CMAKE_CURRENT_SOURCE_DIR}/serial/corpus_${_qv_kind}/ DESTINATION ${_qv_corpus})
  add_test(NAME ${_qv_name}
    COMMAND ${_qv_name} -max_total_time=${QV_SERIAL_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
      -print_final_stats=1 ${_qv_corpus})
  set_tests_properties(${_qv_name} PROPERTIES LABELS fuzz
    TIMEOUT 300 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
endforeach()
