# The engine's fuzz targets; sources in fuzz/, seed corpora in fuzz/corpus/<target>/.
kestro_fuzz_target(proxy_served_connection_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_served_connection_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/kestro/testing/proxy/protocols/http/beast_message_reading.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_json_body_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_json_body_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_protocol_identification_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_protocol_identification_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_destination_setter_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_destination_setter_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_connect_target_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_connect_target_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_json_body_injection_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_json_body_injection_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_cert_chain_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_cert_chain_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_cusp_function_answer_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_cusp_function_answer_fuzz.cpp
  DEPS kestro_proxy)
kestro_fuzz_target(proxy_forwarding_response_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_forwarding_response_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/kestro/testing/proxy/protocols/http/beast_message_reading.cpp
  DEPS kestro_proxy)
# The request-head reader against today's head reading. Built from the few sources the two need
# rather than the whole engine, so that its libFuzzer build stays small.
set(kestro_proxy_protocols ${PROJECT_SOURCE_DIR}/kestro/proxy/protocols)
kestro_fuzz_target(proxy_request_head_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_request_head_fuzz.cpp
    ${kestro_proxy_protocols}/http/request_head.cpp
    ${kestro_proxy_protocols}/http/head_fields.cpp
    ${kestro_proxy_protocols}/http/response_head.cpp
    ${kestro_proxy_protocols}/http/message_head.cpp
    ${kestro_proxy_protocols}/http/line_ends.cpp
    ${kestro_proxy_protocols}/http/message_bounds.cpp
    ${PROJECT_SOURCE_DIR}/kestro/testing/proxy/protocols/http/beast_message_reading.cpp
    ${kestro_proxy_protocols}/http/body.cpp
    ${kestro_proxy_protocols}/http/http_headers/hop_by_hop.cpp
    ${kestro_proxy_protocols}/shared/chunk_line_guard.cpp
    ${kestro_proxy_protocols}/shared/connection_deadline.cpp
    ${kestro_proxy_protocols}/shared/host_text.cpp
    ${kestro_proxy_protocols}/shared/request_target.cpp
    ${kestro_proxy_protocols}/shared/socket_text.cpp
    ${kestro_proxy_protocols}/shared/stream.cpp
    ${kestro_proxy_protocols}/shared/tls_server_stream.cpp
  DEPS kestro_net kestro_core kestro_asio Boost::url)
kestro_fuzz_target(proxy_certificate_host_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_certificate_host_fuzz.cpp
  DEPS kestro_proxy)
# The reference reading that the request-target fuzz targets hold the engine's reading to, checked
# on its own cases.
kestro_tests(kestro_fuzz_reference_tests
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/request_target_reference_test.cpp
  DEPS kestro_proxy)
