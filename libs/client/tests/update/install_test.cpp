// Installing an update: packages signed by Debian's minisign with the test
// keys, put in place of an AppImage that APPIMAGE names.
#include "kestrun/client/update/install.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "kestrun/fixtures/update.hpp"
#include "kestrun/testing/file_access.hpp"
#include "kestrun/testing/minisign.hpp"
#include "kestrun/testing/scoped_env.hpp"
#include "kestrun/testing/temp_dir.hpp"

namespace kestrun::client {
namespace {

namespace fx = kestrun::fixtures::update;
using kestrun::testing::SignatureForm;
using fx::Member;
using fx::MemberKind;

std::string install_read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string install_text_of(const fx::Bytes& bytes) { return {bytes.begin(), bytes.end()}; }

// The running AppImage in a folder of its own, named by APPIMAGE.
struct Installed {
  explicit Installed(mode_t mode) {
    path = folder / "Dovozudi.AppImage";
    std::ofstream(path, std::ios::binary) << install_text_of(fx::fake_appimage("the running version 0.17.1"));
    ::chmod(path.c_str(), mode);
    appimage.emplace("APPIMAGE", path.string());
    before = look();
  }
  struct Look {
    std::string bytes;
    mode_t mode = 0;
    struct timespec mtime {};
    std::vector<std::string> names;
    bool operator==(const Look& o) const {
      return bytes == o.bytes && mode == o.mode && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec && names == o.names;
    }
  };
  Look look() const {
    Look out;
    out.bytes = install_read_text(path);
    struct stat st {};
    ::stat(path.c_str(), &st);
    out.mode = st.st_mode & 07777;
    out.mtime = st.st_mtim;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
      out.names.push_back(entry.path().filename().string());
    }
    return out;
  }
  // Signs the package as a release is signed, then installs it.
  kestrun::expected<void, InstallError> install(const fx::Bytes& package, std::string_view key = "updates",
                                                SignatureForm form = SignatureForm::Prehashed,
                                                const std::function<void(std::string&)>& tamper = {}) {
    std::ofstream(signing / "package", std::ios::binary) << install_text_of(package);
    UpdateRelease release{"0.18.0",
                          kestrun::testing::minisign_sign(signing / "package", kestrun::testing::test_key(key),
                                                          "Dovozudi 0.18.0", form)};
    fx::Bytes bytes = package;
    if (tamper) {
      std::string signature_file = kestrun::testing::unbase64_text(release.signature);
      tamper(signature_file);
      release.signature = kestrun::testing::base64_text(signature_file);
    }
    return install_update_bytes(release, bytes, kestrun::testing::test_pubkey_text("updates"),
                                std::getenv("APPIMAGE"));
  }

  kestrun::testing::TempDir folder{"kestrun-appimage"};
  kestrun::testing::TempDir signing{"kestrun-signing"};
  std::filesystem::path path;
  std::optional<kestrun::testing::ScopedEnv> appimage;
  Look before;
};

const fx::Bytes NEW = fx::fake_appimage("the new version 0.18.0");

TEST(InstallUpdate, AGoodPackageReplacesTheFileAndKeepsItsMode) {
  struct Case {
    std::string name;
    fx::Bytes package;
    SignatureForm form;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"AppImage signed ED", NEW, SignatureForm::Prehashed, 0755},
      {"AppImage signed Ed", NEW, SignatureForm::Legacy, 0700},
      {"archive with a folder entry",
       fx::tar_gz({Member{"Dovozudi/", MemberKind::Folder, {}, {}},
                   Member{"Dovozudi/README", MemberKind::File, fx::bytes_of("read me"), {}},
                   Member{"Dovozudi/Dovozudi.AppImage", MemberKind::File, NEW, {}}}),
       SignatureForm::Prehashed, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed(c.mode);
    auto done = installed.install(c.package, "updates", c.form);
    ASSERT_TRUE(done.has_value()) << done.error().text();
    auto after = installed.look();
    EXPECT_EQ(after.bytes, install_text_of(NEW));
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(after.names, std::vector<std::string>{"Dovozudi.AppImage"});  // no temp file left
  }
}

TEST(InstallUpdate, RefusedPackagesWriteNothing) {
  struct Case {
    std::string name;
    fx::Bytes package;
    std::string key;
    std::function<void(std::string&)> tamper;
    std::string error;
  };
  const std::string one = "the update's archive does not hold exactly one AppImage";
  const std::vector<Case> cases = {
      {"signed with the other key", NEW, "other", {}, "the update was signed with another key"},
      {"an edited trusted comment", NEW, "updates",
       [](std::string& file) { file.replace(file.find("Dovozudi 0.18.0"), 15, "Dovozudi 9.99.9"); },
       "the update's trusted comment does not match its signature"},
      {"a signature that is not one", NEW, "updates", [](std::string& file) { file = "not a signature\n"; },
       "the update's signature is not one"},
      {"a signature of another form", NEW, "updates",
       [](std::string& file) { file[file.find('\n') + 2] = 'X'; }, "the update's signature is not one"},
      {"a shell script", fx::bytes_of("#!/bin/sh\necho hello\n"), "updates", {},
       "the update is neither an AppImage nor a compressed AppImage"},
      {"two AppImages",
       fx::tar_gz({Member{"a.AppImage", MemberKind::File, NEW, {}}, Member{"b.AppImage", MemberKind::File, NEW, {}}}),
       "updates", {}, one},
      {"a symlink member",
       fx::tar_gz({Member{"Dovozudi.AppImage", MemberKind::File, NEW, {}},
                   Member{"latest", MemberKind::Symlink, {}, "Dovozudi.AppImage"}}),
       "updates", {}, one},
      {"a hard link member",
       fx::tar_gz({Member{"Dovozudi.AppImage", MemberKind::File, NEW, {}},
                   Member{"again", MemberKind::Hardlink, {}, "Dovozudi.AppImage"}}),
       "updates", {}, one},
      {"a device member",
       fx::tar_gz({Member{"Dovozudi.AppImage", MemberKind::File, NEW, {}},
                   Member{"null", MemberKind::CharDevice, {}, {}}}),
       "updates", {}, one},
      {"only ../x", fx::tar_gz({Member{"../x", MemberKind::File, NEW, {}}}), "updates", {}, one},
      {"no AppImage", fx::tar_gz({Member{"README", MemberKind::File, fx::bytes_of("read me"), {}}}), "updates", {},
       one},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed(0755);
    auto done = installed.install(c.package, c.key, SignatureForm::Prehashed, c.tamper);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_TRUE(installed.look() == installed.before);
  }
}

TEST(InstallUpdate, AFlippedByteOfThePackageIsRefusedInEitherForm) {
  for (auto form : {SignatureForm::Prehashed, SignatureForm::Legacy}) {
    Installed installed(0755);
    std::ofstream(installed.signing / "package", std::ios::binary) << install_text_of(NEW);
    UpdateRelease release{"0.18.0", kestrun::testing::minisign_sign(installed.signing / "package",
                                                                    kestrun::testing::test_key("updates"), "c", form)};
    fx::Bytes flipped = NEW;
    flipped[flipped.size() - 1] ^= 0x01;
    auto done = install_update_bytes(release, flipped, kestrun::testing::test_pubkey_text("updates"),
                                     installed.path);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().text(), "the update's signature does not match it");
    EXPECT_TRUE(installed.look() == installed.before);
  }
}

TEST(InstallUpdate, AReadOnlyFolderLeavesTheOldFile) {
  Installed installed(0755);
  ::chmod(installed.folder.path().c_str(), 0555);
  kestrun::expected<void, InstallError> done;
  {
    kestrun::testing::WithoutFileOverride as_anyone;
    done = installed.install(NEW);
  }
  ::chmod(installed.folder.path().c_str(), 0755);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "replacing " + installed.path.string() + ": Permission denied");
  EXPECT_TRUE(installed.look() == installed.before);
}

TEST(InstallUpdate, ALinkIsFollowedToTheFileItNames) {
  Installed installed(0755);
  const auto link = installed.signing / "Dovozudi.AppImage";
  std::filesystem::create_symlink(installed.path, link);
  kestrun::testing::ScopedEnv appimage("APPIMAGE", link.string());
  auto done = installed.install(NEW);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(install_read_text(installed.path), install_text_of(NEW));
}

TEST(VerifyMinisign, ABrokenKeyIsRefused) {
  auto done = verify_minisign(NEW, "", "bm90IGEga2V5");
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().text(), "the updater's public key is not one");
}

}  // namespace
}  // namespace kestrun::client
