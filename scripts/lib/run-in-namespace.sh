#!/usr/bin/env bash
# Runs inside fresh network and mount namespaces (see scripts/demo): brings up loopback, maps the
# tenant's identity and control-plane names to two loopback addresses in a private /etc/hosts,
# starts kestro_local_services there and runs `credentials get` against it; then, given
# kestro_engine_demo, runs it (it enters a private network of its own, inside this one, for the
# engine's names) and exits with the first failing status.
# Usage: run-in-namespace.sh <kestro_agent_cli> <kestro_local_services> [<kestro_engine_demo>
#        <kestro_proxy_host>]
set -euo pipefail

cli=$1
services=$2
engine_demo=${3:-}
proxy_host=${4:-}
tenant=acme
stack_domain=kestro.cloud
identity_address=127.0.0.2
control_plane_address=127.0.0.3
client_id="kestro:demo:$tenant:identity:oidc_id_token:6f1c2a9e-3b4d-4e8f-9a0b-1c2d3e4f5a6b"

command -v ip >/dev/null || { echo "run-in-namespace: needs ip (iproute2)" >&2; exit 1; }
ip link set lo up

work=$(mktemp -d /tmp/kestro-demo.XXXXXX)
services_pid=
cleanup() {
  if [ -n "$services_pid" ] && kill -0 "$services_pid" 2>/dev/null; then
    kill -TERM "$services_pid"
    wait "$services_pid" || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Mounts stay in this namespace (unshare makes them private); the machine's /etc/hosts is not
# touched.
cat >"$work/hosts" <<HOSTS
127.0.0.1 localhost
::1 localhost
$identity_address $tenant.id.$stack_domain
$control_plane_address $tenant.ec.$stack_domain
HOSTS
mount --bind "$work/hosts" /etc/hosts

"$services" --tenant "$tenant" --stack-domain "$stack_domain" \
  --identity-listen "$identity_address:443" --control-plane-listen "$control_plane_address:443" \
  --ca-file "$work/ca.pem" >"$work/services.out" 2>"$work/services.err" &
services_pid=$!

for _ in $(seq 1 100); do
  grep -q '^ready' "$work/services.out" 2>/dev/null && break
  if ! kill -0 "$services_pid" 2>/dev/null; then
    echo "run-in-namespace: the local services did not start:" >&2
    cat "$work/services.err" >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^ready' "$work/services.out"; then
  echo "run-in-namespace: the local services did not report ready within 10 s" >&2
  exit 1
fi
echo "# local services: $(grep '^ready' "$work/services.out")" >&2

args=(credentials get --client-id "$client_id" --id-token local.identity.token
  --server-workload-host orders-db.internal.example.com --server-workload-port 5432
  --credential-names PGUSER,PGPASSWORD)
echo "# kestro_agent_cli ${args[*]}" >&2
set +e
# Only the test CA is trusted, and nothing of the caller's environment reaches the program.
env -i PATH=/usr/bin:/bin SSL_CERT_FILE="$work/ca.pem" "$cli" "${args[@]}"
status=$?
set -e

kill -TERM "$services_pid"
wait "$services_pid" || true
services_pid=
echo "# $(grep '^handled' "$work/services.out" || true)" >&2
echo "# kestro_agent_cli exited with status $status" >&2
if [ "$status" -ne 0 ] || [ -z "$engine_demo" ]; then
  exit "$status"
fi

echo "# the engine: kestro_proxy_host between curl and two server workloads" >&2
set +e
"$engine_demo" "$proxy_host"
status=$?
set -e
echo "# kestro_engine_demo exited with status $status" >&2
exit "$status"
