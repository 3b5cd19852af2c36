#include "kestro/controlplane/connection/tls.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestro/net/tls.hpp"
#include "kestro/testing/net/test_ca.hpp"

namespace kestro::controlplane::connection {
namespace {

namespace fs = std::filesystem;

class TlsFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("kestro-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& content) {
    auto path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

TEST_F(TlsFiles, ChannelTrustsSystemRootsAndTheFileTextUnparsed) {
  EXPECT_EQ(client_tls_config(std::nullopt), (ClientTlsConfig{true, {}}));
  // Neither an empty file nor one that holds no certificate is looked into here.
  EXPECT_EQ(client_tls_config(write("empty.pem", "")), (ClientTlsConfig{true, {""}}));
  EXPECT_EQ(client_tls_config(write("text.pem", "not a certificate\n")),
            (ClientTlsConfig{true, {"not a certificate\n"}}));
}

TEST_F(TlsFiles, ChannelRootsAreTheSystemRootsAndTheExtraCertificate) {
  kestro::testing::TestCa system_ca("System CA");
  kestro::testing::TestCa extra_ca("Extra CA");
  kestro::testing::ScopedSystemRoots roots(system_ca.certificate_pem());
  EXPECT_EQ(client_tls_config(std::nullopt).root_pems(), system_ca.certificate_pem());
  auto config = client_tls_config(write("extra.pem", extra_ca.certificate_pem()));
  auto pems = config.root_pems();
  ASSERT_TRUE(pems);
  EXPECT_EQ(net::count_pem_certificates(*pems), 2u);
  EXPECT_NE(pems->find(extra_ca.certificate_pem()), std::string::npos);
  // The empty file passes the loader and fails only here, where the roots are read.
  EXPECT_FALSE(client_tls_config(write("empty.pem", "")).root_pems());
}

TEST_F(TlsFiles, ChannelSetUpStopsOnUnreadableFiles) {
  auto missing = (dir_ / "missing.pem").string();
  EXPECT_EXIT(client_tls_config(missing), ::testing::ExitedWithCode(101),
              "^Error reading key at " + missing + "\n$");
  auto latin1 = write("latin1.pem", "caf\xe9");
  EXPECT_EXIT(client_tls_config(latin1), ::testing::ExitedWithCode(101),
              "^Could not read " + latin1 + "\n$");
  // A directory opens but cannot be read.
  EXPECT_EXIT(client_tls_config(dir_.string()), ::testing::ExitedWithCode(101),
              "^Could not read " + dir_.string() + "\n$");
}

TEST_F(TlsFiles, PemFileForTheHttpsClient) {
  auto loaded = load_pem_file(write("any.pem", "arbitrary \xff bytes"));
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->pem, "arbitrary \xff bytes");

  auto missing = load_pem_file((dir_ / "missing.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  auto directory = load_pem_file(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), "Failed to read file: Is a directory");
}

}  // namespace
}  // namespace kestro::controlplane::connection
