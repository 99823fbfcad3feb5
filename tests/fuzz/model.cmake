# Fuzz target of the model's JSON readers and writers (included by tests/fuzz/CMakeLists.txt). The
# model sources are compiled into the target so that they carry the fuzzer's coverage and the
# sanitizers.
file(GLOB _qv_model_fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/model/*.cpp)
qv_add_fuzz(fuzz_model_readers SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/model/FuzzModelReaders.cpp
  ${_qv_model_fuzz_sources} LIBS Boost::json)
