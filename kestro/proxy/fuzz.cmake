# The engine's fuzz targets; sources in fuzz/, seed corpora in fuzz/corpus/<target>/.
kestro_fuzz_target(proxy_served_connection_fuzz
  SOURCES ${PROJECT_SOURCE_DIR}/fuzz/proxy_served_connection_fuzz.cpp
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
  DEPS kestro_proxy)
