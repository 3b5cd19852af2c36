#pragma once

// A private network for running the command-line client against local services under their
// fixed names: the calling thread moves into a network namespace of its own, where only loopback
// is up, and a mount namespace of its own, where /etc/hosts is replaced. Nothing listening there
// is reachable from outside, and the machine's own /etc/hosts is untouched.

#include <string>
#include <utility>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::testing::services {

// Host name and address pairs, one /etc/hosts line each (localhost is always added).
using HostEntries = std::vector<std::pair<std::string, std::string>>;

// Call before any other thread starts: namespaces belong to the calling thread, and only threads
// and processes started afterwards share them. Fails, with the reason, where namespaces are not
// available (not root, or a container that forbids them).
core::Result<void> enter_private_network(const HostEntries& hosts);

}  // namespace kestro::testing::services
