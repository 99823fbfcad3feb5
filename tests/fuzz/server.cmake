# Fuzz targets of the loaders of the two configuration files (included by
# tests/fuzz/CMakeLists.txt): arbitrary bytes as the file a loader finds. The configurator and the
# model are compiled into the targets so that they carry the fuzzer's coverage and the sanitizers.
file(GLOB _qv_server_fuzz_model CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/model/*.cpp)
set(_qv_server_fuzz_sources ${PROJECT_SOURCE_DIR}/server/Configurator.cpp ${PROJECT_SOURCE_DIR}/server/DurableFile.cpp
  ${PROJECT_SOURCE_DIR}/server/ProjectText.cpp
  ${_qv_server_fuzz_model})
foreach(_target fuzz_project_loader:FuzzProjectLoader fuzz_settings_loader:FuzzSettingsLoader)
  string(REPLACE ":" ";" _target ${_target})
  list(GET _target 0 _name)
  list(GET _target 1 _source)
  qv_add_fuzz(${_name} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server/${_source}.cpp ${_qv_server_fuzz_sources}
    LIBS Boost::json)
endforeach()
