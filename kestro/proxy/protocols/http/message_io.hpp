#pragma once
// Reading and writing HTTP/1.1 messages on a ProxyStream, bodies streamed in pieces: what serving
// (toward the client workload) and forwarding (toward the server workload) share. A file that needs
// one part only includes that part's header.
#include "kestro/proxy/protocols/http/duration_text.hpp"
#include "kestro/proxy/protocols/http/line_ends.hpp"
#include "kestro/proxy/protocols/http/message_bounds.hpp"
#include "kestro/proxy/protocols/http/message_reading.hpp"
#include "kestro/proxy/protocols/http/message_writing.hpp"
#include "kestro/proxy/protocols/http/response_framing.hpp"
#include "kestro/proxy/protocols/http/stream_operation.hpp"
