# Fuzz targets of a simulated device: served through the engine, and fed REST requests (included by
# tests/fuzz/CMakeLists.txt). The device, model and request sources are compiled into the target so
# that they carry the fuzzer's coverage and the sanitizers.
set(_qv_device_fuzz_sources)
foreach(name Mapping ByteOrderTable Tag TagList MemoryUpdate Device DeviceRest RegisterMemory)
  list(APPEND _qv_device_fuzz_sources ${PROJECT_SOURCE_DIR}/modbus/${name}.cpp)
endforeach()
file(GLOB _qv_device_fuzz_model CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/model/*.cpp)
qv_add_fuzz(fuzz_device_data_table SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/devices/FuzzDeviceDataTable.cpp
  ${_qv_device_fuzz_sources} ${_qv_device_fuzz_model}
  ${PROJECT_SOURCE_DIR}/foundation/Task.cpp ${PROJECT_SOURCE_DIR}/foundation/VLCommon.cpp
  LIBS Boost::json)

# The device's REST input into its live memory, validated and applied as request processing
# does, mixed with master writes.
qv_add_fuzz(fuzz_device_rest SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/devices/FuzzDeviceRest.cpp
  ${_qv_device_fuzz_sources} ${_qv_device_fuzz_model}
  ${PROJECT_SOURCE_DIR}/foundation/Task.cpp ${PROJECT_SOURCE_DIR}/foundation/VLCommon.cpp
  LIBS Boost::json)
