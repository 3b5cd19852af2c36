# The engine's fuzz targets; sources in fuzz/, seed corpora in fuzz/corpus/<target>/.
kestro_fuzz_target(proxy_served_connection_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_served_connection_fuzz.cpp
  DEPS kestro_proxy kestro_testing_proxy_beast_reading)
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
  DEPS kestro_proxy kestro_testing_proxy_beast_reading)
# The request-head reader against today's head reading.
kestro_fuzz_target(proxy_request_head_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_request_head_fuzz.cpp
  DEPS kestro_proxy kestro_testing_proxy_beast_reading)
kestro_fuzz_target(proxy_certificate_host_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_certificate_host_fuzz.cpp
  DEPS kestro_proxy)
# The reference reading that the request-target fuzz targets hold the engine's reading to, checked
# on its own cases.
kestro_tests(kestro_fuzz_reference_tests
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/request_target_reference_test.cpp
  DEPS kestro_proxy)
