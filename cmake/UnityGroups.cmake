# The unity groups (see kestro_unity in Kestro.cmake): per target, sets of files that were checked
# to compile as one unit. A file in no group, such as one added since, is compiled on its own; a
# file that no longer exists is passed over. A change that makes two files of a group clash (the
# same name in their anonymous namespaces, a call their declarations make ambiguous) fails the
# build of that unit: rename inside the file, or move the file to a group of its own.

# kestro_asio_patches_tests
kestro_unity_group(kestro_asio_patches_tests 0
  third_party/asio_patches/epoll_reactor_test.cpp
  third_party/asio_patches/thread_info_base_test.cpp)

# kestro_assessment
kestro_unity_group(kestro_assessment 0
  kestro/assessment/aws_sts.cpp
  kestro/assessment/azure.cpp
  kestro/assessment/cache.cpp
  kestro/assessment/cache_backoff.cpp
  kestro/assessment/documents.cpp)
kestro_unity_group(kestro_assessment 1
  kestro/assessment/helper.cpp
  kestro/assessment/host/blocking_task.cpp
  kestro/assessment/host/command_execution.cpp
  kestro/assessment/host/host.cpp
  kestro/assessment/host/host_assessment.cpp)
kestro_unity_group(kestro_assessment 2
  kestro/assessment/host/process.cpp
  kestro/assessment/host/sensors/sensors.cpp
  kestro/assessment/kerberos/base64.cpp
  kestro/assessment/kerberos/kerberos_assessment.cpp
  kestro/assessment/kerberos/windows/domain.cpp)
kestro_unity_group(kestro_assessment 3
  kestro/assessment/kerberos/windows/kerberos_gatherer.cpp
  kestro/assessment/kerberos/windows/security_context.cpp
  kestro/assessment/kerberos/windows/service_principal.cpp
  kestro/assessment/kubernetes.cpp
  kestro/assessment/lib.cpp)
kestro_unity_group(kestro_assessment 4
  kestro/assessment/oidc_token_request.cpp
  kestro/assessment/records.cpp
  kestro/assessment/trusted_oidc_tokens/github.cpp
  kestro/assessment/trusted_oidc_tokens/google_cloud_platform.cpp
  kestro/assessment/trusted_oidc_tokens/terraform_cloud.cpp)

# kestro_assessment_tests
kestro_unity_group(kestro_assessment_tests 0
  kestro/assessment/trusted_oidc_tokens/trusted_oidc_tokens_test.cpp
  kestro/assessment/kerberos/kerberos_assessment_test.cpp
  kestro/assessment/kerberos/windows/kerberos_gatherer_test.cpp
  kestro/assessment/kubernetes_test.cpp
  kestro/assessment/platform_detection_test.cpp)
kestro_unity_group(kestro_assessment_tests 1
  kestro/assessment/gather_test.cpp
  kestro/assessment/host/command_execution_test.cpp
  kestro/assessment/host/host_test.cpp
  kestro/assessment/aws_sts_test.cpp
  kestro/assessment/azure_test.cpp)
kestro_unity_group(kestro_assessment_tests 2
  kestro/assessment/records_test.cpp
  kestro/assessment/shared_gather_test.cpp
  kestro/assessment/gather_settings_test.cpp
  kestro/assessment/helper_test.cpp
  kestro/assessment/aws_test.cpp)

# kestro_aws
kestro_unity_group(kestro_aws 0
  kestro/aws/canonical.cpp
  kestro/aws/credential_chain.cpp
  kestro/aws/credential_documents.cpp
  kestro/aws/credentials.cpp
  kestro/aws/crypto.cpp)
kestro_unity_group(kestro_aws 1
  kestro/aws/imds.cpp
  kestro/aws/metadata.cpp
  kestro/aws/secret.cpp
  kestro/aws/sigv4.cpp
  kestro/aws/sts.cpp)

# kestro_aws_tests
kestro_unity_group(kestro_aws_tests 0
  kestro/aws/credentials_test.cpp
  kestro/aws/metadata_test.cpp
  kestro/aws/signing_suite_test.cpp)
kestro_unity_group(kestro_aws_tests 1
  kestro/aws/sigv4_test.cpp
  kestro/aws/sts_test.cpp
  kestro/aws/credential_chain_test.cpp)
kestro_unity_group(kestro_aws_tests 2
  kestro/aws/canonical_test.cpp
  kestro/aws/credential_documents_test.cpp)

# kestro_cli
kestro_unity_group(kestro_cli 0
  kestro/cli/assessment_gathering.cpp
  kestro/cli/authentication.cpp
  kestro/cli/command_line.cpp
  kestro/cli/control_plane_session.cpp
  kestro/cli/cusp_commander_session.cpp)
kestro_unity_group(kestro_cli 1
  kestro/cli/errors.cpp
  kestro/cli/logging.cpp
  kestro/cli/output.cpp
  kestro/cli/platform_token_sourcing.cpp
  kestro/cli/program.cpp)
kestro_unity_group(kestro_cli 2
  kestro/cli/token_documents.cpp
  kestro/cli/subcmd/credentials_get.cpp)

# kestro_cli_tests
kestro_unity_group(kestro_cli_tests 0
  kestro/cli/token_documents_test.cpp
  kestro/cli/subcmd/credentials_get_test.cpp
  kestro/cli/subcmd/validation_test.cpp
  kestro/cli/program_test.cpp
  kestro/cli/authentication_test.cpp)
kestro_unity_group(kestro_cli_tests 1
  kestro/cli/command_line_test.cpp
  kestro/cli/cusp_commander_session_test.cpp
  kestro/cli/errors_test.cpp
  kestro/cli/logging_test.cpp
  kestro/cli/output_test.cpp)

# kestro_controlplane
kestro_unity_group(kestro_controlplane 0
  kestro/controlplane/codec.cpp
  kestro/controlplane/connection/connection_state.cpp
  kestro/controlplane/connection/jws.cpp
  kestro/controlplane/connection/tls.cpp
  kestro/controlplane/connection/token.cpp)
kestro_unity_group(kestro_controlplane 1
  kestro/controlplane/connection/token_store.cpp
  kestro/controlplane/connection/trusted_domain.cpp
  kestro/controlplane/connection_status.cpp
  kestro/controlplane/credential_records.cpp
  kestro/controlplane/cusp_commander_call.cpp)
kestro_unity_group(kestro_controlplane 2
  kestro/controlplane/cusp_commander_client.cpp
  kestro/controlplane/cusp_commander_messages.cpp
  kestro/controlplane/errors.cpp
  kestro/controlplane/events.cpp
  kestro/controlplane/metrics.cpp)
kestro_unity_group(kestro_controlplane 3
  kestro/controlplane/pause_detection.cpp
  kestro/controlplane/proxy_metrics.cpp)

# kestro_controlplane_tests
kestro_unity_group(kestro_controlplane_tests 0
  kestro/controlplane/pause_detection_test.cpp
  kestro/controlplane/proxy_metrics_test.cpp
  kestro/controlplane/queued_events_test.cpp
  kestro/controlplane/registration_test.cpp
  kestro/controlplane/credential_records_test.cpp)
kestro_unity_group(kestro_controlplane_tests 1
  kestro/controlplane/cusp_commander_client_test.cpp
  kestro/controlplane/errors_test.cpp
  kestro/controlplane/event_plain_string_test.cpp
  kestro/controlplane/events_test.cpp
  kestro/controlplane/metrics_test.cpp)
kestro_unity_group(kestro_controlplane_tests 2
  kestro/controlplane/connection/token_fetcher_test.cpp
  kestro/controlplane/connection/token_store_test.cpp
  kestro/controlplane/connection/token_test.cpp
  kestro/controlplane/connection/trusted_domain_test.cpp
  kestro/controlplane/connection_status_test.cpp)
kestro_unity_group(kestro_controlplane_tests 3
  kestro/controlplane/commands_test.cpp
  kestro/controlplane/connection/tls_test.cpp)
kestro_unity_group(kestro_controlplane_tests 4
  kestro/controlplane/control_plane_client_test.cpp
  kestro/controlplane/codec_test.cpp
  kestro/controlplane/connection/bearer_token_injector_test.cpp
  kestro/controlplane/connection/jws_test.cpp)

# kestro_core
kestro_unity_group(kestro_core 0
  kestro/core/async_mutex.cpp
  kestro/core/async_rw_lock.cpp
  kestro/core/clock.cpp
  kestro/core/encoding.cpp
  kestro/core/environment.cpp)
kestro_unity_group(kestro_core 1
  kestro/core/error.cpp
  kestro/core/interval_timer.cpp
  kestro/core/log.cpp
  kestro/core/random.cpp
  kestro/core/runtime.cpp)
kestro_unity_group(kestro_core 2
  kestro/core/slab.cpp
  kestro/core/watch.cpp
  kestro/core/waker.cpp)

# kestro_core_tests
kestro_unity_group(kestro_core_tests 0
  kestro/core/slab_test.cpp
  kestro/core/wake_stress_test.cpp
  kestro/core/async_test.cpp
  kestro/core/encoding_test.cpp
  kestro/core/error_test.cpp)
kestro_unity_group(kestro_core_tests 1
  kestro/core/log_test.cpp
  kestro/core/random_test.cpp
  kestro/core/runtime_test.cpp)

# kestro_directive
kestro_unity_group(kestro_directive 0
  kestro/directive/collect.cpp
  kestro/directive/directive.cpp
  kestro/directive/directive_request.cpp
  kestro/directive/environment.cpp)

# kestro_directive_tests
kestro_unity_group(kestro_directive_tests 0
  kestro/directive/directive_request_test.cpp
  kestro/directive/directive_test.cpp
  kestro/directive/environment_test.cpp)

# kestro_json
kestro_unity_group(kestro_json 0
  kestro/json/content.cpp
  kestro/json/error.cpp
  kestro/json/reader.cpp
  kestro/json/writer.cpp)

# kestro_json_tests
kestro_unity_group(kestro_json_tests 0
  kestro/json/reader_test.cpp
  kestro/json/content_test.cpp)

# kestro_net
kestro_unity_group(kestro_net 0
  kestro/net/charset.cpp
  kestro/net/headers.cpp
  kestro/net/host_name.cpp
  kestro/net/ip_address.cpp
  kestro/net/lazy_roots.cpp)
kestro_unity_group(kestro_net 1
  kestro/net/status.cpp
  kestro/net/tls.cpp)

# kestro_net_tests
kestro_unity_group(kestro_net_tests 0
  kestro/net/url_test.cpp
  kestro/net/charset_test.cpp
  kestro/net/http_client_test.cpp
  kestro/net/ip_address_test.cpp
  kestro/net/lazy_roots_test.cpp)
kestro_unity_group(kestro_net_tests 1
  kestro/net/name_resolution_test.cpp
  kestro/net/tls_test.cpp)

# kestro_platform
kestro_unity_group(kestro_platform 0
  kestro/platform/com.cpp
  kestro/platform/gss.cpp
  kestro/platform/kerberos_library.cpp
  kestro/platform/registry.cpp
  kestro/platform/wmi.cpp)

# kestro_platform_tests
kestro_unity_group(kestro_platform_tests 0
  kestro/platform/gss_test.cpp
  kestro/platform/kerberos_library_test.cpp
  kestro/platform/registry_test.cpp)

# kestro_proxy
kestro_unity_group(kestro_proxy 0
  kestro/proxy/cache/credential_cache_key.cpp
  kestro/proxy/cache/directive_cache.cpp
  kestro/proxy/cache/directive_plan.cpp
  kestro/proxy/dns_forward_lookup.cpp
  kestro/proxy/event_sending/event_dispatch.cpp)
kestro_unity_group(kestro_proxy 1
  kestro/proxy/event_sending/event_queue.cpp
  kestro/proxy/lib.cpp
  kestro/proxy/metrics/proxy_metrics.cpp
  kestro/proxy/protocols/errors.cpp
  kestro/proxy/protocols/http/body.cpp)
kestro_unity_group(kestro_proxy 2
  kestro/proxy/protocols/http/body_parser.cpp
  kestro/proxy/protocols/http/client_body.cpp
  kestro/proxy/protocols/http/connect.cpp
  kestro/proxy/protocols/http/engine_answers.cpp
  kestro/proxy/protocols/http/filters/body_injector.cpp)
kestro_unity_group(kestro_proxy 3
  kestro/proxy/protocols/http/head_fields.cpp
  kestro/proxy/protocols/http/http_body.cpp
  kestro/proxy/protocols/http/http_headers/hop_by_hop.cpp
  kestro/proxy/protocols/http/message_head.cpp
  kestro/proxy/protocols/http/message_io.cpp)
kestro_unity_group(kestro_proxy 4
  kestro/proxy/protocols/http/request_chain.cpp
  kestro/proxy/protocols/http/request_head.cpp
  kestro/proxy/protocols/http/request_reading.cpp
  kestro/proxy/protocols/http/request_service_helpers.cpp
  kestro/proxy/protocols/http/response_head.cpp)
kestro_unity_group(kestro_proxy 5
  kestro/proxy/protocols/http/workload_message.cpp
  kestro/proxy/protocols/shared/application_protocol.cpp
  kestro/proxy/protocols/shared/base_context.cpp
  kestro/proxy/protocols/shared/chunk_line_guard.cpp
  kestro/proxy/protocols/shared/connection_deadline.cpp)
kestro_unity_group(kestro_proxy 6
  kestro/proxy/protocols/shared/events.cpp
  kestro/proxy/protocols/shared/host_text.cpp
  kestro/proxy/protocols/shared/redaction.cpp
  kestro/proxy/protocols/shared/server_workload_connection.cpp
  kestro/proxy/protocols/shared/socket_text.cpp)
kestro_unity_group(kestro_proxy 7
  kestro/proxy/protocols/shared/request_target.cpp
  kestro/proxy/protocols/shared/stream.cpp
  kestro/proxy/protocols/shared/tls_server_stream.cpp
  kestro/proxy/protocols/shared/tunnel_stop.cpp
  kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response.cpp)
kestro_unity_group(kestro_proxy 8
  kestro/proxy/protocols/tcp_passthrough/passthrough.cpp
  kestro/proxy/protocols/tcp_passthrough/protocol_identification.cpp
  kestro/proxy/protocols/tcp_passthrough/strategies.cpp
  kestro/proxy/protocols/unregistered_agent_delay.cpp
  kestro/proxy/resolvers/credential_substitution.cpp)
kestro_unity_group(kestro_proxy 9
  kestro/proxy/resolvers/credentials.cpp
  kestro/proxy/resolvers/resolver_error.cpp
  kestro/proxy/tls/client_config.cpp
  kestro/proxy/tls_decryption/cert_chain_fetching.cpp
  kestro/proxy/udp_server.cpp)
kestro_unity_group(kestro_proxy 10
  kestro/proxy/resolvers/directive.cpp
  kestro/proxy/tls/tenant_ca.cpp
  kestro/proxy/tls_decryption/key_pairs.cpp)

# kestro_proxy_tests
kestro_unity_group(kestro_proxy_tests 0
  kestro/proxy/resolvers/directive_test.cpp
  kestro/proxy/tls/client_config_test.cpp
  kestro/proxy/tls/tenant_ca_test.cpp
  kestro/proxy/tls/tls_decryption_test.cpp
  kestro/proxy/tls_decryption/key_pairs_test.cpp)
kestro_unity_group(kestro_proxy_tests 1
  kestro/proxy/udp_server_test.cpp
  kestro/proxy/protocols/tcp_passthrough/strategies_test.cpp
  kestro/proxy/protocols/unregistered_agent_delay_test.cpp
  kestro/proxy/resolvers/credential_check_test.cpp
  kestro/proxy/resolvers/credential_substitution_test.cpp)
kestro_unity_group(kestro_proxy_tests 2
  kestro/proxy/resolvers/credentials_test.cpp
  kestro/proxy/resolvers/directive_host_match_test.cpp
  kestro/proxy/protocols/shared/tls_server_stream_test.cpp
  kestro/proxy/protocols/shared/worker_executor_test.cpp
  kestro/proxy/protocols/snowflake/filters/error_builder_for_auth_error_response_test.cpp)
kestro_unity_group(kestro_proxy_tests 3
  kestro/proxy/protocols/tcp_passthrough/passthrough_peers_test.cpp
  kestro/proxy/protocols/tcp_passthrough/passthrough_test.cpp
  kestro/proxy/protocols/tcp_passthrough/protocol_identification_test.cpp
  kestro/proxy/protocols/shared/request_target_grammar_test.cpp
  kestro/proxy/protocols/shared/request_target_test.cpp)
kestro_unity_group(kestro_proxy_tests 4
  kestro/proxy/protocols/shared/server_workload_connection_test.cpp
  kestro/proxy/protocols/shared/socket_text_test.cpp
  kestro/proxy/protocols/shared/stream_available_test.cpp
  kestro/proxy/protocols/shared/stream_test.cpp
  kestro/proxy/protocols/shared/application_protocol_test.cpp)
kestro_unity_group(kestro_proxy_tests 5
  kestro/proxy/protocols/shared/base_context_test.cpp
  kestro/proxy/protocols/shared/connection_deadline_test.cpp
  kestro/proxy/protocols/shared/connection_deadline_wheel_test.cpp
  kestro/proxy/protocols/shared/host_text_test.cpp
  kestro/proxy/protocols/shared/redaction_test.cpp)
kestro_unity_group(kestro_proxy_tests 6
  kestro/proxy/protocols/http/worker_pools_test.cpp
  kestro/proxy/protocols/http/http_headers/hop_by_hop_test.cpp
  kestro/proxy/protocols/http/injection_serving_test.cpp
  kestro/proxy/protocols/http/message_head_test.cpp
  kestro/proxy/protocols/http/message_io_test.cpp)
kestro_unity_group(kestro_proxy_tests 7
  kestro/proxy/protocols/http/request_head_test.cpp
  kestro/proxy/protocols/http/request_service_helpers_test.cpp
  kestro/proxy/protocols/http/filters/step_plan_test.cpp
  kestro/proxy/protocols/http/filters/tunnel_host_guard_test.cpp
  kestro/proxy/protocols/http/filters/unregistered_agent_delay_test.cpp)
kestro_unity_group(kestro_proxy_tests 8
  kestro/proxy/protocols/http/body_test.cpp
  kestro/proxy/protocols/http/connect_test.cpp
  kestro/proxy/protocols/http/connect_upgrade_test.cpp
  kestro/proxy/event_sending/event_dispatch_grpc_test.cpp
  kestro/proxy/event_sending/event_dispatch_peer_test.cpp)
kestro_unity_group(kestro_proxy_tests 9
  kestro/proxy/cache/credential_cache_key_test.cpp
  kestro/proxy/cache/credential_cache_key_view_test.cpp
  kestro/proxy/cache/directive_cache_test.cpp
  kestro/proxy/cache/directive_plan_test.cpp
  kestro/proxy/dns_forward_lookup_test.cpp)
kestro_unity_group(kestro_proxy_tests 10
  kestro/proxy/protocols/http/spilled_body_test.cpp
  kestro/proxy/protocols/http/http_body_test.cpp
  kestro/proxy/protocols/http/http_headers/field_lookup_test.cpp
  kestro/proxy/protocols/http/filters/http_reset_message_state_test.cpp
  kestro/proxy/protocols/http/filters/loop_blocker_test.cpp)
kestro_unity_group(kestro_proxy_tests 11
  kestro/proxy/protocols/http/filters/query_parameters_injector_test.cpp
  kestro/proxy/protocols/http/filters/response_filters_test.cpp
  kestro/proxy/protocols/http/filters/step_lines_test.cpp
  kestro/proxy/protocols/http/filters/events_builder_test.cpp
  kestro/proxy/protocols/http/filters/explicit_steering_metrics_handler_test.cpp)
kestro_unity_group(kestro_proxy_tests 12
  kestro/proxy/event_sending/event_dispatch_test.cpp
  kestro/proxy/event_sending/event_dispatch_wake_test.cpp
  kestro/proxy/event_sending/event_queue_threads_test.cpp
  kestro/proxy/cache/connection_directive_key_test.cpp)
kestro_unity_group(kestro_proxy_tests 13
  kestro/proxy/protocols/http/request_service_test.cpp
  kestro/proxy/protocols/http/response_head_test.cpp
  kestro/proxy/protocols/http/served_tunnels_test.cpp
  kestro/proxy/protocols/http/serving_test.cpp
  kestro/proxy/protocols/http/filters/signatory_test.cpp)
kestro_unity_group(kestro_proxy_tests 14
  kestro/proxy/lib_test.cpp
  kestro/proxy/metrics/no_secret_in_metrics_test.cpp
  kestro/proxy/metrics/proxy_metrics_test.cpp
  kestro/proxy/event_sending/event_queue_test.cpp)
kestro_unity_group(kestro_proxy_tests 15
  kestro/proxy/protocols/http/connection_record_test.cpp
  kestro/proxy/protocols/http/directive_serving_test.cpp
  kestro/proxy/protocols/http/filter_chain_test.cpp)

# kestro_rpc
kestro_unity_group(kestro_rpc 0
  kestro/rpc/channel.cpp
  kestro/rpc/header_block_guard.cpp
  kestro/rpc/http2_session.cpp
  kestro/rpc/protocol.cpp
  kestro/rpc/response_parser.cpp)

# kestro_rpc_tests
kestro_unity_group(kestro_rpc_tests 0
  kestro/rpc/channel_faults_test.cpp
  kestro/rpc/channel_grpc_test.cpp
  kestro/rpc/header_block_guard_test.cpp)
kestro_unity_group(kestro_rpc_tests 1
  kestro/rpc/channel_peer_test.cpp
  kestro/rpc/channel_tls_records_test.cpp)

# kestro_testing_controlplane
kestro_unity_group(kestro_testing_controlplane 0
  kestro/testing/controlplane/fake_control_plane.cpp
  kestro/testing/controlplane/mock_control_plane_client.cpp
  kestro/testing/controlplane/mock_cusp_commanding.cpp
  kestro/testing/controlplane/registration_mocks.cpp
  kestro/testing/controlplane/token_mocks.cpp)

# kestro_testing_net
kestro_unity_group(kestro_testing_net 0
  kestro/testing/net/test_ca.cpp
  kestro/testing/net/http_server.cpp
  kestro/testing/net/fake_dns_server.cpp
  kestro/testing/net/private_resolver.cpp
  kestro/testing/net/tcp_relay.cpp)

# kestro_testing_peers
kestro_unity_group(kestro_testing_peers 0
  kestro/testing/peers/server_process.cpp
  kestro/testing/peers/run_program.cpp
  kestro/testing/peers/redis_server.cpp
  kestro/testing/peers/postgres_cluster.cpp
  kestro/testing/peers/mariadb_server.cpp)

# kestro_testing_proxy
kestro_unity_group(kestro_testing_proxy 0
  kestro/testing/proxy/event_sending/flush_channels.cpp
  kestro/testing/proxy/protocols/http/chain_run.cpp
  kestro/testing/proxy/protocols/shared/event_test_support.cpp)

# kestro_testing_proxy_host
kestro_unity_group(kestro_testing_proxy_host 0
  kestro/testing/proxy_host/listen_address.cpp
  kestro/testing/proxy_host/control_plane_link.cpp
  kestro/testing/proxy_host/bench_control_plane.cpp
  kestro/testing/proxy_host/process_usage.cpp)

# kestro_testing_proxy_host_e2e_tests
kestro_unity_group(kestro_testing_proxy_host_e2e_tests 0
  kestro/testing/proxy_host/end_to_end_test.cpp
  kestro/testing/proxy_host/end_to_end_support.cpp)

# kestro_testing_proxy_host_tests
kestro_unity_group(kestro_testing_proxy_host_tests 0
  kestro/testing/proxy_host/host_routing_test.cpp
  kestro/testing/proxy_host/key_pair_bound_test.cpp
  kestro/testing/proxy_host/stop_events_test.cpp
  kestro/testing/proxy_host/host_process.cpp
  kestro/testing/proxy_host/host_test_support.cpp)
kestro_unity_group(kestro_testing_proxy_host_tests 1
  kestro/testing/proxy_host/control_plane_faults_test.cpp
  kestro/testing/proxy_host/control_plane_wait_test.cpp
  kestro/testing/proxy_host/proxy_host_test.cpp
  kestro/testing/proxy_host/bench_control_plane_test.cpp
  kestro/testing/proxy_host/faulty_peer_test.cpp)
kestro_unity_group(kestro_testing_proxy_host_tests 2
  kestro/testing/proxy_host/destination_test.cpp
  kestro/testing/proxy_host/directive_cache_bound_test.cpp
  kestro/testing/proxy_host/name_lookup_test.cpp)
kestro_unity_group(kestro_testing_proxy_host_tests 3
  kestro/testing/proxy_host/outage_log_test.cpp
  kestro/testing/proxy_host/control_plane_relay_test.cpp
  kestro/testing/proxy_host/hostile_client_test.cpp)

# kestro_testing_services
kestro_unity_group(kestro_testing_services 0
  kestro/testing/services/identity_service.cpp
  kestro/testing/services/local_services.cpp
  kestro/testing/services/private_network.cpp
  kestro/testing/services/child_process.cpp)

# kestro_types
kestro_unity_group(kestro_types 0
  kestro/types/client_id.cpp
  kestro/types/config.cpp
  kestro/types/cusp_function_request.cpp
  kestro/types/http_data.cpp
  kestro/types/oidc.cpp)
kestro_unity_group(kestro_types 1
  kestro/types/options.cpp
  kestro/types/resolvable.cpp
  kestro/types/retry_backoff.cpp
  kestro/types/ttl_cache_with_purging.cpp)

# kestro_types_tests
kestro_unity_group(kestro_types_tests 0
  kestro/types/filter_test.cpp
  kestro/types/http_data_test.cpp
  kestro/types/oidc_test.cpp
  kestro/types/resolvable_test.cpp
  kestro/types/retry_backoff_test.cpp)
kestro_unity_group(kestro_types_tests 1
  kestro/types/ttl_cache_with_purging_test.cpp
  kestro/types/client_id_test.cpp
  kestro/types/config_effective_test.cpp
  kestro/types/config_test.cpp
  kestro/types/config_values_test.cpp)
kestro_unity_group(kestro_types_tests 2
  kestro/types/cusp_function_request_test.cpp
  kestro/types/cusp_function_test.cpp)
