# Fuzz target of the HTTPS request path (included by tests/fuzz/CMakeLists.txt): raw bytes parsed
# as a request and routed. The router, the adapter's pure helpers, the request objects and the model
# are compiled into the target so that they carry the fuzzer's coverage and the sanitizers.
file(GLOB _qv_web_fuzz_model CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/model/*.cpp)
qv_add_fuzz(fuzz_http_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web/FuzzHttpRequest.cpp
  ${PROJECT_SOURCE_DIR}/web/Router.cpp ${PROJECT_SOURCE_DIR}/web/ReceiveItem.cpp
  ${PROJECT_SOURCE_DIR}/web/mongoose/Http.cpp ${PROJECT_SOURCE_DIR}/web/mongoose/ServeDir.cpp
  ${_qv_web_fuzz_model}
  ${PROJECT_SOURCE_DIR}/foundation/Task.cpp ${PROJECT_SOURCE_DIR}/foundation/VLCommon.cpp
  LIBS Boost::json)

# The WebSocket session on arbitrary client frames, and its UTF-8 check against a second decoder.
qv_add_fuzz(fuzz_websocket_frames SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web/FuzzWebsocketFrames.cpp
  ${PROJECT_SOURCE_DIR}/web/mongoose/WebsocketSession.cpp ${PROJECT_SOURCE_DIR}/web/mongoose/WsFrame.cpp
  ${PROJECT_SOURCE_DIR}/web/mongoose/ConnectionSet.cpp ${PROJECT_SOURCE_DIR}/web/mongoose/Http.cpp
  LIBS OpenSSL::Crypto Boost::headers)

# Fuzz target of the byte stream of one real connection of the event manager, over loopback: the
# adapter is compiled into the target for the same reason.
file(GLOB _qv_web_fuzz_adapter CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/web/mongoose/*.cpp)
qv_add_fuzz(fuzz_web_stream SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/web/FuzzWebStream.cpp ${_qv_web_fuzz_adapter}
  ${_qv_web_fuzz_model}
  LIBS Boost::json OpenSSL::SSL OpenSSL::Crypto)
