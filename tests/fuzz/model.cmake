# Fuzz target of the model's JSON readers and writers (included by tests/fuzz/CMakeLists.txt). The
# model sources are compiled into the target so that they carry the fuzzer's coverage and the
# sanitizers; the committed seeds are read from the source tree and new inputs go to the build tree.
if(NOT DEFINED QV_FUZZ_SECONDS)
  set(QV_FUZZ_SECONDS 20)
endif()
file(GLOB _qv_model_fuzz_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/model/*.cpp)
add_executable(fuzz_model_readers ${CMAKE_CURRENT_SOURCE_DIR}/model/FuzzModelReaders.cpp
  ${_qv_model_fuzz_sources} ${PROJECT_SOURCE_DIR}/foundation/Messages.cpp)
target_compile_options(fuzz_model_readers PRIVATE -fsanitize=fuzzer,address,undefined
  -fno-sanitize-recover=all -fno-omit-frame-pointer)
target_link_options(fuzz_model_readers PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_model_readers PRIVATE Boost::json)
set(_qv_model_found ${CMAKE_CURRENT_BINARY_DIR}/found/fuzz_model_readers)
file(MAKE_DIRECTORY ${_qv_model_found})
add_test(NAME fuzz_model_readers
  COMMAND fuzz_model_readers -max_total_time=${QV_FUZZ_SECONDS} -timeout=10 -rss_limit_mb=2048
    -print_final_stats=1 ${_qv_model_found} ${CMAKE_CURRENT_SOURCE_DIR}/model/corpus)
set_tests_properties(fuzz_model_readers PROPERTIES LABELS fuzz TIMEOUT 120
  WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
