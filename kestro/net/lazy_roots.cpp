#include "kestro/net/lazy_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestro/net/tls.hpp"

namespace kestro::net {

void X509Free::operator()(X509* cert) const { X509_free(cert); }

core::Result<std::vector<X509Ptr>> read_pem_certificates(std::string_view pem) {
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return core::fail("cannot allocate a memory BIO");
  std::vector<X509Ptr> certs;
  while (X509* cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr))
    certs.emplace_back(cert);
  BIO_free(bio);
  const unsigned long err = ERR_peek_last_error();
  if (err != 0 &&
      !(ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE)) {
    return core::fail("invalid PEM certificate: " + take_openssl_errors());
  }
  ERR_clear_error();
  return certs;
}

namespace {

struct Element {
  unsigned char tag;
  std::string_view content;
};

struct Header {
  unsigned char tag;
  std::size_t length;  // of the content
  std::size_t size;    // of the tag and length bytes
};

// The tag and length of the DER element at the front of `in` (low tag number, definite length).
std::optional<Header> read_header(std::string_view in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t at = 1;
  std::size_t length = static_cast<unsigned char>(in[at++]);
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7f;
    if (bytes == 0 || bytes > 4 || in.size() - at < bytes) return std::nullopt;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      length = (length << 8) | static_cast<unsigned char>(in[at++]);
  }
  return Header{tag, length, at};
}

// Takes one whole DER element off the front of `in`.
std::optional<Element> take_element(std::string_view& in) {
  const auto header = read_header(in);
  if (!header || in.size() - header->size < header->length) return std::nullopt;
  Element element{header->tag, in.substr(header->size, header->length)};
  in.remove_prefix(header->size + header->length);
  return element;
}

// Takes the tag and length of one DER element off the front of `in`, leaving its content there
// (which may be cut short: the start of a certificate is read before the rest is decoded).
std::optional<unsigned char> take_header(std::string_view& in) {
  const auto header = read_header(in);
  if (!header) return std::nullopt;
  in.remove_prefix(header->size);
  return header->tag;
}

constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kVersionTag = 0xa0;
constexpr unsigned char kConstructed = 0x20;
constexpr unsigned char kBmpString = 0x1e;
constexpr unsigned char kUniversalString = 0x1c;

// The subject Name (its whole DER element) of a DER certificate, or of its first bytes, read
// from the outline only: Certificate { TBSCertificate { [0] version?, serial, signature, issuer,
// validity, subject ...
std::optional<std::string_view> subject_of(std::string_view der) {
  if (take_header(der) != kSequence || take_header(der) != kSequence) return std::nullopt;
  std::string_view fields = der;
  std::string_view after_version = fields;
  auto first = take_element(after_version);
  if (!first) return std::nullopt;
  if (first->tag == kVersionTag) fields = after_version;
  for (const unsigned char tag : {kInteger, kSequence, kSequence, kSequence}) {
    auto field = take_element(fields);
    if (!field || field->tag != tag) return std::nullopt;
  }
  const std::string_view subject_start = fields;
  auto subject = take_element(fields);
  if (!subject || subject->tag != kSequence) return std::nullopt;
  return subject_start.substr(0, subject_start.size() - fields.size());
}

// Base64's alphabet: a character's value, or one of these.
constexpr std::int8_t kBlank = -2;
constexpr std::int8_t kPad = -3;
constexpr std::int8_t kInvalid = -1;
constexpr auto kBase64 = [] {
  std::array<std::int8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  for (const char blank : {'\n', '\r', ' ', '\t'})
    table[static_cast<unsigned char>(blank)] = kBlank;
  table[static_cast<unsigned char>('=')] = kPad;
  return table;
}();

// The bytes of a PEM body: base64 with line breaks and blanks anywhere, "=" padding only at the
// end. None for anything else. With `limit`, stops once that many bytes are decoded (and leaves
// the rest unchecked).
std::optional<std::string> decode_pem_body(std::string_view body,
                                           std::size_t limit = std::string::npos) {
  std::string out(std::min(body.size() / 4 * 3, limit) + 3, '\0');
  char* next = out.data();
  // Writes the three bytes of four characters; whether `limit` is reached.
  const auto put = [&](std::uint32_t quad) {
    next[0] = static_cast<char>(quad >> 16);
    next[1] = static_cast<char>(quad >> 8);
    next[2] = static_cast<char>(quad);
    next += 3;
    return static_cast<std::size_t>(next - out.data()) >= limit;
  };
  std::uint32_t bits = 0;
  int count = 0;
  int padding = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const auto* const in_end = in + body.size();
  while (in != in_end) {
    // Four characters at a time inside a line; one at a time at line ends and padding.
    if (count == 0 && in_end - in >= 4) {
      const int a = kBase64[in[0]], b = kBase64[in[1]], c = kBase64[in[2]], d = kBase64[in[3]];
      if ((a | b | c | d) >= 0) {
        if (padding != 0) return std::nullopt;
        in += 4;
        if (put(static_cast<std::uint32_t>((a << 18) | (b << 12) | (c << 6) | d))) break;
        continue;
      }
    }
    const std::int8_t value = kBase64[*in++];
    if (value >= 0) {
      if (padding != 0) return std::nullopt;
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
      if (++count == 4) {
        const bool full = put(bits);
        bits = 0;
        count = 0;
        if (full) break;
      }
    } else if (value == kPad) {
      if (count < 2 || count + ++padding > 4) return std::nullopt;
    } else if (value != kBlank) {
      return std::nullopt;
    }
  }
  if (padding != 0) {
    if (count + padding != 4) return std::nullopt;
    bits <<= 6 * padding;
    *next++ = static_cast<char>(bits >> 16);
    if (padding == 1) *next++ = static_cast<char>(bits >> 8);
  } else if (count != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
  return out;
}

bool is_certificate_label(std::string_view label) {
  return label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE";
}

// The method of the look-ups, made once; its data is a heap std::shared_ptr<LazyRoots::Data>.
X509_LOOKUP_METHOD* lookup_method();

}  // namespace

struct LazyRoots::Data {
  struct Root {
    std::string_view block;  // the whole PEM block, in `text`
    std::string_view body;   // its base64
    std::once_flag once;
    X509* cert = nullptr;  // parsed at the first look-up; null when it does not parse
    ~Root() { X509_free(cert); }
  };

  // The bundle's text: the roots' bodies are decoded when they are parsed.
  std::string text;
  std::vector<std::unique_ptr<Root>> roots;
  std::unordered_multimap<std::string, Root*> by_key;
  // The certificates of a text that is not indexed (see LazyRoots::index), parsed at once.
  std::vector<X509Ptr> parsed;

  static X509* load(Root& root) {
    std::call_once(root.once, [&root] {
      // A root that does not parse is left out; its errors must not reach the verification's.
      ERR_set_mark();
      if (const auto der = decode_pem_body(root.body)) {
        const auto* in = reinterpret_cast<const unsigned char*>(der->data());
        root.cert = d2i_X509_AUX(nullptr, &in, static_cast<long>(der->size()));
      }
      if (root.cert == nullptr) {
        // A body ours refuses (padding inside it, say) goes to OpenSSL's reading, the reference.
        BIO* bio = BIO_new_mem_buf(root.block.data(), static_cast<int>(root.block.size()));
        if (bio != nullptr) root.cert = PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
      }
      ERR_pop_to_mark();
    });
    return root.cert;
  }

  // Adds to `store` the roots whose subject is `name`; whether one was.
  bool add_matching(X509_STORE* store, const X509_NAME* name) const {
    const unsigned char* der = nullptr;
    std::size_t size = 0;
    if (X509_NAME_get0_der(name, &der, &size) != 1) return false;
    const auto key =
        lazy_roots_name_key(std::string_view(reinterpret_cast<const char*>(der), size));
    if (!key) return false;
    bool added = false;
    const auto [begin, end] = by_key.equal_range(*key);
    for (auto it = begin; it != end; ++it) {
      X509* cert = load(*it->second);
      if (cert == nullptr || X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) continue;
      // Already there (another verification added it meanwhile) counts as added.
      if (X509_STORE_add_cert(store, cert) == 1) added = true;
    }
    return added;
  }
};

namespace {

int lookup_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                      X509_OBJECT* ret) {
  if (type != X509_LU_X509 || name == nullptr) return 0;
  const auto* data =
      static_cast<const std::shared_ptr<LazyRoots::Data>*>(X509_LOOKUP_get_method_data(lookup));
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (data == nullptr || store == nullptr || !(*data)->add_matching(store, name)) return 0;
  // Hands back one of them as OpenSSL's own look-ups do: the store keeps its reference and the
  // caller takes one of its own, so the one X509_OBJECT_set1_X509 takes is given back.
  if (X509_STORE_lock(store) != 1) return 0;
  X509_OBJECT* found =
      X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
  X509* cert = found != nullptr ? X509_OBJECT_get0_X509(found) : nullptr;
  const bool ok = cert != nullptr && X509_OBJECT_set1_X509(ret, cert) == 1;
  X509_STORE_unlock(store);
  if (ok) X509_free(cert);
  return ok ? 1 : 0;
}

void free_lookup(X509_LOOKUP* lookup) {
  delete static_cast<std::shared_ptr<LazyRoots::Data>*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, nullptr);
}

X509_LOOKUP_METHOD* lookup_method() {
  // Never freed: stores made at any time use it.
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("kestro lazy roots");
    if (made != nullptr) {
      X509_LOOKUP_meth_set_get_by_subject(made, lookup_by_subject);
      X509_LOOKUP_meth_set_free(made, free_lookup);
    }
    return made;
  }();
  return method;
}

}  // namespace

std::optional<std::string> lazy_roots_name_key(std::string_view der) {
  auto name = take_element(der);
  if (!name || name->tag != kSequence || !der.empty()) return std::nullopt;
  std::string key;
  key.reserve(name->content.size());
  std::string_view rdns = name->content;
  std::vector<std::string> parts;  // of a relative name with more than one member
  while (!rdns.empty()) {
    auto rdn = take_element(rdns);
    if (!rdn || rdn->tag != kSet) return std::nullopt;
    parts.clear();
    std::string_view attributes = rdn->content;
    while (!attributes.empty()) {
      auto attribute = take_element(attributes);
      if (!attribute || attribute->tag != kSequence) return std::nullopt;
      std::string_view fields = attribute->content;
      auto type = take_element(fields);
      auto value = take_element(fields);
      if (!type || type->tag != kObjectIdentifier || !value || !fields.empty() ||
          (value->tag & kConstructed) != 0) {
        return std::nullopt;
      }
      // OpenSSL compares string values as UTF-8 with ASCII case and spaces folded: the ASCII
      // letters and digits of the characters are what any two equal values share.
      const std::size_t width = value->tag == kBmpString         ? 2
                                : value->tag == kUniversalString ? 4
                                                                 : 1;
      if (value->content.size() % width != 0) return std::nullopt;
      // Nearly every relative name has one member, written straight into the key.
      const bool alone = parts.empty() && attributes.empty();
      std::string scratch;
      std::string& part = alone ? key : scratch;
      part.append(type->content);
      part.push_back('=');
      for (std::size_t i = 0; i < value->content.size(); i += width) {
        std::uint32_t c = 0;
        for (std::size_t b = 0; b < width; ++b)
          c = (c << 8) | static_cast<unsigned char>(value->content[i + b]);
        if (c >= '0' && c <= '9') part.push_back(static_cast<char>(c));
        if (c >= 'a' && c <= 'z') part.push_back(static_cast<char>(c));
        if (c >= 'A' && c <= 'Z') part.push_back(static_cast<char>(c - 'A' + 'a'));
      }
      if (alone) {
        key.push_back('\0');
      } else {
        parts.push_back(std::move(scratch));
      }
    }
    // The members of a relative name are a set: their order does not matter to a comparison.
    std::sort(parts.begin(), parts.end());
    for (const auto& part : parts) {
      key += part;
      key.push_back('\0');
    }
    key.push_back('/');
  }
  return key;
}

namespace {

// One line of a text and what follows it; the line without its "\n" or "\r\n".
std::string_view take_line(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_base64_line(std::string_view line) {
  if (line.empty() || line.size() > 128) return false;
  bool ok = true;
  for (const char c : line) {
    const std::int8_t value = kBase64[static_cast<unsigned char>(c)];
    ok &= value >= 0 || value == kPad;
  }
  return ok;
}

struct Block {
  std::string_view label;
  std::size_t start = 0;       // of the BEGIN line
  std::size_t body_start = 0;  // of the first base64 line
  std::size_t body_end = 0;    // of the END line
  std::size_t end = 0;         // after the END line
};

// The blocks of a PEM text laid out the plain way (BEGIN and END lines, base64 lines of at most
// 128 characters, no headers, no NUL, no other "-----" anywhere), which OpenSSL's reading splits
// and decodes exactly so. None for any other layout.
std::optional<std::vector<Block>> plain_blocks(std::string_view pem) {
  if (pem.find('\0') != std::string_view::npos) return std::nullopt;
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  constexpr std::string_view kDashes = "-----";
  std::vector<Block> blocks;
  std::optional<Block> open;
  std::string_view rest = pem;
  while (!rest.empty()) {
    const std::size_t line_start = pem.size() - rest.size();
    const std::string_view line = take_line(rest);
    if (!open) {
      if (line.size() > 254) return std::nullopt;  // OpenSSL reads such lines in pieces
      if (line.find(kDashes) == std::string_view::npos) continue;
      if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
          line.size() < kBegin.size() + kDashes.size()) {
        return std::nullopt;
      }
      Block block;
      block.label = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
      if (block.label.empty() || block.label.find(kDashes) != std::string_view::npos)
        return std::nullopt;
      block.start = line_start;
      block.body_start = pem.size() - rest.size();
      open = block;
    } else if (line.starts_with(kEnd)) {
      if (line.size() != kEnd.size() + open->label.size() + kDashes.size() ||
          line.substr(kEnd.size(), open->label.size()) != open->label || !line.ends_with(kDashes)) {
        return std::nullopt;
      }
      open->body_end = line_start;
      open->end = pem.size() - rest.size();
      blocks.push_back(*open);
      open.reset();
    } else if (!is_base64_line(line)) {
      return std::nullopt;
    }
  }
  if (open) return std::nullopt;
  return blocks;
}

}  // namespace

core::Result<std::shared_ptr<const LazyRoots>> LazyRoots::index(std::string text) {
  auto data = std::make_shared<Data>();
  data->text = std::move(text);
  const std::string_view pem = data->text;
  // Decoded ahead of a certificate's subject: most roots' subjects end within their first 512
  // bytes (of some 1 to 1.5 KB); the others are decoded whole.
  constexpr std::size_t kSubjectWithin = 512;

  // Any other layout, or a block whose start does not read as a certificate, is read the way
  // OpenSSL reads it, whole and at once, with its failures.
  const auto read_at_once = [&]() -> core::Result<std::shared_ptr<const LazyRoots>> {
    auto whole = std::make_shared<Data>();
    KESTRO_ASSIGN_OR_RETURN(whole->parsed, read_pem_certificates(pem));
    return std::make_shared<const LazyRoots>(std::move(whole));
  };
  const auto blocks = plain_blocks(pem);
  if (!blocks) return read_at_once();
  for (const Block& block : *blocks) {
    const std::string_view body = pem.substr(block.body_start, block.body_end - block.body_start);
    // Any block that does not decode stops OpenSSL's reading of the text.
    if (!is_certificate_label(block.label)) {
      if (!decode_pem_body(body)) return read_at_once();
      continue;
    }
    std::optional<std::string> der = decode_pem_body(body, kSubjectWithin);
    if (!der) return read_at_once();
    std::optional<std::string_view> subject = subject_of(*der);
    if (!subject && der->size() >= kSubjectWithin) {
      der = decode_pem_body(body);
      if (!der) return read_at_once();
      subject = subject_of(*der);
    }
    std::optional<std::string> key;
    if (subject) key = lazy_roots_name_key(*subject);
    if (!key) return read_at_once();
    auto root = std::make_unique<Data::Root>();
    root->block = pem.substr(block.start, block.end - block.start);
    root->body = body;
    data->by_key.emplace(std::move(*key), root.get());
    data->roots.push_back(std::move(root));
  }
  return std::make_shared<const LazyRoots>(std::move(data));
}

core::Result<void> LazyRoots::attach(X509_STORE* store) const {
  for (const auto& cert : data_->parsed) {
    if (X509_STORE_add_cert(store, cert.get()) != 1)
      return core::fail("cannot add a root certificate: " + take_openssl_errors());
  }
  if (data_->roots.empty()) return {};
  X509_LOOKUP_METHOD* method = lookup_method();
  X509_LOOKUP* lookup = method != nullptr ? X509_STORE_add_lookup(store, method) : nullptr;
  if (lookup == nullptr) return core::fail("cannot add the root look-up: " + take_openssl_errors());
  delete static_cast<std::shared_ptr<Data>*>(X509_LOOKUP_get_method_data(lookup));
  X509_LOOKUP_set_method_data(lookup, new std::shared_ptr<Data>(data_));
  return {};
}

std::size_t LazyRoots::size() const { return data_->roots.size() + data_->parsed.size(); }

}  // namespace kestro::net
