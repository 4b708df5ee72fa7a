// The model identities: the names of a kind, the providers, the digests of
// ours, and one document for every first caller.
#include "kestrun/footage/identities.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace kestrun::footage {
namespace {

using Names = std::vector<std::string>;

// The vectors are compared element by element, so the order counts as well as the names. A kind
// that is not there gives an empty list rather than an error.
TEST(ModelIdentities, NamesOfAKindInByteOrder) {
  EXPECT_EQ(model_names_of_kind("mapper"), (Names{"colmap-global", "colmap-incremental"}));
  EXPECT_EQ(model_names_of_kind("depth"), (Names{"da3mono-large", "vda-small"}));
  EXPECT_EQ(model_names_of_kind("privacy"),
            (Names{"egoblur-face-gen1", "egoblur-face-gen2", "egoblur-plate-gen1", "egoblur-plate-gen2"}));
  EXPECT_EQ(model_names_of_kind("unknown"), Names{});
  EXPECT_EQ(model_names_of_kind(""), Names{});
}

TEST(ModelIdentities, SurveyProvidersEachOne) {
  const wire::Value* survey = model_identities().find("providers")->find("survey");
  ASSERT_NE(survey, nullptr);
  // Three entries in all, together with the three names found below, mean that there are no
  // others.
  ASSERT_EQ(survey->size(), 3u);
  for (const char* name : {"brandenburg", "sachsen", "sachsen-anhalt"}) {
    const wire::Value* v = survey->find(name);
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(*v, wire::Value(1)) << name;
  }
  EXPECT_EQ(*model_identities().find("providers")->find("map")->find("openstreetmap"), wire::Value(1));
}

// Each byte becomes two digits, with "%02x" keeping a leading zero, so the result is 64 characters
// long. The buffer's third byte holds the terminator that snprintf writes.
std::string sha256_hex(const std::string& text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  std::string hex;
  char byte[3];
  for (unsigned char b : digest) {
    std::snprintf(byte, sizeof byte, "%02x", b);
    hex += byte;
  }
  return hex;
}

// Seven checkpoints carry our placeholder digests; the tools carry null.
TEST(ModelIdentities, DigestsArePlaceholdersOfOurs) {
  int digests = 0;
  for (const wire::Member& kind : model_identities().find("models")->as_object()) {
    for (const wire::Member& model : kind.value.as_object()) {
      const wire::Value* digest = model.value.find("checkpoint_sha256");
      // This has to stop the test, because the pointer is followed a few lines down. Licence and
      // version are checked before null digests are skipped, so the tools need them too.
      ASSERT_NE(digest, nullptr) << model.key;
      EXPECT_TRUE(model.value.find("licence")->is_string()) << model.key;
      EXPECT_TRUE(model.value.find("version")->is_string()) << model.key;
      if (digest->is_null()) continue;
      ++digests;
      ASSERT_TRUE(digest->is_string()) << model.key;
      EXPECT_EQ(digest->as_string(), sha256_hex("placeholder checkpoint of " + model.key)) << model.key;
    }
  }
  // The loop passes over null digests, so without this count a checkpoint that lost its digest
  // would go unnoticed.
  EXPECT_EQ(digests, 7);
  EXPECT_TRUE(
      model_identities().find("models")->find("mapper")->find("colmap-global")->find("checkpoint_sha256")->is_null());
}

// Addresses are compared, not contents: a second document with equal contents would still fail.
TEST(ModelIdentities, ConcurrentFirstCallsSeeOneDocument) {
  std::array<const wire::Value*, 8> seen{};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    // Each thread writes its own slot, and the joins come before the slots are read.
    threads.emplace_back([&seen, i] { seen[i] = &model_identities(); });
  }
  for (auto& t : threads) t.join();
  for (const wire::Value* doc : seen) EXPECT_EQ(doc, seen[0]);
}

}  // namespace
}  // namespace kestrun::footage
