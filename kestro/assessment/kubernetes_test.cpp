#include "kestro/assessment/kubernetes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kestro/testing/log_capture.hpp"
#include "kestro/testing/runtime.hpp"

namespace kestro::assessment::kubernetes {
namespace {

namespace fs = std::filesystem;
using Level = core::log::Level;

using testing::run;

class Kubernetes : public ::testing::Test {
 protected:
  Kubernetes() {
    fs::create_directories(dir_ / "mnt");
    files_.config_map_mount_root = (dir_ / "mnt").string() + "/";
    files_.service_account_token_path = (dir_ / "token").string();
  }
  ~Kubernetes() override { fs::remove_all(dir_); }

  void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::vector<directive::ConfigMapPath> paths(std::initializer_list<const char*> texts) {
    std::vector<directive::ConfigMapPath> out;
    for (const char* text : texts) out.push_back(directive::ConfigMapPath::parse(text).value());
    return out;
  }
  nlohmann::json assess(std::optional<std::vector<directive::ConfigMapPath>> list) {
    return run(get_kubernetes_assessment(std::move(list), files_));
  }

  fs::path dir_ =
      fs::temp_directory_path() / ("kestro-k8s-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  KubernetesFiles files_;
  testing::LogCapture logs_;
};

TEST_F(Kubernetes, GathersConfigMapsByNameAndKey) {
  // A, A, B with keys k1, k2.x and k3; k3's file is missing and there is no token.
  write(dir_ / "mnt/A/k1", "one");
  write(dir_ / "mnt/A/k2.x", "two\n");
  const auto k8s = assess(paths({"B.k3", "A.k2.x", "A.k1"}));
  EXPECT_EQ(k8s.dump(), R"({"configmap":{"A":{"k1":"one","k2.x":"two\n"},"B":{"k3":null}}})");
  EXPECT_TRUE(logs_.contains(Level::Warn, "kestro_assessment::kubernetes",
                             "Couldn't read value at " + files_.config_map_mount_root +
                                 "B/k3: No such file or directory"));
  EXPECT_EQ(logs_.records_for("kestro_assessment::kubernetes").size(), 4u);  // 2 debug, 2 warn
}

TEST_F(Kubernetes, TokenAndEmptyLists) {
  EXPECT_TRUE(assess(std::nullopt).is_null());
  EXPECT_TRUE(logs_.contains(Level::Warn, "kestro_assessment::kubernetes",
                             "Unable to get Kubernetes assessment: No such file or directory"));
  write(dir_ / "token", "eyJ.sa.tok\n");
  EXPECT_EQ(assess(std::vector<directive::ConfigMapPath>{}).dump(),
            R"({"serviceAccountToken":"eyJ.sa.tok\n"})");
  write(dir_ / "mnt/A/k", "first");
  auto values = run(read_config_map_values(paths({"A.k", "A.k"}), files_.config_map_mount_root));
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[1], (ConfigMapValue{"A", "k", "first"}));
  // Content that is not UTF-8 reads as a failure.
  write(dir_ / "mnt/A/bin", "\xff");
  EXPECT_EQ(assess(paths({"A.bin"})).dump(),
            R"({"configmap":{"A":{"bin":null}},"serviceAccountToken":"eyJ.sa.tok\n"})");
}

TEST_F(Kubernetes, RefusesNamesAndKeysThatLeaveTheMountRoot) {
  write(dir_ / "secret", "outside");
  write(dir_ / "mnt/A/k", "inside");
  std::vector<directive::ConfigMapPath> list = {
      {"..", "secret"}, {"A", "../../secret"}, {"A", ".."}, {".", "k"},
      {"A", "sub/k"},   {"A\\b", "k"},         {"", "k"},   {"A", std::string("k\0x", 3)},
      {"A", "k"}};
  const auto values = run(read_config_map_values(list, files_.config_map_mount_root));
  ASSERT_EQ(values.size(), list.size());
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(values[i].value.has_value());
  }
  EXPECT_EQ(values.back().value, "inside");
  const auto warnings = logs_.records_for("kestro_assessment::kubernetes");
  ASSERT_EQ(warnings.size(), list.size() - 1);
  EXPECT_EQ(warnings[1].message, "Couldn't read value at " + files_.config_map_mount_root +
                                     "A/../../secret: path component holds a separator or NUL");
  for (const auto& warning : warnings)
    EXPECT_EQ(warning.message.find("outside"), std::string::npos);

  EXPECT_FALSE(path_component_fault("k2.x").has_value());
  EXPECT_FALSE(path_component_fault("...").has_value());
}

}  // namespace
}  // namespace kestro::assessment::kubernetes
