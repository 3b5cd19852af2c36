#pragma once

// Root certificates read from a PEM bundle but parsed only when a verification asks for them.
// A system bundle holds some 150 roots, and OpenSSL 3 takes about 1.5 M instructions to parse
// each (its public-key decoders): some 40 ms of CPU at every start of a short-lived program,
// when one verification needs one or two of them. The bundle is indexed instead: its blocks
// are decoded from base64 and their subjects read, and a certificate is parsed when the first
// verification looks up its subject, then kept in the store like any other root.

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/core/result.hpp"

namespace kestro::net {

struct X509Free {
  void operator()(X509* cert) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every certificate of a PEM text as OpenSSL reads it (all parsed at once); blocks of other kinds
// are skipped. Fails with "invalid PEM certificate: ..." where OpenSSL refuses a block.
core::Result<std::vector<X509Ptr>> read_pem_certificates(std::string_view pem);

class LazyRoots {
 public:
  // Indexes the certificates of a PEM text; blocks of other kinds are skipped. A text laid out
  // the plain way (as system bundles are) is indexed; any other, or one with a block whose start
  // does not decode as a certificate, is parsed at once by OpenSSL, which fails it with "invalid
  // PEM certificate: ..." where it refuses a block. A root of an indexed text that is found broken
  // when first asked for is left out.
  // The index keeps `text`: pass a bundle's text by std::move.
  static core::Result<std::shared_ptr<const LazyRoots>> index(std::string text);

  // Lets `store` find these roots: a look-up by subject parses the roots with that subject and
  // adds them to the store. The store keeps these roots alive. Call before the store is shared.
  core::Result<void> attach(X509_STORE* store) const;

  // The number of certificates indexed.
  std::size_t size() const;

  struct Data;
  explicit LazyRoots(std::shared_ptr<Data> data) : data_(std::move(data)) {}

 private:
  std::shared_ptr<Data> data_;
};

// The key under which a DER-encoded X.509 Name is indexed: the ASCII letters and digits of its
// attribute values, lower-cased, with the attribute types, order-free within a relative name.
// Two names that OpenSSL takes as equal (X509_NAME_cmp: UTF-8, case and spaces folded) always
// have the same key; names with the same key may still differ, and are compared in full. None
// for a DER text that is not a Name of primitive values.
std::optional<std::string> lazy_roots_name_key(std::string_view der);

}  // namespace kestro::net
